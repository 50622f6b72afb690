// File calls inside the cache that must reach where the platform's plain
// path calls stop short (Windows paths beyond MAX_PATH, read-only files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zp::p2p {

// Removes the file or folder at path with all its contents; a path that does
// not exist is no error. Errors are ignored: what cannot be removed stays.
void removeTree(const std::string& path);

// Reads exactly size bytes at offset; false when the file is missing or
// shorter. The file stays open to libtorrent's writes and to its removal
// meanwhile.
bool readAt(const std::string& path, std::int64_t offset, char* out, std::size_t size);

}  // namespace zp::p2p
