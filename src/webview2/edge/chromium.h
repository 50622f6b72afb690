// The Microsoft Edge WebView2 browser inside a host window: creation with its
// own wait, the base script, events to callbacks, permissions, settings.
// Everything here runs on the UI thread, which owns the COM apartment.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "webview2/browser.h"
#include "webview2/edge/webview2.h"
#include "webview2/w32/w32.h"

namespace zp::edge {

// The status of the last failed start-up step of the browser; 0 until one
// fails. Only failures write it.
extern std::atomic<int32_t> LastStartError;

inline constexpr HRESULT kCancelled = static_cast<HRESULT>(0x800704C7);  // HRESULT_FROM_WIN32(ERROR_CANCELLED)
inline constexpr const char* kBaseScript = "window.external={invoke:s=>window.chrome.webview.postMessage(s)}";
inline constexpr const char* kController2IID = "{c979903e-d4ca-4228-92eb-47ee3fa96eab}";

class Chromium;

// Handler objects alive now, of every kind (tests see them freed).
std::atomic<long>& liveCount();
inline long liveHandlers() { return liveCount().load(); }

// A handler object of the program: IUnknown and its own interface only, a
// real reference count, freed when the last reference goes (the runtime's
// included).
template <class Interface>
class ComHandler : public Interface {
 public:
  explicit ComHandler(const GUID& iid) : iid_(iid) { ++liveCount(); }
  virtual ~ComHandler() { --liveCount(); }
  ComHandler(const ComHandler&) = delete;
  ComHandler& operator=(const ComHandler&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, iid_)) {
      this->AddRef();
      *out = static_cast<Interface*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }

 private:
  const GUID iid_;
  LONG refs_ = 1;  // the maker's
};

// A handler object for any event, calling fn (nothing once fn is empty).
struct eventHandler final : ComHandler<ICoreWebView2EventHandler> {
  explicit eventHandler(const GUID& iid) : ComHandler(iid) {}
  HRESULT STDMETHODCALLTYPE Invoke(IUnknown* sender, IUnknown* args) override;

  std::function<HRESULT(ICoreWebView2* sender, IUnknown* args)> fn;
};

// A completion handler object calling fn once the runtime answers.
template <class Interface, class Result>
class Completion final : public ComHandler<Interface> {
 public:
  Completion(const GUID& iid, std::function<HRESULT(HRESULT, Result)> fn)
      : ComHandler<Interface>(iid), fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT status, Result result) override { return fn_ ? fn_(status, result) : S_OK; }

 private:
  std::function<HRESULT(HRESULT, Result)> fn_;
};

class Chromium final : public webview2::Browser {
 public:
  Chromium();
  // Closes the browser when that has not happened yet; handler objects the
  // runtime still holds stay alive and do nothing.
  ~Chromium() override;
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  bool Embed(HWND hwnd) override;
  // Waits for the document-start scripts still being added: the address is
  // loaded once every one of them has been accepted, never before.
  void Navigate(const std::string& url) override;
  // Adds a document-start script; the runtime accepts it later.
  void Init(const std::string& script) override;
  void Eval(const std::string& script) override;
  void Resize() override;
  void Focus() override;
  Error NotifyParentWindowPositionChanged() override;
  // Pumps the thread's messages until every document-start script has been
  // answered. False when one was refused (logged) or the loop ended first;
  // LastStartError then says why.
  bool WaitForScripts() override;
  // Removes every event registration, closes the controller and lets go of
  // the runtime's objects. Nothing reaches the page afterwards.
  void Close() override;

  Result<w32::ComRef<ICoreWebView2Settings>> GetSettings();
  void SetPermission(PermissionKind kind, PermissionState state) { permissions[kind] = state; }
  ICoreWebView2Controller* GetController() const { return controller.get(); }
  ICoreWebView2* GetWebView() const { return webview.get(); }
  void Reload();

  // Subscribes fn to one of ICoreWebView2's events; false before the browser
  // exists or when the registration fails. The registration is removed by Close.
  bool addEvent(const Event& event, std::function<HRESULT(ICoreWebView2* sender, IUnknown* args)> fn);
  bool OnProcessFailed(std::function<void(int32_t kind)> cb);
  // cb gets the address and whether the user asked for the window.
  bool OnNewWindow(std::function<bool(const std::string& uri, bool userInitiated)> cb);
  bool OnFullScreenChanged(std::function<void(bool)> cb);

  // What the handler objects call.
  HRESULT EnvironmentCompleted(HRESULT status, ICoreWebView2Environment* env);
  HRESULT CreateCoreWebView2ControllerCompleted(HRESULT status, ICoreWebView2Controller* ctl);
  HRESULT MessageReceived(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args);
  HRESULT PermissionRequested(ICoreWebView2* sender, ICoreWebView2PermissionRequestedEventArgs* args);
  HRESULT AcceleratorKeyPressed(ICoreWebView2Controller* sender, ICoreWebView2AcceleratorKeyPressedEventArgs* args);
  HRESULT NavigationCompleted(ICoreWebView2* sender, IUnknown* args);
  HRESULT NavigationStarting(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args);
  HRESULT ScriptAdded(HRESULT status);

  // The top-level document shown now: a number that changes with each new
  // document (not with navigations inside one).
  uint64_t Document() const { return document_; }
  // While a web message is handled, the document that sent it.
  std::optional<uint64_t> MessageDocument() const { return messageDocument_; }
  // Whether the top-level document shown now is one of TrustedDocument's.
  bool ShowsTrustedDocument();

  std::string DataPath;
  std::map<PermissionKind, PermissionState> permissions;
  std::optional<PermissionState> globalPermission;
  std::function<void(const std::string&)> MessageCallback;
  std::function<void(ICoreWebView2* sender, IUnknown* args)> NavigationCompletedCallback;
  // Decides whether an accelerator key (its virtual key code) is handled.
  std::function<bool(UINT vkey)> AcceleratorKeyCallback;
  // The documents the page's powers are for, by address; empty: every one.
  // Set before Embed, with TrustedDocumentCheck: web messages from other
  // documents are dropped (OnUntrustedMessage hears of them), permissions
  // are granted only to them, and document-start scripts run only where the
  // check (a script expression meaning the same) holds.
  std::function<bool(const std::string& uri)> TrustedDocument;
  std::string TrustedDocumentCheck;
  std::function<void(const std::string& source)> OnUntrustedMessage;
  // A top-level navigation (address, whether the user asked for it): false
  // cancels it. Empty: every one goes on.
  std::function<bool(const std::string& uri, bool userInitiated)> NavigationStartingCallback;

 private:
  using EnvCompleted =
      Completion<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, ICoreWebView2Environment*>;
  using ControllerCompleted =
      Completion<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, ICoreWebView2Controller*>;
  // One event registration, kept so that Close can remove it.
  struct Registration {
    RemoveEventFn remove;  // null: the controller's AcceleratorKeyPressed
    EventToken token;
    w32::ComRef<eventHandler> handler;
  };
  // fn with this browser, as long as it exists.
  template <class F>
  auto bound(F f);
  bool subscribe(const Event& event, std::function<HRESULT(ICoreWebView2*, IUnknown*)> fn);

  HWND hwnd = nullptr;
  bool focusOnInit = false;
  w32::ComRef<ICoreWebView2Controller> controller;
  w32::ComRef<ICoreWebView2> webview;
  std::atomic<uint32_t> inited{0};
  std::shared_ptr<Chromium*> life_;  // null once this browser is gone
  w32::ComRef<EnvCompleted> envCompleted;
  w32::ComRef<ControllerCompleted> controllerCompleted;
  w32::ComRef<ICoreWebView2Environment> environment;
  std::vector<Registration> registrations_;
  int pendingScripts_ = 0;                // document-start scripts not answered yet
  HRESULT scriptFailure_ = S_OK;          // the first one refused
  std::optional<std::wstring> deferred_;  // the address to load once they are in
  uint64_t document_ = 0;
  std::optional<uint64_t> messageDocument_;
};

// The user data folder when DataPath is empty: the executable's file name
// (extension included) inside %AppData%. None when the path cannot be read.
std::optional<std::wstring> defaultDataFolder();

// Parses an interface id: {8-4-4-4-12} in braces, the same without braces,
// or 32 bare hexadecimal digits, in either letter case.
std::optional<GUID> NewGUID(std::string_view text);

// ICoreWebView2Controller2 of a controller; none when the runtime lacks it.
w32::ComRef<ICoreWebView2Controller2> GetICoreWebView2Controller2(ICoreWebView2Controller* ctl);
Error PutDefaultBackgroundColor(ICoreWebView2Controller2* ctl, Color color);
Error PutIsStatusBarEnabled(ICoreWebView2Settings* s, bool on);
Error PutAreDevToolsEnabled(ICoreWebView2Settings* s, bool on);
Error PutAreDefaultContextMenusEnabled(ICoreWebView2Settings* s, bool on);
Error PutIsZoomControlEnabled(ICoreWebView2Settings* s, bool on);

}  // namespace zp::edge
