#include "app/policy.h"

#include <optional>
#include <string>

#include "base/ascii.h"

namespace zp::app {

namespace {

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

using ascii::equalFold;
using ascii::lower;

// Characters a host name or user name may hold besides letters and digits.
bool isNameChar(unsigned char c) {
  if (isAlpha(c) || isDigit(c) || c >= 0x80) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                      // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')':  // sub-delims
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Every '%' starts a two-digit escape.
bool escapesValid(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
    }
  return true;
}

struct Parsed {
  std::string scheme;  // lower case; empty for a relative address
  bool hasAuthority = false;
  std::string host;    // without port and without the brackets of an IPv6 literal
  std::string port;    // digits, empty when none is given
};

// The host part of an authority: a name, or an IPv6 literal in brackets,
// optionally followed by ":" and a port of up to five digits that fits 16 bits.
// Anything a browser might read differently (a backslash, an escape, a second
// "@", a space) makes the address unparsable rather than guessed at.
bool parseHostPort(std::string_view hp, std::string& host, std::string& portText) {
  std::string_view port;
  if (!hp.empty() && hp[0] == '[') {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view literal = hp.substr(1, close - 1);
    if (literal.find(':') == std::string_view::npos) return false;
    for (unsigned char c : literal)
      if (!isHex(c) && c != ':' && c != '.') return false;
    host.assign(literal);
    const std::string_view rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else {
    const size_t colon = hp.find(':');
    const std::string_view name = hp.substr(0, colon);
    for (unsigned char c : name)
      if (!isNameChar(c)) return false;
    host.assign(name);
    if (colon != std::string_view::npos) port = hp.substr(colon + 1);
  }
  if (port.size() > 5) return false;
  unsigned value = 0;
  for (unsigned char c : port) {
    if (!isDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  portText.assign(port);
  return value <= 65535;
}

// An RFC 3986 URI or relative reference, read only as far as the policy needs.
std::optional<Parsed> parse(std::string_view s) {
  for (unsigned char c : s)
    if (isControl(c)) return std::nullopt;
  if (!escapesValid(s)) return std::nullopt;

  Parsed p;
  std::string_view rest = s;
  const size_t colon = s.find(':');
  const size_t delim = s.find_first_of("/?#");
  if (colon != std::string_view::npos && (delim == std::string_view::npos || colon < delim)) {
    const std::string_view scheme = s.substr(0, colon);
    bool valid = !scheme.empty() && isAlpha(scheme[0]);
    for (unsigned char c : scheme)
      valid = valid && (isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.');
    // A relative reference cannot have a colon in its first segment either.
    if (!valid) return std::nullopt;
    for (char c : scheme) p.scheme.push_back(lower(c));
    rest.remove_prefix(colon + 1);
  }

  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    p.hasAuthority = true;
    std::string_view hostPort = authority;
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      for (unsigned char c : authority.substr(0, at))
        if (!isNameChar(c) && c != ':' && c != '%') return std::nullopt;
      hostPort = authority.substr(at + 1);
    }
    if (!parseHostPort(hostPort, p.host, p.port)) return std::nullopt;
  }
  return p;
}

// The port as a number, the scheme's default when none is given; -1 for a
// scheme without one.
int portOf(const Parsed& p) {
  if (!p.port.empty()) return std::stoi(p.port);
  if (p.scheme == "https") return 443;
  if (p.scheme == "http") return 80;
  return -1;
}

bool isHomeHostOrSubdomain(std::string_view host, std::string_view homeHost) {
  if (equalFold(host, homeHost)) return true;
  return host.size() > homeHost.size() + 1 && host[host.size() - homeHost.size() - 1] == '.' &&
         equalFold(host.substr(host.size() - homeHost.size()), homeHost);
}

}  // namespace

bool isHomeDocument(std::string_view address, std::string_view homeHost) {
  const std::optional<Parsed> url = parse(address);
  return url && url->scheme == "https" && url->hasAuthority && portOf(*url) == 443 && !homeHost.empty() &&
         isHomeHostOrSubdomain(url->host, homeHost);
}

std::string originOf(std::string_view address) {
  const std::optional<Parsed> url = parse(address);
  if (!url || url->scheme.empty()) return {};
  if (!url->hasAuthority || url->host.empty()) return url->scheme + ":";
  std::string host;
  for (char c : url->host) host.push_back(lower(c));
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string origin = url->scheme + "://" + host;
  if (!url->port.empty() && portOf(*url) != portOf(Parsed{url->scheme, true, {}, {}})) {
    origin += ":" + std::to_string(portOf(*url));
  }
  return origin;
}

Navigation navigationAction(std::string_view address, std::string_view homeHost) {
  if (isHomeDocument(address, homeHost)) return Navigation::Allow;
  const std::optional<Parsed> url = parse(address);
  if (!url) return Navigation::Drop;
  if ((url->scheme == "http" || url->scheme == "https") && !url->host.empty()) return Navigation::External;
  if (url->scheme == "mailto") return Navigation::External;
  return Navigation::Drop;
}

std::string homeDocumentCheck(std::string_view homeHost) {
  std::string home;
  for (char c : homeHost) home.push_back(lower(c));
  // The host name is letters, digits, dots and dashes: safe inside quotes.
  const std::string quoted = "\"" + home + "\"";
  return "(window===window.top&&location.protocol===\"https:\"&&location.port===\"\"&&(location.hostname===" +
         quoted + "||location.hostname.endsWith(\"." + home + "\")))";
}

NewWindow newWindowAction(std::string_view address, std::string_view homeHost) {
  // A network path ("\\\\server\\share", "//server/share") names a share
  // that the system would open, not a page.
  const std::string_view head = address.substr(0, 2);
  if (head.size() == 2 && (head[0] == '/' || head[0] == '\\') && (head[1] == '/' || head[1] == '\\'))
    return NewWindow::Drop;
  const std::optional<Parsed> url = parse(address);
  if (!url) return NewWindow::Drop;
  if (url->scheme == "http" || url->scheme == "https") {
    // HTTP has no use for a URI without a host (RFC 9110 4.2.1), and a
    // browser would read one as naming whatever follows; better dropped.
    if (url->host.empty()) return NewWindow::Drop;
    return equalFold(url->host, homeHost) ? NewWindow::InPlace : NewWindow::External;
  }
  if (url->scheme == "mailto") return NewWindow::External;
  // What the browser shows itself; every other scheme it would hand to the
  // system, which runs whatever program is registered for it.
  if (url->scheme.empty() || url->scheme == "about" || url->scheme == "blob" || url->scheme == "data" ||
      url->scheme == "javascript")
    return NewWindow::BrowserDefault;
  return NewWindow::Drop;
}

}  // namespace zp::app
