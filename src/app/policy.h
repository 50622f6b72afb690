// Browser policy that needs no window: what a request for a new window does.
#pragma once

#include <string_view>

namespace zp::app {

enum class NewWindow {
  Drop,          // the address does not parse: handled, nothing opens
  InPlace,       // the home host: navigate the main window to it
  External,      // another site or mailto: the user's default browser / mail program
  BrowserDefault // any other scheme or none: not handled, the browser decides
};

NewWindow newWindowAction(std::string_view address, std::string_view homeHost);

}  // namespace zp::app
