// The Mark of the Web's text; writing it is the platform's (markFromWeb).
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "dl/platform.h"

namespace zp::dl {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// An http(s) address as the mark holds it: scheme and host in lower case,
// no user information (a password must not land in a file beside the
// download), no fragment. Nothing for any other text, or for one a reader
// could take apart another way: spaces, controls, backslashes, bytes
// beyond ASCII, a host that is no plain name or IPv6 literal.
std::optional<std::string> markAddress(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7F || c == '\\') return std::nullopt;
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme;
  for (char c : url.substr(0, sep)) scheme += lower(c);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  const size_t end = std::min(rest.find_first_of("/?"), rest.size());
  std::string_view authority = rest.substr(0, end);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host, port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    host = authority.substr(0, close + 1);
    for (char c : host.substr(1, host.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    port = authority.substr(close + 1);
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    if (host.empty()) return std::nullopt;
    for (char c : host)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' && c != '~') return std::nullopt;
  }
  if (!port.empty()) {
    if (port[0] != ':') return std::nullopt;
    for (char c : port.substr(1))
      if (c < '0' || c > '9') return std::nullopt;
    if (port.size() == 1) port = {};
  }
  std::string out = scheme + "://";
  for (char c : host) out += lower(c);
  out += port;
  const std::string_view tail = rest.substr(end);
  if (tail.empty() || tail[0] != '/') out += '/';
  out += tail;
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
