#include "app/policy.h"

#include <optional>
#include <string>

#include "base/ascii.h"
#include "base/url.h"

namespace zp::app {

namespace {

using ascii::equalFold;
using ascii::lower;

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Characters a host name or user name may hold besides letters and digits.
bool isNameChar(unsigned char c) {
  if (ascii::isAlnum(static_cast<char>(c)) || c >= 0x80) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':  // unreserved
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':  // sub-delims
    case '*':
    case '+':
    case ',':
    case ';':
    case '=': return true;
    default: return false;
  }
}

// Every '%' starts a two-digit escape.
bool escapesValid(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '%') {
      if (i + 2 >= s.size() || ascii::hexValue(s[i + 1]) < 0 || ascii::hexValue(s[i + 2]) < 0) return false;
      i += 2;
    }
  return true;
}

// The host: a name, or an IPv6 literal; the port: up to five digits that
// fit 16 bits.
bool hostPortValid(const url::Parts& p) {
  if (p.ipLiteral) {
    if (p.host.find(':') == std::string::npos) return false;
    for (char c : p.host)
      if (ascii::hexValue(c) < 0 && c != ':' && c != '.') return false;
  } else {
    for (unsigned char c : p.host)
      if (!isNameChar(c)) return false;
  }
  return p.port.size() <= 5 && ascii::parseDigits<uint32_t>(p.port).value_or(0) <= 65535;
}

// An RFC 3986 URI or relative reference. Anything a browser might read
// differently (a backslash, a bad escape, a second "@", a space, a control)
// makes the address unparsable rather than guessed at.
std::optional<url::Parts> parse(std::string_view s) {
  for (unsigned char c : s)
    if (isControl(c)) return std::nullopt;
  if (!escapesValid(s)) return std::nullopt;
  std::optional<url::Parts> p = url::split(s);
  if (!p || !p->hasAuthority) return p;
  for (unsigned char c : p->userinfo)
    if (!isNameChar(c) && c != ':' && c != '%') return std::nullopt;
  if (!hostPortValid(*p)) return std::nullopt;
  return p;
}

int defaultPort(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return -1;
}

// The port as a number, the scheme's default when none is given; -1 for a
// scheme without one.
int portOf(const url::Parts& p) {
  if (!p.port.empty()) return ascii::parseDigits<int>(p.port).value_or(-1);
  return defaultPort(p.scheme);
}

bool isHomeHostOrSubdomain(std::string_view host, std::string_view homeHost) {
  if (equalFold(host, homeHost)) return true;
  return host.size() > homeHost.size() + 1 && host[host.size() - homeHost.size() - 1] == '.' &&
         equalFold(host.substr(host.size() - homeHost.size()), homeHost);
}

}  // namespace

bool isHomeDocument(std::string_view address, std::string_view homeHost) {
  const std::optional<url::Parts> url = parse(address);
  return url && url->scheme == "https" && url->hasAuthority && portOf(*url) == 443 && !homeHost.empty() &&
         isHomeHostOrSubdomain(url->host, homeHost);
}

std::string originOf(std::string_view address) {
  const std::optional<url::Parts> url = parse(address);
  if (!url || url->scheme.empty()) return {};
  if (!url->hasAuthority || url->host.empty()) return url->scheme + ":";
  std::string host = lower(url->host);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string origin = url->scheme + "://" + host;
  if (!url->port.empty() && portOf(*url) != defaultPort(url->scheme)) {
    origin += ":" + std::to_string(portOf(*url));
  }
  return origin;
}

Navigation navigationAction(std::string_view address, std::string_view homeHost) {
  if (isHomeDocument(address, homeHost)) return Navigation::Allow;
  const std::optional<url::Parts> url = parse(address);
  if (!url) return Navigation::Drop;
  if ((url->scheme == "http" || url->scheme == "https") && !url->host.empty()) return Navigation::External;
  if (url->scheme == "mailto") return Navigation::External;
  return Navigation::Drop;
}

std::string homeDocumentCheck(std::string_view homeHost) {
  const std::string home = lower(homeHost);
  // The host name is letters, digits, dots and dashes: safe inside quotes.
  const std::string quoted = "\"" + home + "\"";
  return "(window===window.top&&location.protocol===\"https:\"&&location.port===\"\"&&(location.hostname===" + quoted +
         "||location.hostname.endsWith(\"." + home + "\")))";
}

NewWindow newWindowAction(std::string_view address, std::string_view homeHost) {
  // A network path ("\\\\server\\share", "//server/share") names a share
  // that the system would open, not a page.
  const std::string_view head = address.substr(0, 2);
  if (head.size() == 2 && (head[0] == '/' || head[0] == '\\') && (head[1] == '/' || head[1] == '\\'))
    return NewWindow::Drop;
  const std::optional<url::Parts> url = parse(address);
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
