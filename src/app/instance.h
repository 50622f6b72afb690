// One instance per user on Linux: a lock on a file in the data folder, and a
// Unix socket beside it over which a second start asks the running instance
// to raise its window, then ends.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace zp::app {

class SingleInstance {
 public:
  explicit SingleInstance(std::string dataDir);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when this process is to run: it holds the lock, or the holder did
  // not answer within about three seconds (logged). False when the running
  // instance took the hand-over and this process must end.
  bool acquire();
  // Answers hand-overs from now on, calling raise for each (on the
  // listener's thread). Only the lock's holder listens.
  void listen(std::function<void()> raise);
  // Stops answering (before the window the answers raise goes away).
  void stopListening();

 private:
  std::string dir_;
  int lockFd_ = -1;
  int listenFd_ = -1;
  std::jthread listener_;
};

}  // namespace zp::app
