// A host without a window: scripts it installs or evaluates are written as
// JSON lines, {"init": script} or {"eval": script}; each input line is one web
// message, delivered to the binding RPC on the loop thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <istream>
#include <ostream>

#include "base/mutex.h"
#include "webview/host.h"
#include "webview/rpc.h"

namespace zp::webview {

class HeadlessHost : public HostOps {
 public:
  explicit HeadlessHost(std::ostream& out) : out_(out), rpc_(*this, m) {}

  void Init(const std::string& script) override { emit("init", script); }
  void Eval(const std::string& script) override { emit("eval", script); }
  void Dispatch(std::function<void()> task) override;

  Rpc& rpc() { return rpc_; }

  // The loop: runs queued tasks and delivers each line of `in` as a web
  // message, in arrival order. Returns at the end of input once no task is left.
  void Run(std::istream& in);

 private:
  void emit(const char* key, const std::string& script);

  Mutex m;  // guards the bindings and dispatchq
  std::ostream& out_ GUARDED_BY(outMu_);
  Mutex outMu_;
  Rpc rpc_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> dispatchq_ GUARDED_BY(m);
  bool inputEnded_ GUARDED_BY(m) = false;
};

}  // namespace zp::webview
