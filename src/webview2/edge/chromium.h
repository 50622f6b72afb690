// The Microsoft Edge WebView2 browser inside a host window: creation with its
// own wait, the base script, events to callbacks, permissions, settings.
// Everything here runs on the UI thread, which owns the COM apartment.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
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
template <class Base> class Handler;

// A handler object for any event, calling fn; made by addEvent and kept for
// the life of the process.
struct eventHandler final : ICoreWebView2EventHandler {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE Invoke(IUnknown* sender, IUnknown* args) override;

  std::function<HRESULT(ICoreWebView2* sender, IUnknown* args)> fn;
};

class Chromium final : public webview2::Browser {
 public:
  Chromium();
  // The program keeps its browser for the whole process; a host that goes
  // earlier (a failed start, a test) gives back its references and detaches
  // its handler objects, which stay alive.
  ~Chromium() override;
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  bool Embed(HWND hwnd) override;
  void Navigate(const std::string& url) override;
  void Init(const std::string& script) override;
  void Eval(const std::string& script) override;
  void Resize() override;
  void Focus() override;
  Error NotifyParentWindowPositionChanged() override;

  Result<w32::ComRef<ICoreWebView2Settings>> GetSettings();
  void SetPermission(PermissionKind kind, PermissionState state) { permissions[kind] = state; }
  ICoreWebView2Controller* GetController() const { return controller.get(); }
  ICoreWebView2* GetWebView() const { return webview.get(); }
  void Reload();

  // Subscribes fn with one of ICoreWebView2's registration methods; false
  // before the browser exists or when the registration fails.
  bool addEvent(AddEventFn add, std::function<HRESULT(ICoreWebView2* sender, IUnknown* args)> fn);
  bool OnProcessFailed(std::function<void(int32_t kind)> cb);
  bool OnNewWindow(std::function<bool(const std::string& uri)> cb);
  bool OnFullScreenChanged(std::function<void(bool)> cb);

  // What the handler objects call.
  HRESULT EnvironmentCompleted(HRESULT status, ICoreWebView2Environment* env);
  HRESULT CreateCoreWebView2ControllerCompleted(HRESULT status, ICoreWebView2Controller* ctl);
  HRESULT MessageReceived(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args);
  HRESULT PermissionRequested(ICoreWebView2* sender, ICoreWebView2PermissionRequestedEventArgs* args);
  HRESULT WebResourceRequested(ICoreWebView2* sender, ICoreWebView2WebResourceRequestedEventArgs* args);
  HRESULT AcceleratorKeyPressed(ICoreWebView2Controller* sender, ICoreWebView2AcceleratorKeyPressedEventArgs* args);
  HRESULT NavigationCompleted(ICoreWebView2* sender, IUnknown* args);

  std::string DataPath;
  std::map<PermissionKind, PermissionState> permissions;
  std::optional<PermissionState> globalPermission;
  std::function<void(const std::string&)> MessageCallback;
  std::function<void(IUnknown* request, ICoreWebView2WebResourceRequestedEventArgs* args)> WebResourceRequestedCallback;
  std::function<void(ICoreWebView2* sender, IUnknown* args)> NavigationCompletedCallback;
  // Decides whether an accelerator key (its virtual key code) is handled.
  std::function<bool(UINT vkey)> AcceleratorKeyCallback;

 private:
  HWND hwnd = nullptr;
  bool focusOnInit = false;
  w32::ComRef<ICoreWebView2Controller> controller;
  w32::ComRef<ICoreWebView2> webview;
  std::atomic<uint32_t> inited{0};
  Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>* envCompleted;
  Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>* controllerCompleted;
  Handler<ICoreWebView2EventHandler>* webMessageReceived;
  Handler<ICoreWebView2EventHandler>* permissionRequested;
  Handler<ICoreWebView2EventHandler>* webResourceRequested;
  Handler<ICoreWebView2EventHandler>* acceleratorKeyPressed;
  Handler<ICoreWebView2EventHandler>* navigationCompleted;
  w32::ComRef<ICoreWebView2Environment> environment;
  std::vector<eventHandler*> mine_;  // this browser's entries of eventHandlers
};

// Every eventHandler made, kept for the life of the process.
extern std::vector<eventHandler*> eventHandlers;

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
