#include "app_exe/hooks.h"

#include <windows.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "base/platform.h"
#include "base/win.h"
#include "webview2/standin/control.h"
#include "webview2/webview.h"

namespace zp::test::hooks {

namespace {

template <class Fn>
Fn control(const char* name) {
  HMODULE m = GetModuleHandleW(L"WebView2Loader.dll");
  return m ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

// The reply of a command that answers with text goes to this file, whole.
void reply(const std::string& text) {
  const auto path = platform::getEnv("ZP_TEST_REPLY");
  if (!path) return;
  HANDLE f = CreateFileW(win::wide(*path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  CloseHandle(f);
}

// "verb argument": runs one command, answering with a number (-1000 when the
// stand-in is not loaded from disk or the verb is unknown).
long long command(const std::string& line) {
  const auto sp = line.find(' ');
  const std::string verb = line.substr(0, sp);
  const std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
  if (verb == "post") {
    auto f = control<StandinControl_PostWebMessage_t>("StandinControl_PostWebMessage");
    return f ? f(win::wide(arg).c_str(), 1) : -1000;
  }
  if (verb == "newwindow") {
    auto f = control<StandinControl_NewWindow_t>("StandinControl_NewWindow");
    return f ? f(win::wide(arg).c_str()) : -1000;
  }
  if (verb == "fullscreen") {
    auto f = control<StandinControl_FullScreen_t>("StandinControl_FullScreen");
    return f ? f(std::stoi(arg)) : -1000;
  }
  if (verb == "key") {  // a key-down press of the virtual key
    auto f = control<StandinControl_PressKey_t>("StandinControl_PressKey");
    return f ? f(0, static_cast<unsigned>(std::stoul(arg)), 0) : -1000;
  }
  if (verb == "failed") {
    auto f = control<StandinControl_ProcessFailed_t>("StandinControl_ProcessFailed");
    return f ? f(std::stoi(arg)) : -1000;
  }
  if (verb == "count") {
    auto f = control<StandinControl_RecordCount_t>("StandinControl_RecordCount");
    return f ? f(arg.c_str()) : -1000;
  }
  if (verb == "counter") {
    auto f = control<StandinControl_Counter_t>("StandinControl_Counter");
    return f ? f(arg.c_str()) : -1000;
  }
  if (verb == "record") {  // "record <list> <index>": the entry goes to the reply file
    auto f = control<StandinControl_Record_t>("StandinControl_Record");
    if (!f) return -1000;
    std::istringstream in(arg);
    std::string list;
    int index = 0;
    in >> list >> index;
    const int n = f(list.c_str(), index, nullptr, 0);
    if (n < 0) return n;
    std::wstring buf(static_cast<size_t>(n) + 1, L'\0');
    f(list.c_str(), index, buf.data(), n + 1);
    buf.resize(static_cast<size_t>(n));
    reply(win::narrow(buf));
    return n;
  }
  return -1000;
}

WNDPROC gHostProc = nullptr;

LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_COPYDATA) {
    const auto* cd = reinterpret_cast<const COPYDATASTRUCT*>(lp);
    if (cd && cd->dwData == 0x5A50) {  // 'ZP'
      const std::string line(static_cast<const char*>(cd->lpData), cd->cbData);
      return static_cast<LRESULT>(command(line));
    }
  }
  return CallWindowProcW(gHostProc, hwnd, msg, wp, lp);
}

}  // namespace

void loaderLoaded() {
  if (platform::getEnv("ZP_TEST_NO_RUNTIME")) {
    if (auto f = control<StandinControl_SetVersion_t>("StandinControl_SetVersion")) f(nullptr);
  }
  if (auto hr = platform::getEnv("ZP_TEST_FAIL_ENVIRONMENT")) {
    if (auto f = control<StandinControl_FailEnvironmentCall_t>("StandinControl_FailEnvironmentCall")) {
      f(static_cast<HRESULT>(std::stoul(*hr, nullptr, 16)));
    }
  }
  if (platform::getEnv("ZP_TEST_PANIC")) throw std::runtime_error("test fault on the UI thread");
}

void hostReady(webview2::WebView& host) {
  gHostProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(host.Window(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&proc)));
  // One command once the loop runs (the screenshot of full-screen uses it).
  if (auto cmd = platform::getEnv("ZP_TEST_COMMAND")) host.Dispatch([c = *cmd] { (void)command(c); });
}

}  // namespace zp::test::hooks
