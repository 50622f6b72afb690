// The Windows host: one top-level window of the class "webview" with the
// WebView2 browser in it, its window procedure, the UI thread's message loop
// and Dispatch, which moves work onto that thread. It provides the host
// operations of the binding RPC, so page calls run on it unchanged.
#pragma once

#include <windows.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "webview/host.h"
#include "webview/rpc.h"
#include "webview2/browser.h"
#include "webview2/edge/chromium.h"

namespace zp::webview2 {

struct HostOptions {
  bool EnableDevTools = false;
  std::string DataPath;
  bool FocusOnActivate = false;
  std::string Title;
  unsigned Width = 0, Height = 0;  // 0 selects 640 by 480
  unsigned IconResource = 0;       // 0 selects the system's application icon
  bool CenterOnScreen = false;
  std::function<void(HWND)> OnWindowCreated;  // before the window is shown
  // The documents the page's powers are for (edge::Chromium's
  // TrustedDocument and TrustedDocumentCheck); empty: every one.
  std::function<bool(const std::string& uri)> TrustedDocument;
  std::string TrustedDocumentCheck;
};

enum Hint : int { HintResizable = 0, HintFixedSize = 1, HintMinimum = 2, HintMaximum = 3 };

// Called with the window when it is asked to close; set before the host is made.
extern std::function<void(HWND)> BeforeCloseHook;

class WebView final : public webview::HostOps {
 public:
  // The host with its window shown and its browser ready, or null when either
  // cannot be made (edge::LastStartError then says why, for the browser).
  static std::unique_ptr<WebView> NewWithOptions(HostOptions options);
  ~WebView() override;

  HWND Window() const { return hwnd; }
  void SetSize(int width, int height, Hint hint);
  template <class F>
  Error Bind(const std::string& name, F fn) {
    return rpc_.Bind(name, std::move(fn));
  }
  void Init(const std::string& script) override { browser->Init(script); }
  void Eval(const std::string& script) override { browser->Eval(script); }
  void Navigate(const std::string& url) { browser->Navigate(url); }
  // The first navigation: waits until the document-start scripts added so
  // far are in place, so the first document has them. False when one was
  // refused or the window closed meanwhile (edge::LastStartError says why).
  bool StartAt(const std::string& url);
  // Queues a task for the UI thread and wakes it through a window of the
  // host, so the task runs in any message loop of that thread, modal ones
  // (message boxes, moving or sizing the window) included. A task queued
  // while a page's web message is handled (a reply) belongs to that page: it
  // runs only if the same trusted document is still shown, and is dropped
  // otherwise.
  void Dispatch(std::function<void()> task) override;
  // The message loop; returns once the window has been destroyed.
  void Run();
  // The embedded browser; null for a browser of another kind.
  edge::Chromium* Chromium() const { return dynamic_cast<edge::Chromium*>(browser.get()); }

  webview::Rpc& rpc() { return rpc_; }

 private:
  WebView() : rpc_(*this, m) {}
  bool CreateWithOptions(const HostOptions& options);
  static LRESULT CALLBACK wndproc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK dispatchProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  void runDispatched();

  HWND hwnd = nullptr;
  HWND dispatchWindow = nullptr;  // message-only; Dispatch's wake-ups go to it
  DWORD mainthread = 0;
  std::unique_ptr<Browser> browser;
  bool autofocus = false;
  POINT maxsz{};
  POINT minsz{};
  Mutex m;  // guards the bindings and dispatchq
  webview::Rpc rpc_;
  std::deque<std::function<void()>> dispatchq GUARDED_BY(m);
};

}  // namespace zp::webview2
