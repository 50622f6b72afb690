#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace zp {

// n bytes from the system's cryptographic random source as 2n lower-case hex
// digits, high nibble first.
Result<std::string> randomHex(size_t n);

}  // namespace zp
