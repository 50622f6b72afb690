// Parsers and formatters behind the loopback HTTP service, exposed for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zp::net::detail {

// %XX escapes decoded; '+' becomes a space when plusAsSpace. False on a
// malformed escape.
bool percentDecode(std::string_view s, bool plusAsSpace, std::string& out);

struct Target {
  std::string path;       // decoded
  std::string rawQuery;   // undecoded
  std::string authority;  // the absolute form's host and port; empty otherwise
};
// Origin form ("/a%20b?q"), absolute form ("http://host/a?q") or "*".
// Nothing when the target is none of these or its path has a bad escape.
std::optional<Target> parseTarget(std::string_view target);

// Pairs split on '&', key and value split on the first '=', both decoded with
// '+' as space. Pieces holding ';' or a bad escape are dropped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw);

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

enum class RangeStatus {
  whole,          // no usable Range: serve everything
  ranges,         // the ranges to serve
  unsatisfiable,  // well-formed, but no range overlaps the content
  invalid,        // malformed byte ranges
};
// The byte ranges of a Range header for content of the given size. Ranges
// are kept in the order asked, clipped to the content.
RangeStatus parseRange(std::string_view header, int64_t size, std::vector<ByteRange>& out);

// Whether a Host header (or an absolute target's authority) names this
// loopback server itself: "127.0.0.1:port" or "localhost:port".
bool isOwnHost(std::string_view host, uint16_t port);

// Compares two secrets in time that does not depend on where they differ.
bool equalSecret(std::string_view a, std::string_view b);

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::chrono::system_clock::time_point t);
// IMF-fixdate, RFC 850 or asctime form; whole seconds.
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view s);

}  // namespace zp::net::detail
