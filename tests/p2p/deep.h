// Files deeper than Windows' MAX_PATH (260 characters), made and looked for
// with the platform's long-path form, whatever the code under test does.
#pragma once

#include <string>

namespace zp::p2p::test {

// Writes the file, making its missing folders.
bool writeDeep(const std::string& path, const std::string& data);
bool existsDeep(const std::string& path);

}  // namespace zp::p2p::test
