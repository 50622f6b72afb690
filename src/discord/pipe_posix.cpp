// The Discord client listens on Unix sockets named discord-ipc-N in the first
// of these folders that is set and exists.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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
    // signal cuts it short; the loop only finishes such a send.
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return sysError("write", path_, errno);
      }
      done += static_cast<size_t>(n);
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
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return sysError("dial", path, err);
  }
  return std::shared_ptr<Pipe>(std::make_shared<SocketPipe>(fd, path));
}

}  // namespace zp::discord
