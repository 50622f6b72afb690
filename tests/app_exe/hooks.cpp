#include "app_exe/hooks.h"

#include <windows.h>
#include <objbase.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "app/shell.h"
#include "base/platform.h"
#include "base/win.h"
#include "support/imports_windows.h"
#include "webview2/standin/control.h"
#include "webview2/webview.h"

namespace zp::test::hooks {

namespace {

// The UI thread's COM apartment as the start-up found it, before any window
// exists (a window can bring one with it): an APTTYPE, -1 for none.
long long gApartment = -1;
HWND gHostWindow = nullptr;
webview2::WebView* gHost = nullptr;
volatile bool gNever = false;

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

}  // namespace

// Faults for the crash guard, named and kept out of line so the reports name them.
extern "C" __attribute__((noinline)) int zpTestOverflow(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (!gNever) zpTestOverflow(depth + 1);
  asm volatile("" : : "r"(pad) : "memory");  // the frame stays: no loop made of the recursion
  return pad[0];
}

extern "C" __attribute__((noinline)) void zpTestFault(const char* kind) {
  const std::string k = kind;
  if (k == "access") *static_cast<volatile int*>(nullptr) = 1;
  if (k == "illegal") __builtin_trap();
  if (k == "stack") zpTestOverflow(0);
  throw std::runtime_error("test hooks: unknown fault " + k);
}

namespace {

// "verb argument": runs one command, answering with a number (-1000 when the
// stand-in is not loaded from disk or the verb is unknown).
long long command(const std::string& line) {
  const auto sp = line.find(' ');
  const std::string verb = line.substr(0, sp);
  const std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
  if (verb == "ready") return 1;  // answered only once the host is up
  if (verb == "post") {
    auto f = control<StandinControl_PostWebMessage_t>("StandinControl_PostWebMessage");
    return f ? f(win::wide(arg).c_str(), 1) : -1000;
  }
  if (verb == "newwindow") {
    auto f = control<StandinControl_NewWindow_t>("StandinControl_NewWindow");
    return f ? f(win::wide(arg).c_str()) : -1000;
  }
  // "<verb> <word> <rest>": the word and the rest of the line.
  const auto sp2 = arg.find(' ');
  const std::string word = arg.substr(0, sp2);
  const std::string rest = sp2 == std::string::npos ? "" : arg.substr(sp2 + 1);
  if (verb == "newwindowby") {  // "newwindowby <0|1> <address>": whether the user asked for it
    auto f = control<StandinControl_NewWindowBy_t>("StandinControl_NewWindowBy");
    return f ? f(win::wide(rest).c_str(), std::stoi(word)) : -1000;
  }
  if (verb == "pagenavigate") {  // "pagenavigate <0|1> <address>": the page's own navigation
    auto f = control<StandinControl_PageNavigate_t>("StandinControl_PageNavigate");
    return f ? f(win::wide(rest).c_str(), std::stoi(word)) : -1000;
  }
  if (verb == "postfrom") {  // "postfrom <source> <message>"
    auto f = control<StandinControl_PostWebMessageFrom_t>("StandinControl_PostWebMessageFrom");
    return f ? f(win::wide(word).c_str(), win::wide(rest).c_str(), 1) : -1000;
  }
  if (verb == "permission") {  // "permission <kind> <address>": the state put, -1 for none
    auto f = control<StandinControl_RequestPermissionFrom_t>("StandinControl_RequestPermissionFrom");
    return f ? f(std::stoi(word), win::wide(rest).c_str()) : -1000;
  }
  if (verb == "callandleave") {  // "callandleave <address> <message>": the page posts, then goes there at once
    auto post = control<StandinControl_PostWebMessage_t>("StandinControl_PostWebMessage");
    auto go = control<StandinControl_PageNavigate_t>("StandinControl_PageNavigate");
    if (!post || !go) return -1000;
    const int handlers = post(win::wide(rest).c_str(), 1);
    return go(win::wide(word).c_str(), 1) == 0 ? handlers : -1;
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
  if (verb == "setting" || verb == "settingvalue") {  // a settings put slot: as put, or as it is now
    auto f =
        control<StandinControl_Setting_t>(verb == "setting" ? "StandinControl_Setting" : "StandinControl_SettingValue");
    return f ? f(std::stoi(arg)) : -1000;
  }
  if (verb == "registered") {
    auto f = control<StandinControl_Registered_t>("StandinControl_Registered");
    return f ? f() : -1000;
  }
  if (verb == "fault") {  // later, from the loop: on the UI thread, or "thread" on another
    if (arg == "thread") {
      CreateThread(
          nullptr, 0,
          [](void*) -> DWORD {
            zpTestFault("access");
            return 0;
          },
          nullptr, 0, nullptr);
    } else {
      gHost->Dispatch([arg] { zpTestFault(arg.c_str()); });
    }
    return 1;
  }
  if (verb == "apartment") return gApartment;
  if (verb == "classicon") {  // 1 when the window class's icons are the program's icon group
    const HWND w = gHostWindow;
    const HANDLE mine = LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(app::kIconResource), IMAGE_ICON, 0, 0,
                                   LR_DEFAULTSIZE | LR_SHARED);
    return mine && reinterpret_cast<HANDLE>(GetClassLongPtrW(w, GCLP_HICON)) == mine &&
           reinterpret_cast<HANDLE>(GetClassLongPtrW(w, GCLP_HICONSM)) == mine;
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

// ---- Recording the program's calls of the system ----

void appendCall(const std::string& line) {
  static const std::optional<std::string> path = platform::getEnv("ZP_TEST_CALLS");
  if (!path) return;
  const DWORD saved = GetLastError();
  HANDLE f = CreateFileW(win::wide(*path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, 0, nullptr);
  if (f != INVALID_HANDLE_VALUE) {
    const std::string text = line + "\n";
    DWORD n = 0;
    WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    CloseHandle(f);
  }
  SetLastError(saved);
}

std::string text(const wchar_t* s) { return s ? win::narrow(s) : "<null>"; }
std::string hex(uintptr_t v) {
  std::ostringstream out;
  out << std::hex << v;
  return out.str();
}

HINSTANCE WINAPI recordShellExecute(HWND owner, const wchar_t* verb, const wchar_t* file, const wchar_t* params,
                                    const wchar_t* dir, int show) {
  appendCall("ShellExecuteW owner=" + hex(reinterpret_cast<uintptr_t>(owner)) + " verb=" + text(verb) +
             " file=" + text(file) + " params=" + text(params) + " dir=" + text(dir) + " show=" + std::to_string(show));
  return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(42));  // above 32: success
}

using SetAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
SetAttributeFn gRealSetAttribute = nullptr;
std::map<DWORD, HRESULT> gDwmAnswers;  // by attribute; the rest go to the system

HRESULT WINAPI recordSetAttribute(HWND window, DWORD attribute, LPCVOID value, DWORD size) {
  const bool visible = IsWindowVisible(window) != FALSE;
  const auto it = gDwmAnswers.find(attribute);
  const HRESULT hr = it != gDwmAnswers.end() ? it->second
                     : gRealSetAttribute     ? gRealSetAttribute(window, attribute, value, size)
                                             : E_NOTIMPL;
  std::string v = "?";
  if (value && size == sizeof(DWORD)) v = std::to_string(*static_cast<const DWORD*>(value));
  appendCall("DwmSetWindowAttribute window=" + hex(reinterpret_cast<uintptr_t>(window)) +
             " attribute=" + std::to_string(attribute) + " value=" + v + " size=" + std::to_string(size) +
             " visible=" + (visible ? "1" : "0") + " answer=" + hex(static_cast<uint32_t>(hr)));
  return hr;
}

using GetProcAddressFn = FARPROC(WINAPI*)(HMODULE, LPCSTR);
GetProcAddressFn gRealGetProcAddress = nullptr;
bool gDwmMissing = false;

// The program looks DwmSetWindowAttribute up at run time, as older systems
// lack it: the look-up is where the recorder goes in.
FARPROC WINAPI lookUp(HMODULE module, LPCSTR name) {
  const bool byName = (reinterpret_cast<uintptr_t>(name) >> 16) != 0;
  if (byName && std::strcmp(name, "DwmSetWindowAttribute") == 0) {
    if (gDwmMissing) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
    gRealSetAttribute = reinterpret_cast<SetAttributeFn>(reinterpret_cast<void*>(gRealGetProcAddress(module, name)));
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&recordSetAttribute));
  }
  return gRealGetProcAddress(module, name);
}

using SetAppIDFn = HRESULT(WINAPI*)(PCWSTR);
SetAppIDFn gRealSetAppID = nullptr;

HRESULT WINAPI recordSetAppID(PCWSTR id) {
  appendCall("SetCurrentProcessExplicitAppUserModelID id=" + text(id));
  return gRealSetAppID ? gRealSetAppID(id) : E_NOTIMPL;
}

// Whether the recorders went in; made before main, so the first calls of the
// start-up are recorded too.
bool recordCalls() {
  if (!platform::getEnv("ZP_TEST_CALLS")) return true;
  if (auto dwm = platform::getEnv("ZP_TEST_DWM")) {
    if (*dwm == "missing") gDwmMissing = true;
    std::istringstream in(*dwm);
    std::string item;
    while (std::getline(in, item, ',')) {
      const auto eq = item.find('=');
      if (eq == std::string::npos) continue;
      gDwmAnswers[static_cast<DWORD>(std::stoul(item.substr(0, eq)))] =
          static_cast<HRESULT>(std::stoul(item.substr(eq + 1), nullptr, 16));
    }
  }
  const bool shell = patchImport("ShellExecuteW", reinterpret_cast<void*>(&recordShellExecute), nullptr);
  const bool lookup =
      patchImport("GetProcAddress", reinterpret_cast<void*>(&lookUp), reinterpret_cast<void**>(&gRealGetProcAddress));
  const bool appID = patchImport("SetCurrentProcessExplicitAppUserModelID", reinterpret_cast<void*>(&recordSetAppID),
                                 reinterpret_cast<void**>(&gRealSetAppID));
  return shell && lookup && gRealGetProcAddress && appID;
}

const bool gRecording = recordCalls();

// The stand-in fails the browser's start with hr at one step.
void failStart(HRESULT hr) {
  const std::string stage = platform::getEnv("ZP_TEST_FAIL_STAGE").value_or("envcall");
  if (stage == "envcall") {
    if (auto f = control<StandinControl_FailEnvironmentCall_t>("StandinControl_FailEnvironmentCall")) f(hr);
  } else if (stage == "envdone") {
    if (auto f = control<StandinControl_CompleteEnvironment_t>("StandinControl_CompleteEnvironment")) f(hr, 0);
  } else if (stage == "ctlcall") {
    if (auto f = control<StandinControl_FailControllerCall_t>("StandinControl_FailControllerCall")) f(hr);
  } else if (stage == "ctldone") {
    if (auto f = control<StandinControl_CompleteController_t>("StandinControl_CompleteController")) f(hr, 0);
  } else if (stage == "script") {  // the runtime refuses the bridge script, the last before the home page
    if (auto f = control<StandinControl_FailScript_t>("StandinControl_FailScript")) f(4, hr);
  } else {
    throw std::runtime_error("test hooks: unknown failure stage " + stage);
  }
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
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  if (SUCCEEDED(CoGetApartmentType(&type, &qualifier))) gApartment = type;
  // A recorder that is not in place would let a test pass on silence.
  if (!gRecording) throw std::runtime_error("test hooks: imports not patched");
  if (platform::getEnv("ZP_TEST_NO_RUNTIME")) {
    if (auto f = control<StandinControl_SetVersion_t>("StandinControl_SetVersion")) f(nullptr);
  }
  if (auto hr = platform::getEnv("ZP_TEST_FAIL_ENVIRONMENT"))
    failStart(static_cast<HRESULT>(std::stoul(*hr, nullptr, 16)));
  if (auto hr = platform::getEnv("ZP_TEST_FAIL_VERSION")) {
    if (auto f = control<StandinControl_FailVersion_t>("StandinControl_FailVersion"))
      f(static_cast<HRESULT>(std::stoul(*hr, nullptr, 16)));
  }
  if (platform::getEnv("ZP_TEST_PANIC")) throw std::runtime_error("test fault on the UI thread");
  if (auto kind = platform::getEnv("ZP_TEST_FAULT")) zpTestFault(kind->c_str());
}

bool peerDiscovery() { return false; }

void hostReady(webview2::WebView& host) {
  gHost = &host;
  gHostWindow = host.Window();
  gHostProc =
      reinterpret_cast<WNDPROC>(SetWindowLongPtrW(host.Window(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&proc)));
  // One command once the loop runs (the screenshot of full-screen uses it).
  if (auto cmd = platform::getEnv("ZP_TEST_COMMAND")) host.Dispatch([c = *cmd] { (void)command(c); });
}

}  // namespace zp::test::hooks
