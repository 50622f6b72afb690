#pragma once

#include <string>

namespace zp::app {

// Opens a web address, mailto link or file with the desktop's default
// program (xdg-open on Linux), without waiting; failures are silent.
void openExternal(const std::string& target);

}  // namespace zp::app
