// Content types of served files: the extension table and the WHATWG MIME
// sniffing of a file's first bytes.
#include <algorithm>
#include <set>
#include <string>

#include "fuzz.h"
#include "net/http.h"

using zp::fuzz::hex;

namespace {

// Every type the sniffer may name.
const std::set<std::string> kSniffed = {"text/html; charset=utf-8",
                                        "text/xml; charset=utf-8",
                                        "application/pdf",
                                        "application/postscript",
                                        "text/plain; charset=utf-16be",
                                        "text/plain; charset=utf-16le",
                                        "text/plain; charset=utf-8",
                                        "image/x-icon",
                                        "image/bmp",
                                        "image/gif",
                                        "image/webp",
                                        "image/png",
                                        "image/jpeg",
                                        "audio/basic",
                                        "audio/aiff",
                                        "audio/mpeg",
                                        "application/ogg",
                                        "audio/midi",
                                        "video/avi",
                                        "audio/wave",
                                        "video/mp4",
                                        "video/webm",
                                        "video/x-matroska",
                                        "application/vnd.ms-fontobject",
                                        "font/ttf",
                                        "font/otf",
                                        "font/collection",
                                        "font/woff",
                                        "font/woff2",
                                        "application/x-gzip",
                                        "application/zip",
                                        "application/x-rar-compressed",
                                        "application/wasm",
                                        "application/octet-stream"};

// Signatures at the very start that no earlier rule can claim (earlier
// rules need "<" after white space, or a byte order mark), except that for
// fonts and archives "LP" at offset 34 claims an Embedded OpenType font first.
struct Magic {
  std::string_view bytes;
  const char* type;
  bool afterEOT = false;
};
using namespace std::string_view_literals;
constexpr Magic kMagic[] = {
    {"%PDF-"sv, "application/pdf"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
    {"\x89PNG\r\n\x1A\n"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
    {"ID3"sv, "audio/mpeg"},
    {"OggS\0"sv, "application/ogg"},
    {"wOFF"sv, "font/woff", true},
    {"wOF2"sv, "font/woff2", true},
    {"\x1F\x8B\x08"sv, "application/x-gzip", true},
    {"PK\x03\x04"sv, "application/zip", true},
    {"\0asm"sv, "application/wasm", true},
    {"BM"sv, "image/bmp"},
    {"OTTO"sv, "font/otf", true},
};

// Bytes that mark content as binary rather than text.
bool binary(unsigned char b) { return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F); }
bool space(unsigned char b) { return b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' '; }

std::string lowerAscii(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const std::string t = zp::net::sniffContentType(head);
  ZP_FUZZ_CHECK(kSniffed.count(t), t, hex(head));
  // Only the first 512 bytes count.
  if (head.size() > 512) ZP_FUZZ_CHECK(zp::net::sniffContentType(head.substr(0, 512)) == t, hex(head));

  const std::string_view window = head.substr(0, 512);
  const size_t lead = std::min(window.find_first_not_of("\t\n\f\r "), window.size());
  const std::string_view body = window.substr(lead);
  const bool hasBinary =
      std::any_of(body.begin(), body.end(), [](char c) { return binary(static_cast<unsigned char>(c)); });
  // Plain text means no binary bytes (or a UTF-8 byte order mark); the
  // unknown type is left for content that has some.
  if (t == "text/plain; charset=utf-8") ZP_FUZZ_CHECK(!hasBinary || window.substr(0, 3) == "\xEF\xBB\xBF", hex(head));
  if (t == "application/octet-stream") ZP_FUZZ_CHECK(hasBinary, hex(head));
  if (!window.empty() && !space(static_cast<unsigned char>(window[0])) && window[0] != '<')
    for (const Magic& m : kMagic)
      if (window.substr(0, m.bytes.size()) == m.bytes &&
          !(m.afterEOT && window.size() >= 36 && window.substr(34, 2) == "LP"))
        ZP_FUZZ_CHECK(t == m.type, t, "want", m.type, hex(head));
  // An HTML tag (with its tag-ending byte) after white space wins over
  // everything.
  for (std::string_view tag : {"<html"sv, "<body"sv, "<script"sv, "<!--"sv, "<!doctype html"sv})
    if (body.size() > tag.size() && lowerAscii(body.substr(0, tag.size())) == tag &&
        (body[tag.size()] == ' ' || body[tag.size()] == '>'))
      ZP_FUZZ_CHECK(t == "text/html; charset=utf-8", t, hex(head));

  // By extension: only the last path element's extension counts, in any case.
  const std::string ext = zp::net::typeByExtension(head);
  std::string upper(head);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  ZP_FUZZ_CHECK(zp::net::typeByExtension(upper) == ext, hex(head));
  if (head.find_first_of("/\\") == head.npos)
    ZP_FUZZ_CHECK(zp::net::typeByExtension("some/folder.d/" + std::string(head)) == ext, hex(head));
  if (!ext.empty()) ZP_FUZZ_CHECK(head.find('.') != head.npos, hex(head));
  return 0;
}
