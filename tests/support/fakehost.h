// A host that records what the binding RPC asks of it. Queued tasks run only
// when a test runs them, which shows that replies go through Dispatch.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "webview/host.h"

namespace zp::test {

class FakeHost : public webview::HostOps {
 public:
  void Init(const std::string& script) override { inits.push_back(script); }
  void Eval(const std::string& script) override { evals.push_back(script); }
  void Dispatch(std::function<void()> task) override { queue.push_back(std::move(task)); }
  void EvalIn(const std::string& document, const std::string& script) override {
    if (document.empty()) return Eval(script);
    evalsIn.emplace_back(document, script);
  }

  void runQueued() {
    auto tasks = std::move(queue);
    queue.clear();
    for (auto& t : tasks) t();
  }

  std::vector<std::string> inits, evals;
  std::vector<std::pair<std::string, std::string>> evalsIn;  // document, script
  std::vector<std::function<void()>> queue;
};

inline std::string resolved(const std::string& id, const std::string& json) {
  return "window._rpc[" + id + "].resolve(" + json + "); window._rpc[" + id + "] = undefined";
}
inline std::string rejected(const std::string& id, const std::string& quoted) {
  return "window._rpc[" + id + "].reject(" + quoted + "); window._rpc[" + id + "] = undefined";
}

}  // namespace zp::test
