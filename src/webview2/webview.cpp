/*
 * Hosts a browser control in a top-level window and runs the message loop of the thread that
 * creates both. The visible window's messages find their WebView through a mutex-guarded map keyed
 * by handle, while a message-only window keeps the pointer in its user data. Dispatch queues a
 * task and posts to that second window, so Run executes it on the creating thread. Destroying the
 * visible window closes the browser and ends Run.
 */
#include "webview2/webview.h"

#include <map>

#include "base/log.h"
#include "base/mutex.h"
#include "base/win.h"

namespace zp::webview2 {

std::function<void(HWND)> BeforeCloseHook;

namespace {

Mutex windowContextMu;
std::map<HWND, WebView*> windowContext GUARDED_BY(windowContextMu);

// The lock covers the lookup, not the host behind the pointer, so a host must clear its entry
// before it goes away.
WebView* getWindowContext(HWND hwnd) {
  MutexLock lock(windowContextMu);
  auto it = windowContext.find(hwnd);
  return it == windowContext.end() ? nullptr : it->second;
}

// Null stores an empty entry, which reads like a missing one.
void setWindowContext(HWND hwnd, WebView* host) {
  MutexLock lock(windowContextMu);
  windowContext[hwnd] = host;
}

constexpr DWORD kSizable = WS_THICKFRAME | WS_MAXIMIZEBOX;
constexpr UINT kRunTasks = WM_APP;
constexpr wchar_t kDispatchClass[] = L"ZephloraDispatch";

}  // namespace

// Gives null when a window or the embedding fails, and the destructor then tears down the partly
// built host. Trouble with the settings is only logged.
std::unique_ptr<WebView> WebView::NewWithOptions(HostOptions options) {
  std::unique_ptr<WebView> w(new WebView());
  w->autofocus = options.FocusOnActivate;
  auto chromium = std::make_unique<edge::Chromium>();
  chromium->MessageCallback = [host = w.get()](const std::string& message) { host->rpc_.msgcb(message); };
  chromium->DataPath = options.DataPath;
  chromium->SetPermission(edge::kPermissionClipboardRead, edge::kPermissionAllow);
  chromium->TrustedDocument = options.TrustedDocument;
  chromium->TrustedDocumentCheck = options.TrustedDocumentCheck;
  w->browser = std::move(chromium);
  w->mainthread = GetCurrentThreadId();
  WNDCLASSEXW dc{};
  dc.cbSize = sizeof dc;
  dc.lpfnWndProc = dispatchProc;
  dc.hInstance = GetModuleHandleW(nullptr);
  dc.lpszClassName = kDispatchClass;
  // The result is ignored: for a second host the class is already registered, and creating a
  // window from it still works.
  RegisterClassExW(&dc);
  w->dispatchWindow =
      CreateWindowExW(0, kDispatchClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, dc.hInstance, nullptr);
  if (!w->dispatchWindow) return nullptr;
  SetWindowLongPtrW(w->dispatchWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(w.get()));
  if (!w->CreateWithOptions(options)) return nullptr;

  auto settings = w->Chromium()->GetSettings();
  if (!settings.ok()) {
    log::print(settings.error().message());
    return w;
  }
  if (Error err = edge::PutAreDefaultContextMenusEnabled(settings->get(), options.EnableDevTools))
    log::print(err.message());
  if (Error err = edge::PutAreDevToolsEnabled(settings->get(), options.EnableDevTools)) log::print(err.message());
  return w;
}

// The map entry is cleared first so that WM_DESTROY takes the default path and posts no quit
// message. After WM_CLOSE the window is already gone, hence IsWindow, and the browser gets a
// second Close.
WebView::~WebView() {
  if (hwnd) {
    setWindowContext(hwnd, nullptr);
    if (IsWindow(hwnd)) DestroyWindow(hwnd);
  }
  if (browser) browser->Close();
  if (dispatchWindow) {
    SetWindowLongPtrW(dispatchWindow, GWLP_USERDATA, 0);
    DestroyWindow(dispatchWindow);
  }
}

bool WebView::StartAt(const std::string& url) {
  browser->Navigate(url);
  return browser->WaitForScripts();
}

bool WebView::CreateWithOptions(const HostOptions& options) {
  HINSTANCE module = nullptr;
  GetModuleHandleExW(0, nullptr, &module);

  HICON icon;
  if (options.IconResource != 0) {
    icon = static_cast<HICON>(
        LoadImageW(module, MAKEINTRESOURCEW(options.IconResource), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
  } else {
    icon = LoadIconW(nullptr, IDI_APPLICATION);  // at SM_CXICON by SM_CYICON
  }

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = 0;
  wc.lpfnWndProc = wndproc;
  wc.hInstance = module;
  wc.hIcon = icon;
  wc.hIconSm = icon;
  wc.hCursor = nullptr;
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  wc.lpszMenuName = nullptr;
  wc.lpszClassName = L"webview";
  RegisterClassExW(&wc);

  const int width = options.Width ? static_cast<int>(options.Width) : 640;
  const int height = options.Height ? static_cast<int>(options.Height) : 480;
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  if (options.CenterOnScreen) {
    // Plain division rounds toward zero, so negative space is handled apart: 1080 - 1201 = -121
    // gives -(122 / 2) = -61, not -60.
    auto half = [](int free) { return free >= 0 ? free / 2 : -((1 - free) / 2); };  // floor
    x = half(GetSystemMetrics(SM_CXSCREEN) - width);
    y = half(GetSystemMetrics(SM_CYSCREEN) - height);
  }
  const std::wstring title = win::wide(options.Title);
  hwnd = CreateWindowExW(0, L"webview", title.c_str(), WS_OVERLAPPEDWINDOW, x, y, width, height, nullptr, nullptr,
                         module, nullptr);
  if (!hwnd) return false;
  // From here wndproc uses the browser, so it must be set beforehand; showing the window can call
  // Resize ahead of Embed.
  setWindowContext(hwnd, this);
  if (options.OnWindowCreated) options.OnWindowCreated(hwnd);
  ShowWindow(hwnd, SW_SHOW);
  UpdateWindow(hwnd);
  SetFocus(hwnd);

  if (browser->Embed(hwnd)) {
    browser->Resize();
    return true;
  }
  // Cleared first, so the window's WM_DESTROY takes the default path and
  // does not end the thread's loop.
  setWindowContext(hwnd, nullptr);
  DestroyWindow(hwnd);
  hwnd = nullptr;
  return false;
}

LRESULT CALLBACK WebView::wndproc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  WebView* w = getWindowContext(hwnd);
  if (!w) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_DESTROY:
      // Its events stop here, while the window still exists.
      w->browser->Close();
      PostQuitMessage(0);
      return 0;
    case WM_MOVE:
    case WM_MOVING:
      // Best effort: the next move tells it again.
      (void)w->browser->NotifyParentWindowPositionChanged();
      return 0;
    case WM_SIZE: w->browser->Resize(); return 0;
    case WM_ACTIVATE:
      if (wp != 0 && w->autofocus) w->browser->Focus();
      return 0;
    case WM_CLOSE:
      if (BeforeCloseHook) BeforeCloseHook(hwnd);
      DestroyWindow(hwnd);
      return 0;
    case WM_GETMINMAXINFO: {
      auto* mmi = reinterpret_cast<MINMAXINFO*>(lp);
      if (w->maxsz.x > 0 && w->maxsz.y > 0) {
        mmi->ptMaxSize = w->maxsz;
        mmi->ptMaxTrackSize = w->maxsz;
      }
      if (w->minsz.x > 0 && w->minsz.y > 0) mmi->ptMinTrackSize = w->minsz;
      return 0;
    }
    case WM_NCLBUTTONDOWN: SetFocus(hwnd); return DefWindowProcW(hwnd, msg, wp, lp);
    default: return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

void WebView::Run() {
  MSG msg;
  for (;;) {
    GetMessageW(&msg, nullptr, 0, 0);
    if (msg.message == WM_QUIT) return;
    const HWND root = GetAncestor(msg.hwnd, GA_ROOT);
    // Handles dialog keys such as Tab; a message it has processed must not be translated or
    // dispatched again.
    if (IsDialogMessageW(root, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

LRESULT CALLBACK WebView::dispatchProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kRunTasks) {
    if (auto* w = reinterpret_cast<WebView*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) w->runDispatched();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// Swaps the whole queue out and runs it unlocked, so a task may call Dispatch without deadlock. If
// three tasks are queued before the first message arrives, it runs all three and the other two
// messages find nothing.
void WebView::runDispatched() {
  std::deque<std::function<void()>> tasks;
  {
    MutexLock lock(m);
    tasks.swap(dispatchq);
  }
  for (auto& task : tasks) task();
}

// On the main thread, while MessageDocument is set, the task is bound to that document. The check
// waits until the task runs, because the page may change in between; on a mismatch the task is
// dropped.
void WebView::Dispatch(std::function<void()> task) {
  if (GetCurrentThreadId() == mainthread) {
    if (edge::Chromium* c = Chromium(); c && c->MessageDocument()) {
      task = [c, document = *c->MessageDocument(), task = std::move(task)] {
        if (c->Document() == document && c->ShowsTrustedDocument()) task();
      };
    }
  }
  {
    MutexLock lock(m);
    dispatchq.push_back(std::move(task));
  }
  // Posted after the push, since a handler running earlier could find the queue empty and leave
  // the task waiting for another post.
  PostMessageW(dispatchWindow, kRunTasks, 0, 0);
}

// Maximum and minimum are stored for WM_GETMINMAXINFO to apply; the other hints resize at once,
// with width and height meaning the client area.
void WebView::SetSize(int width, int height, Hint hint) {
  LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
  if (hint == HintFixedSize) style &= ~static_cast<LONG_PTR>(kSizable);
  else style |= kSizable;
  SetWindowLongPtrW(hwnd, GWL_STYLE, style);

  if (hint == HintMaximum) {
    maxsz = {width, height};
  } else if (hint == HintMinimum) {
    minsz = {width, height};
  } else {
    // The frame of the style the window now has: a fixed-size window's thin
    // border would otherwise leave the client area larger than asked.
    RECT r{0, 0, width, height};
    AdjustWindowRect(&r, static_cast<DWORD>(style) & ~WS_VISIBLE, FALSE);
    // AdjustWindowRect moves left and top below zero, so the outer size is a difference: 8-pixel
    // side borders turn 800 into 808 - (-8) = 816. SWP_FRAMECHANGED makes the new style's frame
    // take effect.
    SetWindowPos(hwnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    browser->Resize();
  }
}

}  // namespace zp::webview2
