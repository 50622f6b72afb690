#pragma once

#include <string>

#include "desktop/bridge.h"

namespace zp::app {

// The native powers behind the page bridge, as this build provides them.
desktop::Services services(const std::string& dataDir);

}  // namespace zp::app
