/*
 * Uses an flock on one file to decide which process runs, and a Unix socket beside it to pass a
 * one-line request, "raise\n", answered by "ok\n". acquire() comes first: it takes the lock or,
 * failing that, acts as the client of the process that has it. listen() then serves the socket on
 * its own thread, and only while lockFd_ is held. The lock lasts until destruction, after the
 * listener has ended.
 */
#include "app/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "base/log.h"

namespace zp::app {

namespace {

constexpr const char* kLock = "zephlora.lock";
constexpr const char* kSocket = "zephlora.sock";

bool socketAddress(const std::string& path, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  // Strictly shorter than the array, so the zeroed last byte still ends the path: with 108 bytes,
  // 107 characters fit.
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.data(), path.size());
  return true;
}

// Asks the running instance to raise its window; true when it confirmed.
bool handOver(const std::string& path) {
  sockaddr_un a;
  if (!socketAddress(path, a)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::write(fd, "raise\n", 6) == 6) {
    pollfd p{fd, POLLIN, 0};
    char buf[8] = {};
    ok = ::poll(&p, 1, 3000) == 1 && ::read(fd, buf, sizeof buf) >= 3 && std::memcmp(buf, "ok\n", 3) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

SingleInstance::SingleInstance(std::string dataDir) : dir_(std::move(dataDir)) {}

SingleInstance::~SingleInstance() {
  stopListening();
  if (lockFd_ >= 0) ::close(lockFd_);
}

void SingleInstance::stopListening() {
  if (listenFd_ < 0) return;
  ::shutdown(listenFd_, SHUT_RDWR);  // ends the listener's accept
  // Assigning an empty jthread requests stop and joins, so the descriptor is closed only once the
  // thread no longer uses it.
  listener_ = {};
  ::close(listenFd_);
  listenFd_ = -1;
  ::unlink((dir_ + "/" + kSocket).c_str());
}

bool SingleInstance::acquire() {
  lockFd_ = ::open((dir_ + "/" + kLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // No lock file (an unwritable folder): run as the only instance.
  if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) return true;
  // The holder takes the lock before it listens, so an early connect can fail while it is still
  // starting; hence the retries.
  for (int i = 0; i < 30; ++i) {
    if (handOver(dir_ + "/" + kSocket)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  log::print("another instance holds the lock but has no window; starting anyway");
  ::close(lockFd_);
  // With -1 here, listen() returns early and leaves the holder's socket file alone.
  lockFd_ = -1;
  return true;
}

void SingleInstance::listen(std::function<void()> raise) {
  if (lockFd_ < 0) return;  // not the lock's holder: the socket is the other's
  const std::string path = dir_ + "/" + kSocket;
  sockaddr_un a;
  if (!socketAddress(path, a)) {
    log::printf("single instance: socket path too long: %s", path);
    return;
  }
  ::unlink(path.c_str());  // left by an instance that did not end cleanly; we hold the lock
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // bind creates the socket file under the umask, so 077 keeps other users out; the mask is
  // process-wide and is put back at once.
  const mode_t old = ::umask(077);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::umask(old);
  if (!bound || ::listen(fd, 8) != 0) {
    log::printf("single instance: cannot listen on %s: %s", path, std::strerror(errno));
    ::close(fd);
    return;
  }
  listenFd_ = fd;
  listener_ = std::jthread([fd, raise = std::move(raise)](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      pollfd p{c, POLLIN, 0};
      char buf[16] = {};
      // A client that connects but sends nothing holds up the next one for two seconds at most.
      if (::poll(&p, 1, 2000) == 1 && ::read(c, buf, sizeof buf - 1) >= 6 && std::strncmp(buf, "raise\n", 6) == 0) {
        raise();
        (void)::write(c, "ok\n", 3);
      }
      ::close(c);
    }
  });
}

}  // namespace zp::app
