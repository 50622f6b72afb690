// Request targets and query strings of the loopback servers' requests.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz.h"
#include "net/detail.h"

using zp::fuzz::hex;
using zp::net::detail::Target;

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding by RFC 3986: "%" and two hex digits is one byte; any
// other "%" makes the text malformed.
std::optional<std::string> decode(std::string_view s, bool plus) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (s.size() - i < 3 || hexDigit(s[i + 1]) < 0 || hexDigit(s[i + 2]) < 0) return std::nullopt;
      out += static_cast<char>(hexDigit(s[i + 1]) << 4 | hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += plus && s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// Every byte but unreserved ones (and "/" if asked) escaped, so decoding
// gives the text back.
std::string encode(std::string_view s, bool keepSlash = false) {
  static constexpr char k[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || (keepSlash && c == '/') || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += k[c >> 4];
      out += k[c & 15];
    }
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Origin form "/path?query", absolute form "http(s)://authority/path?query"
// with a non-empty authority, or "*".
std::optional<Target> referenceTarget(std::string_view t) {
  if (t == "*") return Target{"*", "", ""};
  std::string_view pathAndQuery, authority;
  if (!t.empty() && t[0] == '/') {
    pathAndQuery = t;
  } else {
    const size_t sep = t.find("://");
    if (sep == t.npos || !(iequals(t.substr(0, sep), "http") || iequals(t.substr(0, sep), "https")))
      return std::nullopt;
    const std::string_view rest = t.substr(sep + 3);
    const size_t authorityEnd = std::min(rest.find('/'), rest.find('?'));
    authority = rest.substr(0, authorityEnd);
    if (authority.empty()) return std::nullopt;
    pathAndQuery = authorityEnd == rest.npos ? std::string_view() : rest.substr(authorityEnd);
  }
  const size_t q = pathAndQuery.find('?');
  std::string_view path = pathAndQuery.substr(0, q);
  if (path.empty()) path = "/";
  auto decoded = decode(path, false);
  if (!decoded) return std::nullopt;
  return Target{*decoded, q == pathAndQuery.npos ? "" : std::string(pathAndQuery.substr(q + 1)),
                std::string(authority)};
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// "&"-separated pieces, each split at its first "="; pieces that are empty,
// hold ";" or a bad escape are left out.
Pairs referenceQuery(std::string_view raw) {
  Pairs out;
  size_t from = 0;
  while (from <= raw.size()) {
    const size_t amp = std::min(raw.find('&', from), raw.size());
    const std::string_view piece = raw.substr(from, amp - from);
    from = amp + 1;
    if (piece.empty() || piece.find(';') != piece.npos) continue;
    const size_t eq = piece.find('=');
    auto k = decode(piece.substr(0, eq), true);
    auto v = decode(eq == piece.npos ? std::string_view() : piece.substr(eq + 1), true);
    if (k && v) out.emplace_back(*k, *v);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (bool plus : {false, true}) {
    std::string out = "left over";
    const bool ok = zp::net::detail::percentDecode(text, plus, out);
    const auto want = decode(text, plus);
    ZP_FUZZ_CHECK(ok == want.has_value(), hex(text));
    if (ok) ZP_FUZZ_CHECK(out == *want, hex(text), hex(out));
  }

  const auto t = zp::net::detail::parseTarget(text);
  const auto want = referenceTarget(text);
  ZP_FUZZ_CHECK(t.has_value() == want.has_value(), hex(text), t ? "accepted" : "refused");
  if (t) {
    ZP_FUZZ_CHECK(t->path == want->path && t->rawQuery == want->rawQuery && t->authority == want->authority, hex(text),
                  hex(t->path), hex(t->rawQuery), hex(t->authority));
    // A path is absolute, and escaped again (with the query as it came) it
    // reads the same.
    if (t->path != "*") {
      ZP_FUZZ_CHECK(t->path[0] == '/', hex(text));
      std::string again = encode(t->path, true);
      if (!t->rawQuery.empty()) again += "?" + t->rawQuery;
      const auto back = zp::net::detail::parseTarget(again);
      ZP_FUZZ_CHECK(back && back->path == t->path && back->rawQuery == t->rawQuery, hex(again));
    }
  }

  const auto q = zp::net::detail::parseQuery(text);
  ZP_FUZZ_CHECK(q == referenceQuery(text), hex(text));
  // Pairs written back with every byte escaped read as themselves.
  std::string again;
  for (const auto& [k, v] : q) {
    if (!again.empty()) again += '&';
    again += encode(k) + "=" + encode(v);
  }
  ZP_FUZZ_CHECK(zp::net::detail::parseQuery(again) == q, hex(again), "from", hex(text));
  return 0;
}
