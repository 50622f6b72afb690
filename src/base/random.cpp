#include "base/random.h"

#include <vector>

#include "base/platform.h"

namespace zp {

Result<std::string> randomHex(size_t n) {
  std::vector<unsigned char> bytes(n);
  if (Error err = platform::randomBytes(bytes.data(), n)) return err;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace zp
