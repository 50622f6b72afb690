#pragma once

#include <string>

#include "desktop/bridge.h"

namespace zp::app {

// The native powers behind the page bridge, as this build provides them.
desktop::Services services(const std::string& dataDir);

// Plugs Discord presence with this application id into the services; presence
// is off when it is empty.
void usePresence(desktop::Services& s, const std::string& appID);

}  // namespace zp::app
