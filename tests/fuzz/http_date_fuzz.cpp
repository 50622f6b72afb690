// HTTP dates in conditional request headers (If-Modified-Since and the
// like): the three forms of RFC 9110 section 5.6.7, checked against the C
// library's strptime, and the server's own IMF-fixdate writing.
#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include "fuzz.h"
#include "net/detail.h"

using namespace std::chrono;
using zp::fuzz::hex;

namespace {

struct Form {
  const char* read;   // strptime
  const char* write;  // strftime, for the canonical spelling
  int minYear, maxYear;
};

// IMF-fixdate, RFC 850 (two-digit years from 1969), asctime.
constexpr Form kForms[] = {
    {"%a, %d %b %Y %H:%M:%S GMT", "%a, %d %b %Y %H:%M:%S GMT", 1000, 9999},
    {"%A, %d-%b-%y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", 1969, 2068},
    {"%a %b %e %H:%M:%S %Y", "%a %b %e %H:%M:%S %Y", 1000, 9999},
};

// The time the whole text names in the form, and whether the text is that
// time's own spelling (right weekday, every field in range).
std::optional<int64_t> libc(std::string_view s, const Form& f, bool& canonical) {
  canonical = false;
  const std::string text(s);
  std::tm tm{};
  const char* end = strptime(text.c_str(), f.read, &tm);
  if (!end || *end != '\0') return std::nullopt;
  const int64_t t = timegm(&tm);
  std::tm norm{};
  const time_t tt = static_cast<time_t>(t);
  gmtime_r(&tt, &norm);
  char buf[64];
  const int year = norm.tm_year + 1900;
  if (year >= f.minYear && year <= f.maxYear && std::strftime(buf, sizeof buf, f.write, &norm) > 0)
    canonical = text == buf;
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zp::fuzz::Input in(data, size);
  // A time from the input that the clock can hold (with nanosecond ticks,
  // 1677 to 2262), written and read back.
  const int64_t limit = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  const int64_t secs = -limit + static_cast<int64_t>(in.u64() % static_cast<uint64_t>(2 * limit + 1));
  const std::string written = zp::net::detail::httpDate(system_clock::time_point(seconds(secs)));
  ZP_FUZZ_CHECK(written.size() == 29, written);
  const auto reread = zp::net::detail::parseHttpDate(written);
  ZP_FUZZ_CHECK(reread && reread->time_since_epoch().count() == secs, written, std::to_string(secs));
  bool canonical = false;
  const auto mine = libc(written, kForms[0], canonical);
  ZP_FUZZ_CHECK(mine == secs && canonical, written);

  const std::string_view text = in.rest();
  const auto got = zp::net::detail::parseHttpDate(text);
  bool anyCanonical = false;
  std::optional<int64_t> agreed;
  for (const Form& f : kForms) {
    bool c = false;
    const auto t = libc(text, f, c);
    if (t && (!agreed || c)) agreed = t;
    anyCanonical = anyCanonical || c;
  }
  // Whatever is read, the C library reads as the same time...
  if (got) ZP_FUZZ_CHECK(agreed && *agreed == got->time_since_epoch().count(), hex(text));
  // ...and every date in a form's own spelling is read.
  if (anyCanonical) ZP_FUZZ_CHECK(got && got->time_since_epoch().count() == *agreed, hex(text));
  return 0;
}
