/*
 * Backs the fake with Unix stream sockets in a temporary folder. The host's constructor makes the
 * folder and points XDG_RUNTIME_DIR at it, so a host must exist before a client looks for its
 * sockets. listen binds and listens there, and each accepted descriptor becomes a connection that
 * owns it. send, recv and accept4 run after waitFor, which polls with a time limit. The host's
 * destructor restores the variable and removes the folder.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/platform.h"
#include "fake_discord.h"

namespace zp::test {
namespace {

// Reads errno, so it must run before another call can change it.
Error sysError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// Waits for the descriptor to be ready; an error on timeout.
Error waitFor(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    // A hang-up or socket error also makes poll return above zero; the send or recv that follows
    // then reports it.
    if (rc > 0) return {};
    if (rc == 0) return Error("timed out");
    if (errno != EINTR) return sysError("poll");
  }
}

class SocketConn : public FakeConn {
 public:
  explicit SocketConn(int fd) : fd_(fd) {}
  ~SocketConn() override { close(); }

  Error send(std::string_view bytes, std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t done = 0;
    while (done < bytes.size()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return Error("timed out");
      if (Error e = waitFor(fd_, POLLOUT, left)) return e;
      // MSG_DONTWAIT takes what fits now instead of blocking past the deadline, and MSG_NOSIGNAL
      // turns a vanished client into EPIPE rather than a signal that ends the test process.
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return sysError("send");
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }

  void close() override {
    if (fd_ >= 0) ::close(fd_);
    // -1 marks it closed, so the destructor after an explicit close does not close a reused
    // descriptor.
    fd_ = -1;
  }

 protected:
  Result<size_t> readSome(char* buf, size_t cap, std::chrono::milliseconds timeout) override {
    if (Error e = waitFor(fd_, POLLIN, timeout)) return e;
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, cap, 0);
      if (n >= 0) return static_cast<size_t>(n);
      // A client that closes with unread bytes in its socket shows up as a reset; that is an end,
      // too.
      if (errno == ECONNRESET) return size_t{0};
      if (errno != EINTR) return sysError("recv");
    }
  }

 private:
  int fd_;
};

class SocketListener : public FakeDiscord {
 public:
  SocketListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~SocketListener() override {
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  Result<std::unique_ptr<FakeConn>> accept(std::chrono::milliseconds timeout) override {
    if (Error e = waitFor(fd_, POLLIN, timeout)) return e;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return sysError("accept");
    return std::unique_ptr<FakeConn>(new SocketConn(c));
  }

 private:
  int fd_;
  std::string path_;
};

Result<int> boundSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating null must fit as well, so a path as long as sun_path is refused.
  if (path.size() >= sizeof addr.sun_path) return Error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("socket");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Built before close, which may change errno.
    Error e = sysError("bind " + path);
    ::close(fd);
    return e;
  }
  return fd;
}

}  // namespace

struct FakeDiscordHost::Impl {
  std::string dir;
  std::optional<std::string> savedXdg;
  std::vector<std::string> stale;
};

FakeDiscordHost::FakeDiscordHost() : impl_(std::make_unique<Impl>()) {
  std::string tmpl = "/tmp/zp-discord-XXXXXX";
  // mkdtemp writes the chosen name into tmpl; on failure dir stays empty and listen refuses.
  if (::mkdtemp(tmpl.data())) impl_->dir = tmpl;
  impl_->savedXdg = platform::getEnv("XDG_RUNTIME_DIR");
  platform::setEnv("XDG_RUNTIME_DIR", impl_->dir);
}

FakeDiscordHost::~FakeDiscordHost() {
  if (impl_->savedXdg) platform::setEnv("XDG_RUNTIME_DIR", *impl_->savedXdg);
  else platform::unsetEnv("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (!impl_->dir.empty()) std::filesystem::remove_all(impl_->dir, ec);
}

Result<std::unique_ptr<FakeDiscord>> FakeDiscordHost::listen(int n) {
  if (impl_->dir.empty()) return Error("no folder for the fake's sockets");
  const std::string path = impl_->dir + "/discord-ipc-" + std::to_string(n);
  auto fd = boundSocket(path);
  if (!fd.ok()) return fd.error();
  // The backlog lets clients connect and write before accept is called, which the tests rely on:
  // they send first and accept afterwards.
  if (::listen(fd.value(), 16) != 0) {
    Error e = sysError("listen");
    ::close(fd.value());
    return e;
  }
  return std::unique_ptr<FakeDiscord>(new SocketListener(fd.value(), path));
}

Error FakeDiscordHost::block(int n) {
  // Bound and closed without listening: the file stays and connecting is refused.
  auto fd = boundSocket(impl_->dir + "/discord-ipc-" + std::to_string(n));
  if (!fd.ok()) return fd.error();
  ::close(fd.value());
  return {};
}

std::string FakeDiscordHost::dir() const { return impl_->dir; }

bool FakeDiscordHost::exists(int n) const {
  std::error_code ec;
  // symlink_status looks at the entry itself, so the file block leaves behind counts.
  return std::filesystem::exists(std::filesystem::symlink_status(impl_->dir + "/discord-ipc-" + std::to_string(n), ec));
}

}  // namespace zp::test
