// Removing a folder with everything in it, also where the platform's plain
// path calls stop short (Windows paths beyond MAX_PATH, read-only files).
#pragma once

#include <string>

namespace zp::p2p {

// Removes the file or folder at path with all its contents; a path that does
// not exist is no error. Errors are ignored: what cannot be removed stays.
void removeTree(const std::string& path);

}  // namespace zp::p2p
