// Browser policy that needs no window: what a request for a new window does.
#pragma once

#include <string_view>

namespace zp::app {

enum class NewWindow {
  Drop,           // does not parse, a network path or a scheme the system would run: handled, nothing opens
  InPlace,        // the home host: navigate the main window to it
  External,       // another site or mailto: the user's default browser / mail program
  BrowserDefault  // about:, blob:, data:, javascript: or a relative address: not handled, the browser decides
};

NewWindow newWindowAction(std::string_view address, std::string_view homeHost);

}  // namespace zp::app
