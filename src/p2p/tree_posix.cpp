/*
 * Deletes whole trees and reads exact byte ranges with plain POSIX and std::filesystem calls,
 * keeping no state between calls.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/paths.h"
#include "p2p/tree.h"

namespace zp::p2p {

void removeTree(const std::string& path) {
  std::error_code ec;
  // Passing ec keeps filesystem errors from being thrown.
  std::filesystem::remove_all(toPath(path), ec);
}

bool readAt(const std::string& path, std::int64_t offset, char* out, std::size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t got = 0;
  while (got < size) {
    // pread may return less than asked: after 100 of 300 bytes, the next pass asks for 200 at
    // offset + 100.
    const ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == size;
}

}  // namespace zp::p2p
