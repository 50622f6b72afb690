/*
 * Turns n bytes from the platform's random source into hex text, or returns its error.
 */
#include "base/random.h"

#include <vector>

#include "base/ascii.h"
#include "base/platform.h"

namespace zp {

Result<std::string> randomHex(size_t n) {
  std::vector<unsigned char> bytes(n);
  if (Error err = platform::randomBytes(bytes.data(), n)) return err;
  return ascii::hex(bytes);
}

}  // namespace zp
