// The Discord client listens on Unix sockets named discord-ipc-N in the first
// of these folders that is set and exists.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/platform.h"
#include "discord/pipe.h"

namespace zp::discord {
namespace {

std::string socketDir() {
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
    auto v = platform::getEnv(var);
    if (!v || v->empty()) continue;
    std::error_code ec;
    if (std::filesystem::is_directory(*v, ec)) return *v;
  }
  return "/tmp";
}

Error sysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}

class SocketPipe : public Pipe {
 public:
  SocketPipe(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~SocketPipe() override { ::close(fd_); }

  Error write(std::string_view data) override {
    // A blocking stream socket takes the whole buffer in one send unless a
    // signal cuts it short, or the send limit (SO_SNDTIMEO) runs out while
    // the client reads nothing; the loop only finishes a send cut short by a
    // signal, within the same limit.
    const auto deadline = std::chrono::steady_clock::now() + kWriteLimit;
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR && std::chrono::steady_clock::now() < deadline) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Error("write " + path_ + ": timed out");
        return sysError("write", path_, errno);
      }
      done += static_cast<size_t>(n);
      if (done < data.size() && std::chrono::steady_clock::now() >= deadline)
        return Error("write " + path_ + ": timed out");
    }
    return {};
  }

  Result<size_t> read(char* buf, size_t cap) override {
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, cap, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return sysError("read", path_, errno);
    }
  }

  // shutdown rather than close: the reader may still be blocked on the
  // descriptor, and a closed descriptor number could be reused under it.
  void close() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

std::string pipeName(int n) { return socketDir() + "/discord-ipc-" + std::to_string(n); }

Result<std::shared_ptr<Pipe>> openPipe(int n) {
  const std::string path = pipeName(n);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Error("dial " + path + ": socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("dial", path, errno);
  // Bounds the writes, and the connect to a client whose queue of
  // connections is full because it accepts none.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(kWriteLimit).count();
  const timeval limit{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return sysError("dial", path, err);
  }
  return std::shared_ptr<Pipe>(std::make_shared<SocketPipe>(fd, path));
}

}  // namespace zp::discord
