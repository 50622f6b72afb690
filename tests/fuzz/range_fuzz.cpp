// Range headers: the parser on its own against a reference reading of the
// rules, then ranged serving of a small in-memory file, whose answer must
// carry exactly the bytes asked for.
#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz.h"
#include "net/detail.h"
#include "net/http.h"

using zp::fuzz::hex;
using zp::net::detail::ByteRange;
using zp::net::detail::RangeStatus;

namespace {

// Gives the printable form of a status for the message of a failed comparison between the two
// parsers.
const char* name(RangeStatus s) {
  switch (s) {
    case RangeStatus::whole: return "whole";
    case RangeStatus::ranges: return "ranges";
    case RangeStatus::unsatisfiable: return "unsatisfiable";
    case RangeStatus::invalid: return "invalid";
  }
  return "?";
}

// Blanks are space and tab only. Text made only of blanks returns early, because substr from npos
// would throw.
std::string_view trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == s.npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// 1*DIGIT; values past int64 count as its maximum (no file is that large).
std::optional<int64_t> digits(std::string_view s) {
  // An empty string, a sign or a blank between digits is refused here, so the loop below sees
  // digits only.
  if (s.empty() || s.find_first_not_of("0123456789") != s.npos) return std::nullopt;
  // The value is cut to INT64_MAX after each digit, so the next v * 10 + 9 fits easily in 128 bits
  // however long the text is. 9223372036854775808 becomes 9223372036854775807 and stays there
  // whatever digits follow.
  unsigned __int128 v = 0;
  for (char c : s) v = std::min<unsigned __int128>(v * 10 + static_cast<unsigned>(c - '0'), INT64_MAX);
  return static_cast<int64_t>(v);
}

// The byte ranges of RFC 9110 section 14.1.2 over content of the given size,
// with the leniencies the server allows (blanks around the parts, empty list
// elements, another unit meaning "no ranges").
RangeStatus readRanges(std::string_view h, int64_t size, std::vector<ByteRange>& out) {
  // The order of these tests decides the answer: no header means the whole content, "bytes"
  // without "=" is invalid, and "items=0-1" is whole without its list being read. The unit is not
  // trimmed, so "bytes =0-1" counts as another unit.
  if (h.empty()) return RangeStatus::whole;
  const size_t eq = h.find('=');
  if (eq == h.npos) return RangeStatus::invalid;
  std::string unit(h.substr(0, eq));
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (unit != "bytes") return RangeStatus::whole;
  // sawSpec records that at least one element was not blank, missed that a well-formed element
  // selected no byte.
  bool sawSpec = false, missed = false;
  std::string_view list = h.substr(eq + 1);
  for (;;) {
    const size_t comma = list.find(',');
    const std::string_view item = trim(list.substr(0, comma));
    list = comma == list.npos ? std::string_view() : list.substr(comma + 1);
    if (!item.empty()) {
      sawSpec = true;
      // The first dash splits the element, so "1-2-3" leaves "2-3" as its last part, which digits
      // refuses.
      const size_t dash = item.find('-');
      if (dash == item.npos) return RangeStatus::invalid;
      const auto first = trim(item.substr(0, dash)), last = trim(item.substr(dash + 1));
      // A suffix "-n" asks for the last n bytes: "-500" gives {500, 500} for size 1000, and {0,
      // 200} for size 200 because n is cut to the size.
      if (first.empty()) {
        const auto n = digits(last);
        if (!n) return RangeStatus::invalid;
        if (*n == 0 || size == 0) missed = true;
        else out.push_back({size - std::min(*n, size), std::min(*n, size)});
      } else {
        const auto a = digits(first);
        // An open end counts as INT64_MAX and is cut to the last byte below: "5-" for size 10
        // gives {5, 5}.
        const auto b = last.empty() ? std::optional<int64_t>(INT64_MAX) : digits(last);
        // Order is tested before the size, so "50-40" is invalid even where both ends lie past the
        // content. One bad element spoils the whole header, whatever was collected before it.
        if (!a || !b || *b < *a) return RangeStatus::invalid;
        if (*a >= size) missed = true;
        else out.push_back({*a, std::min(*b, size - 1) - *a + 1});
      }
    }
    // The loop ends on a missing comma, not on an empty list, so "0-1," takes one more pass with a
    // blank element, which is skipped.
    if (comma == std::string_view::npos) break;
  }
  // Reached with nothing but blanks and commas after the "=", as in "bytes= , ".
  if (!sawSpec) return RangeStatus::invalid;
  // An element that misses the content matters only when no other one hits: "bytes=0-1,50-60" for
  // size 10 still gives the single range {0, 2}.
  if (out.empty()) return missed ? RangeStatus::unsatisfiable : RangeStatus::whole;
  return RangeStatus::ranges;
}

// Only a usable header gives ranges.
RangeStatus reference(std::string_view h, int64_t size, std::vector<ByteRange>& out) {
  out.clear();
  const RangeStatus st = readRanges(h, size, out);
  // "bytes=0-1,x" is found invalid after {0, 2} was pushed; without this the comparison of list
  // sizes with the parser would fail.
  if (st != RangeStatus::ranges) out.clear();
  return st;
}

// Serves a string as the content. pos_ never passes the end, which keeps the subtraction in read
// from wrapping.
class Mem final : public zp::net::ReadSeeker {
 public:
  explicit Mem(std::string d) : d_(std::move(d)) {}
  zp::Error seek(int64_t at) override {
    // The sign is tested before the cast, as a negative offset would turn into a huge unsigned
    // one. Seeking to the very end is allowed, and a read there returns 0.
    if (at < 0 || static_cast<size_t>(at) > d_.size()) return zp::Error("seek outside the content");
    pos_ = static_cast<size_t>(at);
    return {};
  }
  zp::Result<size_t> read(char* buf, size_t n) override {
    const size_t k = std::min(n, d_.size() - pos_);
    std::copy_n(d_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string d_;
  size_t pos_ = 0;
};

// Records the answer for serve to inspect. A status of 0 means the head is not written yet, and
// header names are kept in lower case so that lookups ignore case.
class Reply final : public zp::net::Response {
 public:
  void setHeader(std::string_view n, std::string v) override {
    // A header set after the head is dropped, so one the server sets too late shows up as missing
    // in the checks.
    if (!status) headers[key(n)] = std::move(v);
  }
  void removeHeader(std::string_view n) override { headers.erase(key(n)); }
  std::optional<std::string> getHeader(std::string_view n) const override {
    auto it = headers.find(key(n));
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
  void writeHead(int s) override {
    ZP_FUZZ_CHECK(status == 0, "head written twice");
    status = s;
  }
  bool write(std::string_view d) override {
    // A body written without a head implies status 200.
    if (!status) writeHead(200);
    body += d;
    return true;
  }
  bool headWritten() const override { return status != 0; }
  std::string header(std::string_view n) const { return getHeader(n).value_or(""); }

  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;

 private:
  static std::string key(std::string_view n) {
    std::string k(n);
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return k;
  }
};

std::string contentRange(const ByteRange& r, int64_t size) {
  // The last position is inclusive: {5, 5} of 10 bytes reads "bytes 5-9/10".
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" + std::to_string(size);
}

// Serves the content with the header and checks the answer carries what
// the parsed ranges say.
void serve(const std::string& content, std::string_view method, std::string_view header) {
  const auto size = static_cast<int64_t>(content.size());
  zp::net::Request req;
  req.method = std::string(method);
  req.target = "/f";
  req.path = "/f";
  req.headers.emplace_back("Range", std::string(header));
  Reply w;
  Mem src(content);
  zp::net::serveContent(req, w, "f.bin", std::nullopt, size, src);

  const bool ranged = method == "GET" || method == "HEAD";
  const bool head = method == "HEAD";
  std::vector<ByteRange> ranges;
  // The parser under test is used here because the entry point has already compared its result
  // with the reference. Other methods ignore the header and must get the full content.
  RangeStatus st = ranged ? zp::net::detail::parseRange(header, size, ranges) : RangeStatus::whole;
  const std::string ctx = std::string(method) + " Range " + hex(header) + " size " + std::to_string(size);
  // A range that misses empty content is no error: "bytes=0-1" for size 0 falls through to a 200
  // with an empty body.
  if (st == RangeStatus::invalid || (st == RangeStatus::unsatisfiable && size > 0)) {
    ZP_FUZZ_CHECK(w.status == 416 && w.header("Content-Range") == "bytes */" + std::to_string(size), ctx);
    return;
  }
  int64_t total = 0;
  for (const auto& r : ranges) total += r.length;
  // Ranges that add up to more than the content are answered with the whole of it: "bytes=0-9,0-9"
  // on 10 bytes asks for 20. A total equal to the size is still served as ranges.
  if (st != RangeStatus::ranges || total > size) ranges.clear();
  ZP_FUZZ_CHECK(w.header("Accept-Ranges") == "bytes", ctx);
  if (ranges.empty()) {
    ZP_FUZZ_CHECK(w.status == 200 && w.header("Content-Length") == std::to_string(size), ctx);
    ZP_FUZZ_CHECK(w.body == (head ? "" : content), ctx);
    return;
  }
  ZP_FUZZ_CHECK(w.status == 206, ctx);
  if (ranges.size() == 1) {
    const ByteRange& r = ranges[0];
    ZP_FUZZ_CHECK(w.header("Content-Range") == contentRange(r, size), ctx, w.header("Content-Range"));
    ZP_FUZZ_CHECK(w.header("Content-Length") == std::to_string(r.length), ctx);
    ZP_FUZZ_CHECK(w.body == (head ? "" : content.substr(static_cast<size_t>(r.start), static_cast<size_t>(r.length))),
                  ctx);
    return;
  }
  // Several ranges: one multipart/byteranges body, parts in the order asked.
  const std::string type = w.header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ZP_FUZZ_CHECK(type.rfind(prefix, 0) == 0 && type.size() > prefix.size(), ctx, type);
  // The delimiter is taken from the answer's own Content-Type, so the server may choose any
  // boundary as long as the body uses the same one.
  const std::string delim = "--" + type.substr(prefix.size());
  if (head) {
    ZP_FUZZ_CHECK(w.body.empty(), ctx);
    return;
  }
  ZP_FUZZ_CHECK(w.header("Content-Length") == std::to_string(w.body.size()), ctx);
  // The view is eaten from the front, part by part, so every byte of the body has to be accounted
  // for.
  std::string_view b = w.body;
  ZP_FUZZ_CHECK(b.rfind(delim + "\r\n", 0) == 0, ctx);
  b.remove_prefix(delim.size() + 2);
  for (size_t i = 0; i < ranges.size(); ++i) {
    const size_t end = b.find("\r\n\r\n");
    ZP_FUZZ_CHECK(end != b.npos, ctx);
    const std::string_view headers = b.substr(0, end);
    ZP_FUZZ_CHECK(headers.find("Content-Range: " + contentRange(ranges[i], size)) != headers.npos, ctx,
                  std::string(headers));
    b.remove_prefix(end + 4);
    // The data is skipped by its known length, not by searching for the delimiter, so content
    // bytes that resemble one cannot mislead the check.
    const auto len = static_cast<size_t>(ranges[i].length);
    ZP_FUZZ_CHECK(b.size() >= len && b.substr(0, len) == content.substr(static_cast<size_t>(ranges[i].start), len),
                  ctx);
    b.remove_prefix(len);
    // After the last part the delimiter is closed with "--"; between parts a plain line end
    // follows it.
    const std::string next = "\r\n" + delim + (i + 1 == ranges.size() ? "--\r\n" : "\r\n");
    ZP_FUZZ_CHECK(b.rfind(next, 0) == 0, ctx);
    b.remove_prefix(next.size());
  }
  ZP_FUZZ_CHECK(b.empty(), ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input is read in a fixed order: the mode, the size bytes that mode needs, the method byte,
  // then the header. Changing it gives stored corpus files another meaning.
  zp::fuzz::Input in(data, size);
  // Sizes near the edges matter most: small ones, and ones near int64's top.
  const uint8_t mode = in.byte();
  int64_t contentSize;
  switch (mode % 4) {
    case 0: contentSize = mode / 4; break;
    case 1: contentSize = static_cast<int64_t>(in.u64(2)); break;
    case 2: contentSize = INT64_MAX - static_cast<int64_t>(in.byte()); break;
    // The shift clears the top bit, so the cast cannot give a negative size.
    default: contentSize = static_cast<int64_t>(in.u64() >> 1); break;
  }
  const uint8_t how = in.byte();
  const std::string_view header = in.rest();

  std::vector<ByteRange> got, want;
  const RangeStatus st = zp::net::detail::parseRange(header, contentSize, got);
  const RangeStatus ref = reference(header, contentSize, want);
  const std::string ctx = hex(header) + " size " + std::to_string(contentSize);
  ZP_FUZZ_CHECK(st == ref, name(st), "want", name(ref), ctx);
  ZP_FUZZ_CHECK(got.size() == want.size(), ctx);
  for (size_t i = 0; i < got.size(); ++i)
    ZP_FUZZ_CHECK(got[i].start == want[i].start && got[i].length == want[i].length, ctx);
  // Whatever the header, ranges are non-empty and lie within the content.
  ZP_FUZZ_CHECK(st == RangeStatus::ranges ? !got.empty() : got.empty(), ctx);
  // Written as a subtraction because start + length could overflow for sizes near INT64_MAX.
  for (const auto& r : got) ZP_FUZZ_CHECK(r.start >= 0 && r.length > 0 && r.start <= contentSize - r.length, ctx);

  // The parser takes a size as a mere number, but serving needs real bytes, so only small sizes go
  // on.
  if (contentSize <= 2048) {
    std::string content(static_cast<size_t>(contentSize), '\0');
    // Positions less than 256 apart hold different bytes (7, 38, 69, ...), so a range shifted by
    // one does not pass unnoticed.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
    static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "GET"};
    serve(content, kMethods[how % 4], header);
  }
  return 0;
}
