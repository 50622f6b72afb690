// The Linux host: a Chromium window (or headless Chromium) driven over the
// DevTools pipe. It gives the binding RPC what a host gives it: document-start
// scripts, evaluation, dispatch onto its loop thread and the page's messages.
//
// Only the top-level document of the home origin gets the page's powers: the
// document-start scripts run there alone, and a binding call from any other
// frame or origin is dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "chromium/cdp.h"
#include "webview/host.h"
#include "webview/rpc.h"

namespace zp::chromium {

struct Options {
  std::string exe;         // the browser executable
  std::string profileDir;  // the browser's user data folder
  std::string logPath;     // where the browser's own output goes
  bool headless = false;   // no window (tests, scripting); else an app window
  std::string homeHost;
  std::vector<std::string> extraArgs;
  // A page asked, with a user's gesture, for a new window with this address
  // (empty when it gave none); true when that is handled, and the browser's
  // own window closes. A window asked for without a gesture (or a second
  // one for the same gesture) never gets here: it is closed and logged.
  std::function<bool(const std::string&)> onNewWindow;
  // Development only: documents of the home origin are served from this
  // folder through the browser's request interception.
  std::string siteDir;
  // Each console message and uncaught exception of the home page, as text.
  std::function<void(const std::string&)> onConsole;
  // A key pressed in the window's page (any origin), as a Windows virtual
  // key (only F11 is reported); true when it is the shell's, and neither the
  // page nor the browser sees it.
  std::function<bool(uint32_t)> onKey;
  // The window's page now shows an element in full-screen, or no longer does.
  std::function<void(bool)> onFullscreen;
  // The window itself entered or left full-screen, whoever asked for it.
  std::function<void(bool)> onWindowFullscreen;
};

// The arguments the browser is started with (before Options::extraArgs).
std::vector<std::string> browserArgs(const Options& o);

// The script that defines window.external.invoke over the pipe's binding in
// the top-level document of the home origin, removes the raw bindings from
// every document, and reports F11 and full-screen changes of the top-level
// document of any origin to the window.
std::string baseScript(const std::string& homeOrigin);
// A document-start script limited to the top-level document of the home origin.
std::string guardScript(const std::string& homeOrigin, const std::string& script);
// The file under siteDir that serves a request for url, or empty when the
// address is not one of the home origin's or leaves the folder.
std::string sitePath(const std::string& siteDir, const std::string& homeOrigin, const std::string& url);

class Host : public webview::HostOps {
 public:
  enum class End { Closed, BrowserExited };

  // Starts the browser, attaches to its page and prepares it (permission,
  // binding, base script). The page is still blank: bind, Init, then Navigate.
  static Result<std::unique_ptr<Host>> Start(Options o);
  ~Host() override;

  void Init(const std::string& script) override;
  void Eval(const std::string& script) override;
  // document: the unique id of the execution context that made the call;
  // nothing runs once it has gone.
  void EvalIn(const std::string& document, const std::string& script) override;
  void Dispatch(std::function<void()> task) override;

  void Navigate(const std::string& url);
  void Reload();
  // Brings the window to the front, restored when it was minimized.
  void Raise();
  // Puts the window in full-screen or takes it out (back to the state it had
  // before); nothing when it is already so. Loop thread only.
  void SetFullscreen(bool on);
  // The window's state as the browser reports it: "normal", "minimized",
  // "maximized" or "fullscreen"; empty when it does not answer.
  std::string WindowState();
  // Ends the loop as the window's close does; callable from any thread.
  void Close();
  // A PNG of the page as it shows; done runs on the loop thread.
  void Screenshot(std::function<void(Result<std::string>)> done);

  // Runs the loop until the window closes or the browser ends.
  End Run();

  webview::Rpc& rpc() { return rpc_; }
  std::string homeOrigin() const { return homeOrigin_; }
  pid_t browserPid() const { return browser_ ? browser_->pid() : -1; }

 private:
  explicit Host(Options o);
  void onEvent(const json::Json& ev);
  void onPageEvent(const std::string& method, const json::Json& params);
  // Events of a frame of another site, in a process of its own, attached
  // under the page (or under another such frame).
  void onFrameEvent(const std::string& frameTarget, const std::string& method, const json::Json& params);
  void frameAttached(const json::Json& params);
  void frameDetached(const std::string& session);
  void replyDropped(const std::string& document);
  void bindingCalled(const json::Json& params);
  void windowCalled(const json::Json& params);
  // The browser's id of the page's window (asked once).
  int64_t windowId();
  // A new window asked for by a document of the opener's target (the page,
  // or a frame's own target).
  void windowOpened(const std::string& opener, const std::string& url, bool userGesture);
  void popupCreated(const std::string& opener, const std::string& targetId);
  // Closes a handled new window, else lets its document load.
  void decide(const std::string& targetId, bool handled);
  // A document request held by the browser-wide interception.
  void documentRequested(const json::Json& params);
  // Lets it go on, or fails it and closes its window when that is handled.
  void answerDocument(const std::string& requestId, const std::string& frame);
  void serveSite(const json::Json& params);
  // True when a document request of the main frame is for the home host over
  // plain http, which anyone on the way could answer.
  bool insecureHome(const std::string& url) const;
  void console(const json::Json& params);
  void finish(End how);

  Options o_;
  std::string homeOrigin_;
  Mutex m;  // guards the bindings and dispatchq
  webview::Rpc rpc_;
  std::unique_ptr<Browser> browser_;

  // Start-up waits for the first page target on the reader thread.
  Mutex startMu_;
  std::condition_variable startCv_;
  std::string firstPage_ GUARDED_BY(startMu_);

  std::condition_variable cv_;
  std::deque<std::function<void()>> dispatchq_ GUARDED_BY(m);
  bool done_ GUARDED_BY(m) = false;
  End end_ GUARDED_BY(m) = End::Closed;

  // Loop-thread state.
  std::string target_;   // the page's target id (also its main frame's id)
  std::string session_;  // the flattened session attached to it
  struct Context {
    std::string origin;
    std::string frameId;
    bool isDefault = false;
    std::string uniqueId;  // the browser's name for it, never reused
  };
  std::map<int64_t, Context> contexts_;
  std::string mainUrl_;     // the address of the page's current document
  std::string goneLogged_;  // the last document whose dropped replies were logged
  // New windows are paired with their targets per opener: the page's
  // target, or a frame's own.
  struct Opener {
    std::deque<bool> decisions;      // answers waiting for their target
    std::deque<std::string> popups;  // targets waiting for their answer
  };
  std::map<std::string, Opener> openers_;
  std::map<std::string, std::string> frameSessions_;  // session of a frame of another process -> its target
  std::map<std::string, std::string> frameOwners_;    // frame -> the target whose process shows it
  std::map<std::string, std::string> heldRequests_;   // their first document request
  std::set<std::string> closingPopups_;               // handled, not yet gone
  int64_t windowId_ = 0;
  bool pageFullscreen_ = false;  // as the page last reported
  bool closing_ GUARDED_BY(m) = false;
};

}  // namespace zp::chromium
