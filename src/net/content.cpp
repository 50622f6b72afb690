// Ranged content serving with the conditional requests of RFC 9110, written
// once for any seekable source.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <vector>

#include "base/ascii.h"
#include "base/random.h"
#include "net/detail.h"
#include "net/http.h"

namespace zp::net {

namespace {

using namespace std::chrono;

constexpr size_t kCopyBuffer = 256 * 1024;
constexpr size_t kSniffLen = 512;

// Indexed by weekday::c_encoding(), which numbers Sunday 0, so the order must not change. Parsing
// compares against the same spellings, case included.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
// January comes first because httpDate indexes with the month number minus one and monthIndex
// returns the index plus one.
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isOWS(char c) { return c == ' ' || c == '\t'; }

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && isOWS(s.front())) s.remove_prefix(1);
  while (!s.empty() && isOWS(s.back())) s.remove_suffix(1);
  return s;
}

// 1*DIGIT, saturating at INT64_MAX.
bool parseDigits(std::string_view s, int64_t& out) {
  if (s.empty() || !ascii::allDigits(s)) return false;
  // Saturating keeps an oversized bound usable: in "bytes=0-99999999999999999999" the end becomes
  // INT64_MAX, which parseRange then clamps to the last byte instead of refusing the header.
  out = ascii::parseDigits<int64_t>(s).value_or(INT64_MAX);  // digits only: just too large
  return true;
}

// Fixed-width decimal field.
bool num(std::string_view s, size_t pos, size_t width, int& out) {
  // Tested before substr, which throws for a position past the end. On failure out keeps its old
  // value.
  if (pos + width > s.size()) return false;
  const std::optional<int> v = ascii::parseDigits<int>(s.substr(pos, width));
  if (!v) return false;
  out = *v;
  return true;
}

// Gives 1 to 12, or 0 for no match, so parseHttpDate can assign the result and test it in one
// condition.
int monthIndex(std::string_view s) {
  for (size_t i = 0; i < kMonths.size(); ++i)
    if (s == kMonths[i]) return static_cast<int>(i) + 1;
  return 0;
}

template <size_t N>
bool oneOf(std::string_view s, const std::array<const char*, N>& names) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return s == n; });
}

// ymd.ok() refuses dates that don't exist, such as 30 Feb. A leap second written 23:59:60 also
// gives nullopt, because seconds stop at 59.
std::optional<sys_seconds> makeTime(int y, int mo, int d, int h, int mi, int sec) {
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec};
}

// "hh:mm:ss" at pos.
bool clock(std::string_view s, size_t pos, int& h, int& mi, int& sec) {
  // The length test must come first, since it guards the direct reads of the two colons.
  return pos + 8 <= s.size() && num(s, pos, 2, h) && s[pos + 2] == ':' && num(s, pos + 3, 2, mi) && s[pos + 5] == ':' &&
         num(s, pos + 6, 2, sec);
}

// ---- entity tags (a handler may set one) ----

// The entity tag at the start of s and the rest after it; "" when none.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  // Both returned views point into the caller's string, which must outlive them. A weak prefix
  // stays on the tag: W/"a", "b" splits into W/"a" and the rest, which starts at the comma.
  s = trimOWS(s);
  size_t start = 0;
  if (s.substr(0, 2) == "W/") start = 2;
  // The shortest tag is a pair of quotes, so at least two characters must follow the optional
  // prefix.
  if (s.size() - start < 2 || s[start] != '"') return {{}, {}};
  for (size_t i = start + 1; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    // Spaces, control characters and DEL end the scan with no tag. A backslash is an ordinary
    // character here, so it can't escape a quote.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {{}, {}};
  }
  return {{}, {}};
}

// The leading quote rules out weak tags: W/"a" doesn't match even itself.
bool strongMatch(std::string_view a, std::string_view b) { return !a.empty() && a == b && a[0] == '"'; }

// Drops the weak prefix from both sides, so W/"a" matches "a". An empty tag, meaning the handler
// set none, matches nothing.
bool weakMatch(std::string_view a, std::string_view b) {
  if (a.substr(0, 2) == "W/") a.remove_prefix(2);
  if (b.substr(0, 2) == "W/") b.remove_prefix(2);
  return !a.empty() && a == b;
}

// none means the header is absent or can't be applied, so evaluation moves on to the next one; yes
// and no say whether the condition holds.
enum class Cond { none, yes, no };

// Walks the comma-separated list until a tag matches strongly. A malformed tag ends the walk, and
// whatever follows it isn't considered, so the result is then no.
Cond checkIfMatch(const Request& r, std::string_view etag) {
  const std::string holder = r.header("If-Match");
  std::string_view im = holder;
  if (im.empty()) return Cond::none;
  for (;;) {
    im = trimOWS(im);
    if (im.empty()) break;
    // The rest returned by scanETag usually starts with the separator; skipping commas singly also
    // tolerates empty list elements.
    if (im[0] == ',') {
      im.remove_prefix(1);
      continue;
    }
    if (im[0] == '*') return Cond::yes;
    auto [tag, rest] = scanETag(im);
    if (tag.empty()) break;
    if (strongMatch(tag, etag)) return Cond::yes;
    im = rest;
  }
  return Cond::no;
}

// The same walk as checkIfMatch with the sense reversed: a match, or "*", makes the condition
// fail. The comparison is weak, as a cached copy need only be equivalent.
Cond checkIfNoneMatch(const Request& r, std::string_view etag) {
  const std::string holder = r.header("If-None-Match");
  std::string_view inm = holder;
  if (inm.empty()) return Cond::none;
  for (;;) {
    inm = trimOWS(inm);
    if (inm.empty()) break;
    if (inm[0] == ',') {
      inm.remove_prefix(1);
      continue;
    }
    if (inm[0] == '*') return Cond::no;
    auto [tag, rest] = scanETag(inm);
    // Stopping here gives yes, so a malformed list lets the request go on instead of ending in a
    // 304 or 412.
    if (tag.empty()) break;
    if (weakMatch(tag, etag)) return Cond::no;
    inm = rest;
  }
  return Cond::yes;
}

bool isGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// mt: the modification time in whole seconds, or null when unknown.
Cond checkIfUnmodifiedSince(const Request& r, const sys_seconds* mt) {
  const std::string v = r.header("If-Unmodified-Since");
  // A missing header, an unknown modification time and an unreadable date all leave the condition
  // out of play.
  if (v.empty() || !mt) return Cond::none;
  const auto t = detail::parseHttpDate(v);
  if (!t) return Cond::none;
  return *mt <= *t ? Cond::yes : Cond::no;
}

Cond checkIfModifiedSince(const Request& r, const sys_seconds* mt) {
  if (!isGetOrHead(r)) return Cond::none;
  const std::string v = r.header("If-Modified-Since");
  if (v.empty() || !mt) return Cond::none;
  const auto t = detail::parseHttpDate(v);
  if (!t) return Cond::none;
  // Equal times count as unmodified, so a client that echoes Last-Modified back gets no.
  return *mt <= *t ? Cond::no : Cond::yes;
}

Cond checkIfRange(const Request& r, const sys_seconds* mt, std::string_view etag) {
  if (!isGetOrHead(r)) return Cond::none;
  const std::string v = r.header("If-Range");
  if (v.empty()) return Cond::none;
  // The tag must match strongly because the client will join the bytes to a part it already holds.
  // A weak tag on either side therefore gives no.
  if (auto [tag, rest] = scanETag(v); !tag.empty()) return strongMatch(tag, etag) ? Cond::yes : Cond::no;
  // Otherwise a date, which must be the exact modification time.
  if (!mt) return Cond::no;
  const auto t = detail::parseHttpDate(v);
  // Unlike the other date checks, an unreadable value is no rather than none, so the range is
  // dropped and the whole content is sent.
  if (!t) return Cond::no;
  return *mt == *t ? Cond::yes : Cond::no;
}

void writeNotModified(Response& w) {
  // A 304 has no body, so the headers describing one are taken out, which has to happen before
  // writeHead.
  w.removeHeader("Content-Type");
  w.removeHeader("Content-Length");
  w.removeHeader("Content-Encoding");
  // The ETag already serves as the validator, so the date is redundant beside it.
  if (w.getHeader("ETag")) w.removeHeader("Last-Modified");
  w.writeHead(304);
}

// RFC 9110 section 13.2.2; true when the answer has been given. The Range
// header to honour comes back in range.
bool checkPreconditions(const Request& r, Response& w, const sys_seconds* mt, std::string& range) {
  // The tag is read from the response, so a handler must set it before calling serveContent.
  const std::string etag = w.getHeader("ETag").value_or("");
  Cond c = checkIfMatch(r, etag);
  // The date is consulted only when If-Match gave no verdict; a matching tag overrides an older
  // date.
  if (c == Cond::none) c = checkIfUnmodifiedSince(r, mt);
  if (c == Cond::no) {
    w.writeHead(412);
    return true;
  }
  // If-None-Match takes precedence in the same way: If-Modified-Since is looked at only in the
  // none case.
  switch (checkIfNoneMatch(r, etag)) {
    case Cond::no:
      if (isGetOrHead(r)) writeNotModified(w);
      else w.writeHead(412);
      return true;
    case Cond::none:
      if (checkIfModifiedSince(r, mt) == Cond::no) {
        writeNotModified(w);
        return true;
      }
      break;
    case Cond::yes: break;
  }
  range.clear();
  // Ranges apply to GET (and so to HEAD, which answers as GET would).
  if (!isGetOrHead(r)) return false;
  range = r.header("Range");
  // A failed If-Range isn't an error. It only drops the Range, and the client gets the whole
  // content with a 200.
  if (!range.empty() && checkIfRange(r, mt, etag) == Cond::no) range.clear();
  return false;
}

std::string contentRange(const detail::ByteRange& ra, int64_t size) {
  // The end position is inclusive: start 0 and length 500 of 1234 bytes give "bytes 0-499/1234".
  // The length must be at least 1.
  return "bytes " + std::to_string(ra.start) + "-" + std::to_string(ra.start + ra.length - 1) + "/" +
         std::to_string(size);
}

// serveContent calls this once to add up Content-Length and again to write, so equal arguments
// must give equal bytes. The first part has no leading line break, as nothing precedes it in the
// body.
std::string partHeader(const std::string& boundary, bool first, const detail::ByteRange& ra, const std::string& ctype,
                       int64_t size) {
  std::string h = first ? "--" : "\r\n--";
  h += boundary;
  h += "\r\nContent-Range: " + contentRange(ra, size) + "\r\nContent-Type: " + ctype + "\r\n\r\n";
  return h;
}

// Copies length bytes from start; false when the source fails or ends early
// or the client is gone.
bool copyRange(Response& w, ReadSeeker& src, int64_t start, int64_t length, std::vector<char>& buf) {
  if (src.seek(start)) return false;
  while (length > 0) {
    // Asking for no more than what remains keeps the copy from running past the range. Short reads
    // are fine, since the loop advances by the count returned.
    const size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
    auto n = src.read(buf.data(), want);
    if (!n.ok() || *n == 0) return false;
    if (!w.write(std::string_view(buf.data(), *n))) return false;
    length -= static_cast<int64_t>(*n);
  }
  return true;
}

}  // namespace

namespace detail {

// For size 1000, "bytes=0-99,-50" gives {0, 100} and {950, 50}, in the order asked. out is
// non-empty only when the status is ranges.
RangeStatus parseRange(std::string_view header, int64_t size, std::vector<ByteRange>& out) {
  out.clear();
  // Ranges read before a malformed one are no answer.
  auto invalid = [&out] {
    out.clear();
    return RangeStatus::invalid;
  };
  if (header.empty()) return RangeStatus::whole;
  const size_t eq = header.find('=');
  if (eq == std::string_view::npos) return invalid();
  // A unit other than bytes is not ours to interpret.
  if (!ascii::equalFold(header.substr(0, eq), "bytes")) return RangeStatus::whole;
  std::string_view set = header.substr(eq + 1);
  bool any = false, noOverlap = false;
  while (true) {
    const size_t comma = set.find(',');
    std::string_view item = trimOWS(set.substr(0, comma));
    if (!item.empty()) {
      any = true;
      const size_t dash = item.find('-');
      if (dash == std::string_view::npos) return invalid();
      const std::string_view first = trimOWS(item.substr(0, dash)), last = trimOWS(item.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        int64_t suffix = 0;
        if (!parseDigits(last, suffix)) return invalid();
        if (suffix == 0 || size == 0) {
          noOverlap = true;  // an empty suffix selects nothing
        } else {
          // Clamping makes an oversized suffix mean everything: with size 1000, "-200" starts at
          // 800, and "-5000" starts at 0 with length 1000.
          r.start = size - std::min(suffix, size);
          r.length = size - r.start;
          out.push_back(r);
        }
      } else {
        int64_t a = 0, b = 0;
        if (!parseDigits(first, a)) return invalid();
        const bool openEnded = last.empty();
        // An end before the start is a syntax error that voids the whole header, whereas a start
        // past the end merely selects nothing.
        if (!openEnded && (!parseDigits(last, b) || b < a)) return invalid();
        if (a >= size) {
          noOverlap = true;
        } else {
          r.start = a;
          // With size 1000, "900-" and "900-5000" both give 999 - 900 + 1 = 100 bytes. Clamping
          // before the addition also keeps a saturated end from overflowing.
          r.length = (openEnded || b >= size ? size - 1 : b) - a + 1;
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  // Reached with "bytes=" or a set made of nothing but commas.
  if (!any) return invalid();
  // Items that miss the content are dropped if another one hits; the header is unsatisfiable only
  // when they all miss.
  if (out.empty()) return noOverlap ? RangeStatus::unsatisfiable : RangeStatus::whole;
  return RangeStatus::ranges;
}

std::string httpDate(system_clock::time_point t) {
  // floor rounds towards the past, so times before 1970 land on the right second and day, and secs
  // - dp below is never negative.
  const auto secs = floor<seconds>(t);
  const auto dp = floor<days>(secs);
  const year_month_day ymd{dp};
  const hh_mm_ss hms{secs - dp};
  const weekday wd{dp};
  char buf[40];
  // Names come from the tables rather than strftime, so the process locale can't change the
  // header.
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<sys_seconds> parseHttpDate(std::string_view s) {
  // In each form the length is tested before characters are read by position. The weekday is
  // checked only as a name, not against the date.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (s.size() == 29 && s[3] == ',' && oneOf(s.substr(0, 3), kDays) && s[4] == ' ' && num(s, 5, 2, d) && s[7] == ' ' &&
      (mo = monthIndex(s.substr(8, 3))) && s[11] == ' ' && num(s, 12, 4, y) && s[16] == ' ' &&
      clock(s, 17, h, mi, sec) && s.substr(25) == " GMT")
    return makeTime(y, mo, d, h, mi, sec);
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  if (const size_t comma = s.find(", "); comma != std::string_view::npos && oneOf(s.substr(0, comma), kLongDays)) {
    const std::string_view t = s.substr(comma + 2);
    if (t.size() == 22 && num(t, 0, 2, d) && t[2] == '-' && (mo = monthIndex(t.substr(3, 3))) && t[6] == '-' &&
        num(t, 7, 2, y) && t[9] == ' ' && clock(t, 10, h, mi, sec) && t.substr(18) == " GMT") {
      // Two-digit years from 69 up fall in the 1900s and the rest in the 2000s: 94 becomes 1994
      // and 68 becomes 2068.
      y += y >= 69 ? 1900 : 2000;
      return makeTime(y, mo, d, h, mi, sec);
    }
    // A full weekday name fits no other form, so there is nothing more to try.
    return std::nullopt;
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (s.size() == 24 && oneOf(s.substr(0, 3), kDays) && s[3] == ' ' && (mo = monthIndex(s.substr(4, 3))) &&
      s[7] == ' ' && (s[8] == ' ' ? num(s, 9, 1, d) : num(s, 8, 2, d)) && s[10] == ' ' && clock(s, 11, h, mi, sec) &&
      s[19] == ' ' && num(s, 20, 4, y))
    return makeTime(y, mo, d, h, mi, sec);
  return std::nullopt;
}

}  // namespace detail

// The order matters: preconditions are settled before the source is read, every failure that needs
// an error status comes before writeHead, and the body goes last. ETag and Content-Type are taken
// from the response if the handler has set them.
void serveContent(Request& r, Response& w, std::string_view name, ModTime modtime, int64_t size, ReadSeeker& content) {
  // Compared in whole seconds, as the header carries them. The Unix epoch
  // stands for "unknown" as well.
  const sys_seconds mtSeconds = floor<seconds>(modtime.value_or(system_clock::time_point{}));
  const bool known = modtime.has_value() && modtime->time_since_epoch().count() != 0;
  // A null pointer switches off Last-Modified and the date conditions together.
  const sys_seconds* mt = known ? &mtSeconds : nullptr;
  // Set ahead of the preconditions so that a 304 can carry it too.
  if (mt) w.setHeader("Last-Modified", detail::httpDate(*mt));
  std::string rangeHeader;
  if (checkPreconditions(r, w, mt, rangeHeader)) return;

  std::string ctype;
  if (auto set = w.getHeader("Content-Type")) {
    ctype = *set;
  } else {
    ctype = typeByExtension(name);
    if (ctype.empty()) {
      std::string head(kSniffLen, '\0');
      size_t got = 0;
      // One read may return less than asked, so it repeats until 512 bytes are in or the source
      // ends.
      while (got < kSniffLen) {
        auto n = content.read(head.data() + got, kSniffLen - got);
        if (!n.ok()) return writeError(w, 500, n.error().message());
        if (*n == 0) break;
        got += *n;
      }
      // Cuts off the zero padding, which would otherwise be sniffed as content.
      head.resize(got);
      ctype = sniffContentType(head);
      if (content.seek(0)) return writeError(w, 500, "seeker can't seek");
    }
    w.setHeader("Content-Type", ctype);
  }
  // parseRange and the length arithmetic below rely on a size of zero or more.
  if (size < 0) return writeError(w, 500, "negative content size computed");

  std::vector<detail::ByteRange> ranges;
  const detail::RangeStatus rs = detail::parseRange(rangeHeader, size, ranges);
  switch (rs) {
    case detail::RangeStatus::whole: ranges.clear(); break;
    case detail::RangeStatus::ranges: break;
    case detail::RangeStatus::unsatisfiable:
      if (size == 0) {
        // Some clients send a Range with every request; an empty body is
        // all there is.
        ranges.clear();
        break;
      }
      w.setHeader("Content-Range", "bytes */" + std::to_string(size));
      return writeError(w, 416, "invalid range: failed to overlap");
    case detail::RangeStatus::invalid:
      w.setHeader("Content-Range", "bytes */" + std::to_string(size));
      return writeError(w, 416, "invalid range");
  }
  // Overlapping ranges count twice: "bytes=0-599,400-999" of 1000 bytes adds up to 1200 and so is
  // answered with the whole content.
  int64_t total = 0;
  for (const auto& ra : ranges) total += ra.length;
  // More bytes than the whole: a confused or hostile client; send it all once.
  if (total > size) ranges.clear();

  const bool head = r.method == "HEAD";
  int status = 200;
  int64_t sendSize = size;
  std::string boundary;
  if (ranges.size() == 1) {
    status = 206;
    sendSize = ranges[0].length;
    w.setHeader("Content-Range", contentRange(ranges[0], size));
  } else if (ranges.size() > 1) {
    // A random boundary is very unlikely to occur inside the content. It is drawn here, while a
    // failure can still become a 500.
    auto rnd = randomHex(30);
    if (!rnd.ok()) return writeError(w, 500, rnd.error().message());
    boundary = std::move(rnd.value());
    status = 206;
    // Adds up exactly what the loop at the end writes: each part header, each range and the
    // closing delimiter. A change to either place must be made in both, or Content-Length will be
    // wrong.
    sendSize = 0;
    for (size_t i = 0; i < ranges.size(); ++i)
      sendSize += static_cast<int64_t>(partHeader(boundary, i == 0, ranges[i], ctype, size).size()) + ranges[i].length;
    sendSize += static_cast<int64_t>(("\r\n--" + boundary + "--\r\n").size());
    // The response type now describes the envelope; ctype keeps the content's own type for the
    // part headers.
    w.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.setHeader("Accept-Ranges", "bytes");
  w.setHeader("Content-Length", std::to_string(sendSize));
  w.writeHead(status);
  // HEAD stops only here, so it gets the same status and headers as GET.
  if (head) return;

  // A failure after the head has gone out cannot be reported: the body
  // stops short of Content-Length, and the server drops the connection.
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(sendSize, 1), kCopyBuffer)));
  if (ranges.empty()) {
    copyRange(w, content, 0, size, buf);
    return;
  }
  if (ranges.size() == 1) {
    copyRange(w, content, ranges[0].start, ranges[0].length, buf);
    return;
  }
  // Parts go out in the order requested, neither sorted nor merged, and the first failure ends the
  // body.
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (!w.write(partHeader(boundary, i == 0, ranges[i], ctype, size))) return;
    if (!copyRange(w, content, ranges[i].start, ranges[i].length, buf)) return;
  }
  w.write("\r\n--" + boundary + "--\r\n");
}

}  // namespace zp::net
