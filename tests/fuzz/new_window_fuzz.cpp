// What a request for a new window does with an address from the page: the
// main window may only navigate in place to the home host as any reader of
// the address would see it.
#include <algorithm>
#include <cctype>
#include <string>

#include "app/policy.h"
#include "fuzz.h"

using zp::app::NewWindow;
using zp::fuzz::hex;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zp::fuzz::Input in(data, size);
  static const std::string kHosts[] = {"zephlora.app", "example.com", "127.0.0.1", "a.b"};
  const std::string home = kHosts[in.byte() % 4];
  const std::string address(in.rest());
  const NewWindow got = zp::app::newWindowAction(address, home);

  // Letter case never matters to the decision: schemes and hosts compare
  // without it and escapes take hex digits in either case.
  ZP_FUZZ_CHECK(zp::app::newWindowAction(upper(address), home) == got, hex(address), home);
  ZP_FUZZ_CHECK(zp::app::newWindowAction(lower(address), home) == got, hex(address), home);

  const std::string l = lower(address);
  if (got == NewWindow::InPlace) {
    // Read plainly: http or https, "//", an authority that ends at the first
    // "/", "?" or "#", whose host after any user information and before any
    // port is the home host.
    const size_t colon = l.find(':');
    const std::string scheme = l.substr(0, colon);
    ZP_FUZZ_CHECK(scheme == "http" || scheme == "https", hex(address));
    ZP_FUZZ_CHECK(l.compare(colon + 1, 2, "//") == 0, hex(address));
    const std::string rest = l.substr(colon + 3);
    std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    // Nothing a browser strips or reads another way: no whitespace or
    // controls anywhere, no backslash or bracket in the authority.
    ZP_FUZZ_CHECK(std::none_of(address.begin(), address.end(),
                               [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
                  hex(address));
    ZP_FUZZ_CHECK(authority.find_first_of("\\[] ") == std::string::npos, hex(address));
    // Escapes may stand in the user information, never in the host.
    if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    ZP_FUZZ_CHECK(authority.find('%') == std::string::npos, hex(address));
    const size_t portAt = authority.find(':');
    const std::string host = authority.substr(0, portAt);
    ZP_FUZZ_CHECK(host == home, hex(address), home);
    if (portAt != std::string::npos) {
      const std::string port = authority.substr(portAt + 1);
      ZP_FUZZ_CHECK(port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos, hex(address));
    }
  }
  if (got == NewWindow::External) {
    // Only web and mail addresses go to the shell.
    ZP_FUZZ_CHECK(l.starts_with("http://") || l.starts_with("https://") || l.starts_with("mailto:"), hex(address));
  }
  if (got == NewWindow::BrowserDefault) {
    // The browser keeps only what it shows itself: no network path, and no
    // scheme it would pass on to the system.
    const size_t colon = l.find(':');
    const size_t delim = l.find_first_of("/?#");
    const bool schemed = colon != std::string::npos && (delim == std::string::npos || colon < delim);
    ZP_FUZZ_CHECK(!schemed || l.starts_with("about:") || l.starts_with("blob:") || l.starts_with("data:") ||
                      l.starts_with("javascript:"),
                  hex(address));
    ZP_FUZZ_CHECK(!(l.size() >= 2 && (l[0] == '/' || l[0] == '\\') && (l[1] == '/' || l[1] == '\\')), hex(address));
  }
  return 0;
}
