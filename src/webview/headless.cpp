/*
 * Stands in for a window's message loop. A reader thread turns each input line into a queued task,
 * the thread in Run takes the tasks off one by one, and scripts go out as whole JSON lines under a
 * lock of their own.
 */
#include "webview/headless.h"

#include <string>
#include <thread>

#include "base/json.h"

namespace zp::webview {

void HeadlessHost::emit(const char* key, const std::string& script) {
  std::string line = "{";
  json::appendQuoted(line, key);
  line += ':';
  json::appendQuoted(line, script);
  line += "}\n";
  MutexLock lock(outMu_);
  out_ << line << std::flush;
}

void HeadlessHost::Dispatch(std::function<void()> task) {
  {
    MutexLock lock(m);
    dispatchq_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void HeadlessHost::Run(std::istream& in) {
  std::thread reader([this, &in] {
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      Dispatch([this, line] { rpc_.msgcb(line); });
    }
    {
      MutexLock lock(m);
      inputEnded_ = true;
    }
    cv_.notify_one();
  });
  for (;;) {
    std::function<void()> task;
    {
      UniqueLock lock(m);
      cv_.wait(lock.native(), [&]() REQUIRES(m) { return !dispatchq_.empty() || inputEnded_; });
      if (dispatchq_.empty()) break;  // input ended and every reply has run
      task = std::move(dispatchq_.front());
      dispatchq_.pop_front();
    }
    // Run with m released, because a message task takes it again: msgcb locks it in callbinding
    // and in Dispatch.
    task();
  }
  reader.join();
}

}  // namespace zp::webview
