// What the tests may see of the loader's process-wide state.
#pragma once

#include <string>

namespace zp::pe {
class MemoryModule;
}

namespace zp::webviewloader::detail {

// Whether the one-time in-memory attempt has run (successfully or not).
bool memoryAttempted();
// The module mapped from LoaderImage, or null.
const pe::MemoryModule* memoryModule();
// Whether the second copy in the temporary folder was tried, and its path.
bool secondCopyAttempted();
std::string secondCopyPath();

}  // namespace zp::webviewloader::detail
