// Request targets and query strings, decoded the way the page's URLs expect.

#include "base/ascii.h"
#include "base/format.h"
#include "net/detail.h"
#include "net/http.h"

namespace zp::net {

namespace {

using ascii::equalFold;
using ascii::hexValue;

}  // namespace

namespace detail {

// Replaces whatever out held. On false, out is left with the part decoded so far, so callers drop
// it. The result can hold any byte, including NUL or a slash that came in as %2F.
bool percentDecode(std::string_view s, bool plusAsSpace, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "%41" passes with i = 0 and size 3, while "%4" fails.
      if (i + 2 >= s.size()) return false;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// Splits before decoding, so an escaped %3F stays in the path instead of starting the query. The
// query is returned still encoded, for parseQuery to split first and decode after. The authority
// stays empty unless the target is in absolute form; serveOne checks it only when it is set.
std::optional<Target> parseTarget(std::string_view target) {
  if (target == "*") return Target{"*", "", ""};
  std::string_view rest = target;
  std::string_view authority;
  if (rest.empty()) return std::nullopt;
  if (rest[0] != '/') {
    // Absolute form: only the path and query matter to the routes.
    const size_t colon = rest.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = rest.substr(0, colon);
    if (!equalFold(scheme, "http") && !equalFold(scheme, "https")) return std::nullopt;
    rest.remove_prefix(colon + 3);
    const size_t end = rest.find_first_of("/?");
    if (end == 0 || rest.empty()) return std::nullopt;  // no authority
    authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  Target t;
  t.authority = std::string(authority);
  std::string_view rawPath = rest;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    rawPath = rest.substr(0, q);
    t.rawQuery = std::string(rest.substr(q + 1));
  }
  if (rawPath.empty()) rawPath = "/";
  if (!percentDecode(rawPath, false, t.path)) return std::nullopt;
  return t;
}

bool isOwnHost(std::string_view host, uint16_t port) {
  const size_t colon = host.rfind(':');
  // A host without a port is refused, even if the name is ours.
  if (colon == std::string_view::npos) return false;
  const std::string_view name = host.substr(0, colon);
  if (name != "127.0.0.1" && !equalFold(name, "localhost")) return false;
  // The port as the client wrote it must be ours, in its plain decimal form.
  return host.substr(colon + 1) == std::to_string(port);
}

bool equalSecret(std::string_view a, std::string_view b) {
  // The length of a token is no secret; its bytes are.
  if (a.size() != b.size()) return false;
  // Gathers the differing bits of every byte pair, so the loop runs its full length wherever the
  // first mismatch is.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  // Keeps the compiler from turning the loop back into an early exit.
  volatile unsigned char result = diff;
  return result == 0;
}

// Keeps order and duplicates. A bad piece is skipped without failing the rest: "a=1&b=%zz&c" gives
// (a, "1") and (c, "").
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    std::string_view piece;
    if (const size_t amp = raw.find('&'); amp != std::string_view::npos) {
      piece = raw.substr(0, amp);
      // raw moves on before any check, so each continue below still makes progress.
      raw.remove_prefix(amp + 1);
    } else {
      piece = raw;
      raw = {};
    }
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    std::string_view k = piece, v;
    // Only the first equals sign splits: "a=b=c" gives key "a" and value "b=c".
    if (const size_t eq = piece.find('='); eq != std::string_view::npos) {
      k = piece.substr(0, eq);
      v = piece.substr(eq + 1);
    }
    std::string key, value;
    if (!percentDecode(k, true, key) || !percentDecode(v, true, value)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace detail

// The first match wins, ignoring case; a missing header and an empty one look the same.
std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return "";
}

// Key case matters here. nullopt means absent, while a key without a value gives an empty string.
std::optional<std::string> Request::queryValue(std::string_view key) const {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return std::nullopt;
}

std::vector<std::string> Request::queryValues(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query)
    if (k == key) out.push_back(v);
  return out;
}

// Uses a host and port form that isOwnHost accepts. The token is inserted unescaped and no slash
// follows it.
std::string baseURL(uint16_t port, std::string_view token) { return format("http://127.0.0.1:%d/%s", port, token); }

}  // namespace zp::net
