// The Mark of the Web's text; writing it is the platform's (markFromWeb).
#include <optional>
#include <string>

#include "base/ascii.h"
#include "base/url.h"
#include "dl/platform.h"

namespace zp::dl {

namespace {

bool hostValid(const url::Parts& p) {
  if (p.host.empty()) return false;
  for (unsigned char c : p.host) {
    const bool ok = p.ipLiteral ? ascii::hexValue(c) >= 0 || c == ':' || c == '.'
                                : ascii::isAlnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

// An http(s) address as the mark holds it: scheme and host in lower case,
// no user information (a password must not land in a file beside the
// download), no fragment. Nothing for any other text, or for one a reader
// could take apart another way: spaces, controls, backslashes, bytes
// beyond ASCII, a host that is no plain name or IPv6 literal.
std::optional<std::string> markAddress(std::string_view address) {
  for (unsigned char c : address)
    if (c <= 0x20 || c >= 0x7F || c == '\\') return std::nullopt;
  const std::optional<url::Parts> p = url::split(address);
  if (!p || (p->scheme != "http" && p->scheme != "https") || !p->hasAuthority || !hostValid(*p)) return std::nullopt;
  std::string out = p->scheme + "://";
  const std::string host = ascii::lower(p->host);
  out += p->ipLiteral ? "[" + host + "]" : host;
  if (!p->port.empty()) out += ":" + p->port;
  out += p->path.starts_with('/') ? p->path : "/" + p->path;
  if (p->hasQuery) out += "?" + p->query;
  return out;
}

}  // namespace

std::string zoneIdentifier(std::string_view hostUrl, std::string_view referrerUrl) {
  std::string out = "[ZoneTransfer]\r\nZoneId=3\r\n";
  if (auto r = markAddress(referrerUrl)) out += "ReferrerUrl=" + *r + "\r\n";
  if (auto h = markAddress(hostUrl)) out += "HostUrl=" + *h + "\r\n";
  return out;
}

}  // namespace zp::dl
