/*
 * Makes and finds test files through toPath and the standard file library; error codes keep the
 * filesystem calls from throwing.
 */
#include <filesystem>
#include <fstream>

#include "base/paths.h"
#include "p2p/deep.h"

namespace zp::p2p::test {

bool writeDeep(const std::string& path, const std::string& data) {
  std::error_code ec;
  // If this fails, the stream cannot open and the function returns false.
  std::filesystem::create_directories(toPath(path).parent_path(), ec);
  std::ofstream out(toPath(path), std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

bool existsDeep(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(toPath(path), ec);
}

}  // namespace zp::p2p::test
