// Browser policy that needs no window: what a request for a new window does,
// where the main window may go, and which documents are the home site's.
#pragma once

#include <string>
#include <string_view>

namespace zp::app {

enum class NewWindow {
  Drop,           // does not parse, a network path or a scheme the system would run: handled, nothing opens
  InPlace,        // the home host: navigate the main window to it
  External,       // another site or mailto: the user's default browser / mail program
  BrowserDefault  // about:, blob:, data:, javascript: or a relative address: not handled, the browser decides
};

NewWindow newWindowAction(std::string_view address, std::string_view homeHost);

// A document of the home site: https on its default port, the home host or a
// subdomain of it (any letter case).
bool isHomeDocument(std::string_view address, std::string_view homeHost);

// "scheme://host[:port]" of an address (the port only when it is not the
// scheme's default), "scheme:" for one without a host, empty when it does not
// parse. For the log.
std::string originOf(std::string_view address);

// Where the main window may go.
enum class Navigation {
  Allow,     // the home site over https
  External,  // another site, the home host over http, or mailto: cancelled, to the default browser
  Drop       // any other scheme, or an address that does not parse: cancelled, nothing opens
};
Navigation navigationAction(std::string_view address, std::string_view homeHost);

// A script expression that is true exactly in a top-level document for which
// isHomeDocument holds (homeHost holds letters, digits, dots and dashes).
std::string homeDocumentCheck(std::string_view homeHost);

}  // namespace zp::app
