// Files for serving, on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/http.h"

namespace zp::net {

namespace {

// Reads a file through one POSIX descriptor, which the object owns from construction and closes
// when destroyed. File::open obtains the descriptor, turns directories away and wraps it; openFile
// passes the same object on as a plain ReadSeeker. A seek decides where the next read starts,
// while info queries the descriptor and leaves that position alone.
class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override { ::close(fd_); }

  Error seek(int64_t offset) override {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return fail("seek");
    return {};
  }

  Result<size_t> read(char* buf, size_t n) override {
    // A signal can interrupt read before any byte arrives; only then is the call repeated. A short
    // count, or 0 at the end, goes to the caller as it is.
    for (;;) {
      const ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return fail("read");
    }
  }

  Result<Info> info() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail("stat");
    Info i;
    i.size = static_cast<int64_t>(st.st_size);
    i.modTime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return i;
  }

 private:
  Error fail(const char* op) const { return Error(std::string(op) + " " + path_ + ": " + std::strerror(errno)); }

  int fd_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<File>> File::open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  // Opening a directory with O_RDONLY succeeds and only reading it would fail, so it is refused
  // here.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Error("open " + path + ": is a directory");
  }
  return std::unique_ptr<File>(std::make_unique<PosixFile>(fd, path));
}

Result<std::unique_ptr<ReadSeeker>> openFile(const std::string& path) {
  auto f = File::open(path);
  if (!f.ok()) return f.error();
  return std::unique_ptr<ReadSeeker>(std::move(f.value()));
}

}  // namespace zp::net
