// Content types: by file-name extension, else by the WHATWG MIME sniffing
// algorithm over the first bytes.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "base/ascii.h"
#include "net/http.h"

namespace zp::net {

namespace {

// Picks a content type in two independent ways. typeByExtension reduces a name to its lower-cased
// extension and looks that up in a fixed table; sniffContentType ignores names and tests up to 512
// leading bytes against the signature rows in order, taking the type of the first that hits. A
// row's kind chooses its matcher, and the last row accepts whatever has no binary control bytes.
// Failure looks different in each: an empty string from the table, application/octet-stream from
// sniffing.
struct ExtType {
  const char* ext;
  const char* type;
};

// Searched by exact comparison with what lowerExtension returns, so a key must be in lower case
// and begin with its dot, or it is never found.
constexpr ExtType kByExtension[] = {
    // Video: what the players of the page are handed.
    {".mkv", "video/x-matroska"},
    {".mp4", "video/mp4"},
    {".m4v", "video/mp4"},
    {".webm", "video/webm"},
    {".mov", "video/quicktime"},
    {".avi", "video/x-msvideo"},
    {".ts", "video/mp2t"},
    {".m2ts", "video/mp2t"},
    {".wmv", "video/x-ms-wmv"},
    {".mpg", "video/mpeg"},
    {".mpeg", "video/mpeg"},
    {".ogv", "video/ogg"},
    {".flv", "video/x-flv"},
    {".3gp", "video/3gpp"},
    // Subtitles and text.
    {".vtt", "text/vtt; charset=utf-8"},
    {".srt", "application/x-subrip"},
    {".txt", "text/plain; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".xml", "text/xml; charset=utf-8"},
    {".m3u8", "application/vnd.apple.mpegurl"},
    // Images.
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".svg", "image/svg+xml"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".ico", "image/x-icon"},
    // Audio.
    {".mp3", "audio/mpeg"},
    {".m4a", "audio/mp4"},
    {".aac", "audio/aac"},
    {".ogg", "audio/ogg"},
    {".oga", "audio/ogg"},
    {".opus", "audio/ogg"},
    {".wav", "audio/wav"},
    {".flac", "audio/flac"},
    {".mka", "audio/x-matroska"},
    {".weba", "audio/webm"},
    // Fonts, documents, archives.
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".wasm", "application/wasm"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
};

// ---- sniffing: one table of signatures, checked in order ----

bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
// Keeps a short tag from claiming a longer one: "<B" hits "<b>" but not "<body>", which is left to
// its own row.
bool isTagEnd(unsigned char c) { return c == ' ' || c == '>'; }

// Selects the test a row gets in sniffContentType. mp4 and text use no pattern; for webm the
// pattern is the document type to find inside the header, not the file's first bytes.
enum class Kind { exact, masked, html, mp4, webm, text };

struct Sig {
  Kind kind;
  // A view, because many signatures contain zero bytes, at which a plain C string would end. Some
  // literals are split after an escape, since a following letter such as 'A' would be read as
  // another hex digit of it.
  std::string_view pat;
  // Zero bits mark what may vary. pat must be zero there too: the data is masked before the
  // comparison, so a bit set only in pat could never match.
  std::string_view mask;  // masked: same length as pat
  bool skipWS;            // masked: match after leading whitespace
  const char* type;
};

using namespace std::string_view_literals;

constexpr const char* kHTML = "text/html; charset=utf-8";

// In the order the standard checks them: scriptable types, then images,
// audio and video, fonts, archives, and finally text versus binary.
const Sig kSigs[] = {
    {Kind::html, "<!DOCTYPE HTML"sv, {}, true, kHTML},
    {Kind::html, "<HTML"sv, {}, true, kHTML},
    {Kind::html, "<HEAD"sv, {}, true, kHTML},
    {Kind::html, "<SCRIPT"sv, {}, true, kHTML},
    {Kind::html, "<IFRAME"sv, {}, true, kHTML},
    {Kind::html, "<H1"sv, {}, true, kHTML},
    {Kind::html, "<DIV"sv, {}, true, kHTML},
    {Kind::html, "<FONT"sv, {}, true, kHTML},
    {Kind::html, "<TABLE"sv, {}, true, kHTML},
    {Kind::html, "<A"sv, {}, true, kHTML},
    {Kind::html, "<STYLE"sv, {}, true, kHTML},
    {Kind::html, "<TITLE"sv, {}, true, kHTML},
    {Kind::html, "<B"sv, {}, true, kHTML},
    {Kind::html, "<BODY"sv, {}, true, kHTML},
    {Kind::html, "<BR"sv, {}, true, kHTML},
    {Kind::html, "<P"sv, {}, true, kHTML},
    {Kind::html, "<!--"sv, {}, true, kHTML},
    {Kind::masked, "<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, true, "text/xml; charset=utf-8"},
    {Kind::exact, "%PDF-"sv, {}, false, "application/pdf"},
    {Kind::exact, "%!PS-Adobe-"sv, {}, false, "application/postscript"},
    // Byte order marks.
    {Kind::masked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {Kind::masked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {Kind::masked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"},
    // Images.
    {Kind::exact, "\x00\x00\x01\x00"sv, {}, false, "image/x-icon"},
    {Kind::exact, "\x00\x00\x02\x00"sv, {}, false, "image/x-icon"},
    {Kind::exact, "BM"sv, {}, false, "image/bmp"},
    {Kind::exact, "GIF87a"sv, {}, false, "image/gif"},
    {Kind::exact, "GIF89a"sv, {}, false, "image/gif"},
    {Kind::masked, "RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
     "image/webp"},
    {Kind::exact, "\x89PNG\x0D\x0A\x1A\x0A"sv, {}, false, "image/png"},
    {Kind::exact, "\xFF\xD8\xFF"sv, {}, false, "image/jpeg"},
    // Audio and video.
    {Kind::exact, ".snd"sv, {}, false, "audio/basic"},
    {Kind::masked,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {Kind::exact, "ID3"sv, {}, false, "audio/mpeg"},
    {Kind::exact, "OggS\x00"sv, {}, false, "application/ogg"},
    {Kind::exact, "MThd\x00\x00\x00\x06"sv, {}, false, "audio/midi"},
    {Kind::masked,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {Kind::masked, "RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "audio/wave"},
    {Kind::mp4, {}, {}, false, "video/mp4"},
    {Kind::webm, "webm"sv, {}, false, "video/webm"},
    {Kind::webm, "matroska"sv, {}, false, "video/x-matroska"},
    // Fonts.
    {Kind::masked,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {Kind::exact, "\x00\x01\x00\x00"sv, {}, false, "font/ttf"},
    {Kind::exact, "OTTO"sv, {}, false, "font/otf"},
    {Kind::exact, "ttcf"sv, {}, false, "font/collection"},
    {Kind::exact, "wOFF"sv, {}, false, "font/woff"},
    {Kind::exact, "wOF2"sv, {}, false, "font/woff2"},
    // Archives.
    {Kind::exact, "\x1F\x8B\x08"sv, {}, false, "application/x-gzip"},
    {Kind::exact, "PK\x03\x04"sv, {}, false, "application/zip"},
    {Kind::exact, "Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"},
    {Kind::exact, "Rar!\x1A\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"},
    {Kind::exact,
     "\x00"
     "asm"sv,
     {},
     false,
     "application/wasm"},
    {Kind::text, {}, {}, false, "text/plain; charset=utf-8"},
};

// char may be signed, which would make a byte such as 0x89 negative and break the comparisons and
// shifts built on it.
uint8_t byteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

bool htmlMatch(std::string_view data, std::string_view pat) {
  // The extra byte is the one that has to end the tag: "<b" alone is too short, "<b>" is enough.
  if (data.size() < pat.size() + 1) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    uint8_t b = byteAt(data, i);
    const uint8_t p = static_cast<uint8_t>(pat[i]);
    // Clearing bit 0x20 turns a lower-case letter into upper case: 'd' (0x64) becomes 'D' (0x44).
    // It applies only where the pattern has a letter; otherwise the '1' of "<H1" (0x31) would
    // become 0x11 and never match.
    if (p >= 'A' && p <= 'Z') b &= 0xDF;
    if (b != p) return false;
  }
  return isTagEnd(byteAt(data, pat.size()));
}

bool maskedMatch(std::string_view data, std::string_view pat, std::string_view mask) {
  if (data.size() < pat.size()) return false;
  // With the WAVE row, data bytes 4 to 7 are masked to zero and equal the pattern's zeros whatever
  // they hold, while "RIFF" and "WAVE" must match exactly.
  for (size_t i = 0; i < pat.size(); ++i)
    if ((byteAt(data, i) & static_cast<uint8_t>(mask[i])) != static_cast<uint8_t>(pat[i])) return false;
  return true;
}

// An ISO base media file whose "ftyp" box names an mp4 brand.
bool mp4Match(std::string_view d) {
  if (d.size() < 12) return false;
  // The box length, big-endian: 00 00 00 18 gives 24. Each shifted byte is widened to unsigned
  // first, as a shift by 24 could otherwise reach the sign bit of an int.
  const uint32_t box =
      (uint32_t{byteAt(d, 0)} << 24) | (uint32_t{byteAt(d, 1)} << 16) | (uint32_t{byteAt(d, 2)} << 8) | byteAt(d, 3);
  // The whole box must lie within the data, which sniffContentType has cut to 512 bytes. A length
  // of 0 passes here but leaves the brand loop nothing to visit, so the answer is still false.
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each. In a 24-byte box, st visits 8 (the major brand), skips 12, then
  // takes 16 and 20; "isom" at 8 with "mp42" at 20 is a hit, since only the first three letters
  // count.
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the major brand's version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// An EBML header whose DocType element (0x42 0x82) holds docType, within
// the first 38 bytes.
bool ebmlMatch(std::string_view d, std::string_view docType) {
  const size_t len = d.size();
  if (len < 4 || d.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  // Looks for the two ID bytes at each offset instead of walking the elements, so other header
  // fields need no parsing.
  for (size_t it = 4; it < len && it < 38; ++it) {
    if (it + 1 < len && byteAt(d, it) == 0x42 && byteAt(d, it + 1) == 0x82) {
      size_t p = it + 2;
      if (p >= len) return false;
      // The element's size is a variable-length integer: its width is one
      // more than the leading zero bits of its first byte.
      size_t width = 1;
      // A first byte of 0x84 has its top bit set, so the width is 1; 0x40 gives 2. The cap of 8
      // ends the loop even for a zero byte. Only the width matters, as the size itself is not
      // used.
      for (uint8_t mask = 0x80; width < 8 && !(byteAt(d, p) & mask); mask >>= 1) ++width;
      p += width;
      // substr throws when its start lies past the end, so p must not exceed len; the padding loop
      // below stops at len at the latest.
      if (p >= len) return false;
      while (p < len && byteAt(d, p) == 0) ++p;  // padded
      // A different type does not end the search: the scan goes on from the next offset.
      if (d.substr(p, docType.size()) == docType) return true;
    }
  }
  return false;
}

// Control bytes that plain text does not use. Tab, line feed, form feed, carriage return and
// escape (0x1B) are left out, and so are bytes from 0x80 up, which lets UTF-8 text pass.
bool isBinary(uint8_t b) { return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F); }

}  // namespace

std::string lowerExtension(std::string_view path) {
  // Both separators count on every platform. Dropping the directories first keeps their dots out
  // of it: "show.v2/README" has no extension, while "a.tar.GZ" gives ".gz".
  const size_t slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  const size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? "" : ascii::lower(path.substr(dot));
}

std::string typeByExtension(std::string_view name) {
  const std::string ext = lowerExtension(name);
  if (ext.empty()) return "";
  for (const auto& e : kByExtension)
    if (ext == e.ext) return e.type;
  return "";
}

std::string sniffContentType(std::string_view head) {
  // Bounds the work, the text check included: a binary byte after the first 512 has no effect.
  if (head.size() > 512) head = head.substr(0, 512);
  size_t firstNonWS = 0;
  while (firstNonWS < head.size() && isWS(byteAt(head, firstNonWS))) ++firstNonWS;
  for (const Sig& s : kSigs) {
    // When everything is whitespace, firstNonWS equals the size and substr returns an empty view,
    // which is valid.
    const std::string_view data = s.skipWS ? head.substr(firstNonWS) : head;
    bool hit = false;
    switch (s.kind) {
      // Data shorter than the pattern yields a shorter view, which compares unequal, so no length
      // check is needed.
      case Kind::exact: hit = data.substr(0, s.pat.size()) == s.pat; break;
      case Kind::masked: hit = maskedMatch(data, s.pat, s.mask); break;
      case Kind::html: hit = htmlMatch(data, s.pat); break;
      case Kind::mp4: hit = mp4Match(data); break;
      case Kind::webm: hit = ebmlMatch(data, s.pat); break;
      case Kind::text: {
        // Empty or all-whitespace data leaves nothing to object to and so counts as plain text.
        const std::string_view rest = head.substr(firstNonWS);
        hit = std::none_of(rest.begin(), rest.end(), [](char c) { return isBinary(static_cast<uint8_t>(c)); });
        break;
      }
    }
    if (hit) return s.type;
  }
  // Reached only when no signature matched and the text row met a binary byte.
  return "application/octet-stream";
}

}  // namespace zp::net
