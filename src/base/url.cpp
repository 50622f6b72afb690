/*
 * Splits an address by cutting pieces off in a fixed order: scheme, fragment, query, authority,
 * then whatever is left as the path. The order matters, since each search relies on the earlier
 * cuts. In //a/b?c#d?e the fragment d?e goes first, so its question mark cannot start a query;
 * then come query c, host a and path /b.
 */
#include "base/url.h"

#include "base/ascii.h"

namespace zp::url {

namespace {

bool validScheme(std::string_view s) {
  if (s.empty() || !ascii::isAlpha(s[0])) return false;
  for (char c : s)
    if (!ascii::isAlnum(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

bool splitHostPort(std::string_view hp, Parts& p) {
  std::string_view port;
  if (hp.starts_with('[')) {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos) return false;
    p.ipLiteral = true;
    // For [::1]:80 close is 4, so the host is the three characters ::1 and the rest is :80.
    p.host.assign(hp.substr(1, close - 1));
    const std::string_view rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else {
    // An unbracketed host ends at its first colon, so ::1 without brackets leaves :1 as the port
    // and is refused.
    const size_t colon = hp.find(':');
    p.host.assign(hp.substr(0, colon));
    if (colon != std::string_view::npos) port = hp.substr(colon + 1);
  }
  if (!ascii::allDigits(port)) return false;
  p.port.assign(port);
  return true;
}

}  // namespace

std::optional<Parts> split(std::string_view s) {
  Parts p;
  std::string_view rest = s;
  // A colon after the first "/", "?" or "#" belongs to a relative reference.
  const size_t colon = s.find(':');
  // With none of the three present, find_first_of gives npos and any colon found counts, as in
  // mailto:x.
  if (colon != std::string_view::npos && colon < s.find_first_of("/?#")) {
    const std::string_view scheme = s.substr(0, colon);
    if (!validScheme(scheme)) return std::nullopt;
    p.scheme = ascii::lower(scheme);
    rest.remove_prefix(colon + 1);
  }
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    p.hasFragment = true;
    p.fragment.assign(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    p.hasQuery = true;
    p.query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t end = std::min(rest.find('/'), rest.size());
    std::string_view hostPort = rest.substr(0, end);
    p.hasAuthority = true;
    // The last @ divides, so a@b@c has userinfo a@b and host c.
    if (const size_t at = hostPort.rfind('@'); at != std::string_view::npos) {
      p.hasUserinfo = true;
      p.userinfo.assign(hostPort.substr(0, at));
      hostPort.remove_prefix(at + 1);
    }
    if (!splitHostPort(hostPort, p)) return std::nullopt;
    rest.remove_prefix(end);
  }
  p.path.assign(rest);
  return p;
}

}  // namespace zp::url
