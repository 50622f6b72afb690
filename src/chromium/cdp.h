// The DevTools protocol over Chromium's pipe: the browser is started by us
// with --remote-debugging-pipe, reads commands on its descriptor 3 and writes
// answers and events on its descriptor 4, one JSON text per message, each
// ended by a NUL byte. Nothing else on the machine can reach this channel.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"

namespace zp::chromium {

using json::Json;

// The browser process and the pipe to it.
class Browser {
 public:
  // Reply of a command: the "result" object, or the protocol's error message.
  using Reply = std::function<void(Result<Json>)>;
  // Every event ("method", "params", "sessionId"), on the reader thread.
  using EventSink = std::function<void(const Json& event)>;
  // The pipe ended (the browser exited or closed it), on the reader thread.
  using EndSink = std::function<void()>;

  // Starts exe with args (argv[0] excluded); its output goes to logPath.
  static Result<std::unique_ptr<Browser>> Launch(const std::string& exe, const std::vector<std::string>& args,
                                                 const std::string& logPath, EventSink onEvent, EndSink onEnd);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Sends a command; reply (optional) runs on the reader thread. An empty
  // session addresses the browser itself.
  void send(const std::string& method, Json params, const std::string& session = "", Reply reply = nullptr);
  // Sends a command and waits for its answer (at most `seconds`).
  Result<Json> call(const std::string& method, Json params, const std::string& session = "", int seconds = 30);

  // Waits for the process to end, up to the limit; true when it ended.
  bool waitExit(int seconds);
  // The exit status as text ("exit code N" / "signal N"), once ended.
  std::string exitText();
  pid_t pid() const { return pid_; }
  // Kills the process (by its id) when it is still running.
  void kill();

 private:
  Browser() = default;
  void readLoop();
  void reap(bool block);

  pid_t pid_ = -1;
  int pidfd_ = -1;        // becomes readable when the process ends
  int toBrowser_ = -1;    // its descriptor 3
  int fromBrowser_ = -1;  // its descriptor 4
  EventSink onEvent_;
  EndSink onEnd_;
  std::thread reader_;

  Mutex writeMu_;  // one message at a time on toBrowser_
  Mutex mu_;
  std::condition_variable cv_;
  int64_t nextId_ GUARDED_BY(mu_) = 1;
  std::map<int64_t, Reply> pending_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;  // pipe closed
  bool reaped_ GUARDED_BY(mu_) = false;
  int status_ GUARDED_BY(mu_) = 0;
};

// The executable to start: `chromium` or `chromium-browser` found on PATH.
// Empty when neither is there.
std::string findBrowser();

}  // namespace zp::chromium
