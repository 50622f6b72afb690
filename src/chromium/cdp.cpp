/*
 * Starts the browser with one pipe in each direction and exchanges NUL-ended JSON with it. send
 * numbers a command and keeps its reply in pending_; readLoop, on a thread of its own, finds that
 * reply by the answer's id and hands messages without one to onEvent_. Once the pipe ends, it
 * fails the replies still pending and calls onEnd_. mu_ guards this bookkeeping and the exit
 * status, writeMu_ the writing.
 */
#include "chromium/cdp.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>

#include "base/format.h"
#include "base/platform.h"

extern char** environ;

namespace zp::chromium {

namespace {

// Directories can pass the X_OK test too, hence the check for a regular file.
bool executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // the browser is gone; the reader sees the end
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

std::string findBrowser() {
  const std::string path = platform::getEnv("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  // The name is the outer loop, so chromium in a late directory wins over chromium-browser in an
  // early one.
  for (const char* name : {"chromium", "chromium-browser"}) {
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      const std::string dir = path.substr(start, end - start);
      if (!dir.empty() && executable(dir + "/" + name)) return dir + "/" + name;
      start = end + 1;
    }
  }
  return {};
}

Result<std::unique_ptr<Browser>> Browser::Launch(const std::string& exe, const std::vector<std::string>& args,
                                                 const std::string& logPath, EventSink onEvent, EndSink onEnd) {
  int in[2], out[2];  // in: we write, it reads (its 3); out: it writes (its 4), we read
  // dup2 clears close-on-exec on the copies at 3 and 4, so the originals vanish at exec and those
  // two stay.
  if (::pipe2(in, O_CLOEXEC) != 0) return Error(format("pipe: %s", std::strerror(errno)));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return Error(format("pipe: %s", std::strerror(errno)));
  }
  // A log an older run left readable by others is the user's alone now.
  (void)::chmod(logPath.c_str(), 0600);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Comes after the log is opened as 1, so that error output lands in the same file.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_adddup2(&fa, in[0], 3);
  posix_spawn_file_actions_adddup2(&fa, out[1], 4);
  posix_spawn_file_actions_addclosefrom_np(&fa, 5);

  std::vector<std::string> all{exe};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers lead into the strings of all, which must stay unchanged until the spawn
  // returns.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
  // The child's ends are closed here next: while our copy of out[1] stayed open, readLoop would
  // never see the pipe end.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return Error(format("cannot start %s: %s", exe, std::strerror(rc)));
  }
  std::unique_ptr<Browser> b(new Browser());
  b->pid_ = pid;
  b->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  b->toBrowser_ = in[1];
  b->fromBrowser_ = out[0];
  b->onEvent_ = std::move(onEvent);
  b->onEnd_ = std::move(onEnd);
  // Started last, as readLoop uses the fields set above at once; events can arrive before Launch
  // returns.
  b->reader_ = std::thread([p = b.get()] { p->readLoop(); });
  return b;
}

// The process is ended first so that the reader's read returns; fromBrowser_ is closed only after
// the join because the reader still uses it. Must not run on the reader thread, which cannot join
// itself.
Browser::~Browser() {
  kill();
  if (toBrowser_ >= 0) ::close(toBrowser_);
  if (reader_.joinable()) reader_.join();
  if (fromBrowser_ >= 0) ::close(fromBrowser_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

void Browser::send(const std::string& method, Json params, const std::string& session, Reply reply) {
  Json msg = {{"method", method}, {"params", params.is_null() ? Json::object() : std::move(params)}};
  if (!session.empty()) msg["sessionId"] = session;
  {
    MutexLock lock(mu_);
    if (ended_) {
      // Runs on the caller's thread with mu_ held, so this reply must not call send or anything
      // else that locks mu_.
      if (reply) reply(Error("the browser has closed"));
      return;
    }
    const int64_t id = nextId_++;
    msg["id"] = id;
    // Stored before the write, or a quick answer could find no entry and be dropped.
    if (reply) pending_[id] = std::move(reply);
  }
  // Invalid UTF-8 is replaced instead of throwing. A NUL inside a string is written as an escape,
  // so the only raw one is the terminator.
  std::string text = msg.dump(-1, ' ', false, Json::error_handler_t::replace);
  text.push_back('\0');
  // mu_ is free by now: a full pipe can block this write, and readLoop needs mu_ to go on handling
  // answers.
  MutexLock lock(writeMu_);
  writeAll(toBrowser_, text.data(), text.size());
}

Result<Json> Browser::call(const std::string& method, Json params, const std::string& session, int seconds) {
  // Shared with the reply, which stays in pending_ after a timeout and may still set the value
  // later. Calling this on the reader thread would block the one thread that delivers the answer.
  auto done = std::make_shared<std::promise<Result<Json>>>();
  auto fut = done->get_future();
  send(method, std::move(params), session, [done](Result<Json> r) { done->set_value(std::move(r)); });
  if (fut.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready)
    return Error(format("%s: no answer from the browser", method));
  return fut.get();
}

void Browser::readLoop() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fromBrowser_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    // A read can end inside a message: after {"id":1}, a NUL and {"i, the first is handled and the
    // last three characters wait in buf for the next read.
    for (size_t nul; (nul = buf.find('\0', start)) != std::string::npos; start = nul + 1) {
      Json msg = Json::parse(buf.begin() + static_cast<std::ptrdiff_t>(start),
                             buf.begin() + static_cast<std::ptrdiff_t>(nul), nullptr, false);
      if (msg.is_discarded() || !msg.is_object()) continue;
      if (msg.contains("id") && msg["id"].is_number_integer()) {
        Reply reply;
        {
          MutexLock lock(mu_);
          auto it = pending_.find(msg["id"].get<int64_t>());
          if (it == pending_.end()) continue;
          // Moved out so that it runs without mu_ and may itself call send.
          reply = std::move(it->second);
          pending_.erase(it);
        }
        if (msg.contains("error")) {
          const Json& e = msg["error"];
          reply(Error(e.is_object() && e.contains("message") && e["message"].is_string()
                          ? e["message"].get<std::string>()
                          : e.dump()));
        } else {
          reply(msg.contains("result") ? msg["result"] : Json::object());
        }
      } else if (msg.contains("method")) {
        if (onEvent_) onEvent_(msg);
      }
    }
    buf.erase(0, start);
  }
  std::map<int64_t, Reply> orphans;
  {
    // Both changes share one lock, so a command with a reply is either among the orphans or
    // refused by send; none waits forever.
    MutexLock lock(mu_);
    ended_ = true;
    orphans.swap(pending_);
  }
  for (auto& [id, reply] : orphans) reply(Error("the browser has closed"));
  if (onEnd_) onEnd_();
}

void Browser::reap(bool block) {
  // waitpid runs under mu_ so that kill cannot signal a process id that has just been reaped and
  // may be reused.
  MutexLock lock(mu_);
  if (reaped_ || pid_ < 0) return;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = status;
  }
}

// Reaps before looking at the time, so a limit of 0 still checks once. An early wake from poll
// only leads to another round with the time left.
bool Browser::waitExit(int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    reap(false);
    {
      MutexLock lock(mu_);
      if (reaped_) return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pidfd_ >= 0) {
      // Readable once the process has ended.
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      // No process descriptor (old kernel): check again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

std::string Browser::exitText() {
  reap(false);
  MutexLock lock(mu_);
  if (!reaped_) return "still running";
  if (WIFEXITED(status_)) return format("exit code %d", WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) return format("signal %d", WTERMSIG(status_));
  return "ended";
}

void Browser::kill() {
  reap(false);
  {
    MutexLock lock(mu_);
    if (reaped_ || pid_ < 0) return;
    ::kill(pid_, SIGTERM);
  }
  if (!waitExit(5)) {
    {
      MutexLock lock(mu_);
      if (!reaped_) ::kill(pid_, SIGKILL);
    }
    // Waits without a limit, which is acceptable only because SIGKILL has been sent; it collects
    // the status and leaves no zombie.
    reap(true);
  }
}

}  // namespace zp::chromium
