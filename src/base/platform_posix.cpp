/*
 * Implements the platform services with POSIX calls, and with getrandom for random bytes. Failed
 * calls are generally reported as an Error holding strerror's text. makePrivateDir checks a
 * folder's type, owner and mode before accepting it, while lastResortDir makes a fresh one under a
 * unique name. AppendFile::open hands out a PosixAppendFile, which owns the descriptor and closes
 * it when destroyed.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/platform.h"

namespace zp::platform {

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void setEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void unsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

Error makePrivateDir(const std::string& path) {
  const std::filesystem::path p(path);
  std::error_code ec;
  // ec is not checked: if a parent could not be made, the mkdir below fails and reports it.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  // EEXIST is no failure here; whatever holds the name is examined by the checks that follow.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Error("mkdir " + path + ": " + std::strerror(errno));
  struct stat st {};
  // lstat looks at a link itself rather than its target, so a link fails the S_ISDIR test.
  if (::lstat(path.c_str(), &st) != 0) return Error("stat " + path + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Error(path + " is not a folder");
  if (st.st_uid != ::geteuid()) return Error(path + " belongs to another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return Error(path + " may be written by others");
  // Only read or execute bits can remain for others here: 0755 becomes 0700, and 0700 needs no
  // call.
  if ((st.st_mode & 077) && ::chmod(path.c_str(), 0700) != 0)
    return Error("chmod " + path + ": " + std::strerror(errno));
  return {};
}

std::string lastResortDir(const std::string& base, const std::string& prefix) {
  std::string name = base + "/" + prefix + "-XXXXXX";
  // mkdtemp overwrites the six X characters in place, so it needs a writable, null-terminated
  // copy.
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  // mkdtemp makes it 0700, under a name nobody could have taken before.
  if (::mkdtemp(buf.data()) != nullptr) return std::string(buf.data());
  return base + "/" + prefix;
}

Result<std::string> userCacheDir() {
  if (auto x = getEnv("XDG_CACHE_HOME"); x && !x->empty()) return *x;
  if (auto h = getEnv("HOME"); h && !h->empty()) return *h + "/.cache";
  return Error("neither $XDG_CACHE_HOME nor $HOME are defined");
}

std::string tempDir() {
  if (auto t = getEnv("TMPDIR"); t && !t->empty()) return *t;
  return "/tmp";
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

Error randomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // getrandom may return fewer bytes than asked for, so p and n move on by what came; an
    // interrupted call is simply repeated.
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("getrandom: ") + std::strerror(errno));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

int processId() { return static_cast<int>(::getpid()); }

void binaryStdio() {}

namespace {

class PosixAppendFile final : public AppendFile {
 public:
  explicit PosixAppendFile(int fd) : fd_(fd) {}
  ~PosixAppendFile() override { ::close(fd_); }

  Error write(std::string_view data) override {
    // O_APPEND makes each write land whole at the end; a regular file takes it in one go.
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error(std::string("write: ") + std::strerror(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  intptr_t native() const override { return fd_; }

 private:
  const int fd_;
};

}  // namespace

Result<std::unique_ptr<AppendFile>> AppendFile::open(const std::string& path) {
  // The mode counts only when O_CREAT makes the file, so an existing one needs the fchmod below;
  // O_CLOEXEC closes the descriptor on exec.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  // One an older run left readable by others is the user's alone from now on.
  (void)::fchmod(fd, 0600);
  return std::unique_ptr<AppendFile>(std::make_unique<PosixAppendFile>(fd));
}

}  // namespace zp::platform
