#pragma once

#include <functional>
#include <string>

namespace zp::webview {

// What the binding RPC needs of a host: a real browser window or the headless
// host. Message delivery is the host calling Rpc::msgcb on its UI thread.
class HostOps {
 public:
  virtual ~HostOps() = default;
  // Runs the script at the start of every document created from now on.
  virtual void Init(const std::string& script) = 0;
  // Runs the script in the current document; the outcome is ignored.
  virtual void Eval(const std::string& script) = 0;
  // Runs the script only in the document the host named when it passed a
  // call on (Caller::document), and nowhere once that document has gone; a
  // host that names none runs it in the current document.
  virtual void EvalIn(const std::string& document, const std::string& script) {
    (void)document;
    Eval(script);
  }
  // Queues a task for the UI thread; callable from any thread.
  virtual void Dispatch(std::function<void()> task) = 0;
};

}  // namespace zp::webview
