#include <filesystem>
#include <system_error>

#include "base/paths.h"
#include "p2p/tree.h"

namespace zp::p2p {

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(toPath(path), ec);
}

}  // namespace zp::p2p
