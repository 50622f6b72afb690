/*
 * Wraps the Win32 calls behind starting, restarting and placing the main window. A start calls
 * singleInstance, which takes the named mutex or brings the running window to the front. A restart
 * hides and renames the window, drops that mutex and launches the program again. Both paths share
 * gInstanceMutex, and the new process repeats the singleInstance test against it. Win32Window and
 * defaultSize translate between Win32 structures and the plain geometry types, leaving the sizing
 * rules to code outside.
 */
#include "app/windows/shell_windows.h"

#include <shellapi.h>
#include <shobjidl.h>

#include <thread>

#include "base/log.h"
#include "base/win.h"

namespace zp::app::win {

namespace {

zp::win::Handle gInstanceMutex;  // UI thread only

// Procedures that older systems lack, looked up in the system folder only.
template <class Fn>
Fn systemProc(const wchar_t* library, const char* name) {
  // The module is not freed, so the returned pointer stays valid for the life of the process;
  // darkTitleBar keeps one in a static.
  HMODULE m = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  // A missing library and a missing procedure both give null, so callers have one pointer to test.
  return m ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

}  // namespace

int msg(const std::string& text, unsigned flags) {
  return MessageBoxW(nullptr, zp::win::wide(text).c_str(), zp::win::wide(kCaption).c_str(), flags | kMbForeground);
}

void openExternal(const std::string& target) {
  ShellExecuteW(nullptr, L"open", zp::win::wide(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

ShellActions shellActions() { return {msg, openExternal}; }

void setAppUserModelID() { SetCurrentProcessExplicitAppUserModelID(zp::win::wide(kAppUserModelID).c_str()); }

HANDLE instanceMutex() { return gInstanceMutex.get(); }

// True means carry on starting: the mutex is new, could not be created at all, or exists while
// handOver reports no window brought forward.
bool singleInstance() {
  // The name outlives the call: freeing a temporary before GetLastError could
  // lose ERROR_ALREADY_EXISTS.
  const std::wstring name = zp::win::wide(kInstanceMutex);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  // Read before the reset below, which may make system calls of its own that overwrite the last
  // error.
  const DWORD created = GetLastError();
  gInstanceMutex.reset(mutex);
  if (!gInstanceMutex) return true;
  if (created != ERROR_ALREADY_EXISTS) return true;
  const std::wstring cls = zp::win::wide(kWindowClass), title = zp::win::wide(kWindowTitle);
  const bool found = handOver(
      [&] {
        // Class and title must both match, so a window that relaunchWith has retitled is not taken
        // for a running instance.
        HWND other = FindWindowW(cls.c_str(), title.c_str());
        if (!other) return false;
        if (IsIconic(other)) ShowWindow(other, SW_RESTORE);
        SetForegroundWindow(other);
        return true;
      },
      [] { Sleep(100); });
  return !found;
}

std::optional<std::wstring> ownPath() {
  // On truncation GetModuleFileNameW returns the buffer size, so only a smaller count means the
  // whole path fitted. The buffer doubles from 260 up to 33280 characters, the first size past the
  // 32768 limit; if that is still too small, the result is nothing.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

// Without a path nothing is touched: the window stays visible and the lock stays held.
void relaunch(HWND window) {
  const std::optional<std::wstring> exe = ownPath();
  if (!exe) return;
  relaunchWith(window, *exe);
}

void relaunchWith(HWND window, const std::wstring& exePath) {
  // The title changes first because FindWindowW also finds hidden windows; under the old title the
  // new process could hand over to this closing one.
  SetWindowTextW(window, zp::win::wide(kClosingTitle).c_str());
  ShowWindow(window, SW_HIDE);
  // Must come before CreateProcessW, or the new process could find the mutex still there and treat
  // this one as the running instance.
  gInstanceMutex.reset();
  // The program's path, quoted, is the whole command line: no arguments.
  std::wstring cmd = L"\"" + exePath + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into its command line, which is why cmd is a mutable buffer. No
  // handles are inherited.
  if (CreateProcessW(exePath.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    // The new instance goes its own way.
    const zp::win::Handle process(pi.hProcess), thread(pi.hThread);
  }
}

// The work area stays all zero if the query fails, and dpi stays 0 where GetDpiForSystem does not
// exist; app::defaultSize receives those values as they are.
DefaultSize defaultSize() {
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  uint32_t dpi = 0;
  using GetDpiForSystemFn = UINT(WINAPI*)();
  if (auto f = systemProc<GetDpiForSystemFn>(L"user32.dll", "GetDpiForSystem")) dpi = f();
  return app::defaultSize(Rect{work.left, work.top, work.right, work.bottom}, dpi);
}

namespace {

// Length and Flags are copied unchecked. SetWindowPlacement needs the right length, so a placement
// passed to setPlacement must carry it, as one filled by getPlacement does.
WINDOWPLACEMENT toWin(const WindowPlacement& p) {
  WINDOWPLACEMENT w{};
  w.length = p.Length;
  w.flags = p.Flags;
  w.showCmd = p.ShowCmd;
  w.ptMinPosition = {p.MinPosition.X, p.MinPosition.Y};
  w.ptMaxPosition = {p.MaxPosition.X, p.MaxPosition.Y};
  w.rcNormalPosition = {p.NormalPosition.Left, p.NormalPosition.Top, p.NormalPosition.Right, p.NormalPosition.Bottom};
  return w;
}

WindowPlacement fromWin(const WINDOWPLACEMENT& w) {
  WindowPlacement p;
  p.Length = w.length;
  p.Flags = w.flags;
  p.ShowCmd = w.showCmd;
  p.MinPosition = {w.ptMinPosition.x, w.ptMinPosition.y};
  p.MaxPosition = {w.ptMaxPosition.x, w.ptMaxPosition.y};
  p.NormalPosition = {w.rcNormalPosition.left, w.rcNormalPosition.top, w.rcNormalPosition.right,
                      w.rcNormalPosition.bottom};
  return p;
}

static_assert(sizeof(WINDOWPLACEMENT) == kPlacementSize);

}  // namespace

intptr_t Win32Window::style() { return GetWindowLongPtrW(hwnd_, GWL_STYLE); }

void Win32Window::setStyle(intptr_t style) { SetWindowLongPtrW(hwnd_, GWL_STYLE, style); }

// Sets the length itself, so p may come in empty; on failure p is left unchanged.
bool Win32Window::getPlacement(WindowPlacement& p) {
  WINDOWPLACEMENT w = toWin(p);
  w.length = sizeof w;
  if (!GetWindowPlacement(hwnd_, &w)) return false;
  p = fromWin(w);
  return true;
}

bool Win32Window::setPlacement(const WindowPlacement& p) {
  const WINDOWPLACEMENT w = toWin(p);
  return SetWindowPlacement(hwnd_, &w) != FALSE;
}

std::optional<MonitorInfo> Win32Window::nearestMonitor() {
  HMONITOR m = MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST);
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  if (!GetMonitorInfoW(m, &mi)) return std::nullopt;
  return MonitorInfo{{mi.rcMonitor.left, mi.rcMonitor.top, mi.rcMonitor.right, mi.rcMonitor.bottom},
                     {mi.rcWork.left, mi.rcWork.top, mi.rcWork.right, mi.rcWork.bottom}};
}

// With MONITOR_DEFAULTTONULL a null monitor means the rectangle touches no screen at all.
bool Win32Window::onSomeMonitor(const Rect& r) {
  const RECT rc{r.Left, r.Top, r.Right, r.Bottom};
  return MonitorFromRect(&rc, MONITOR_DEFAULTTONULL) != nullptr;
}

void Win32Window::setPos(int x, int y, int width, int height, uint32_t flags) {
  SetWindowPos(hwnd_, HWND_TOP, x, y, width, height, flags);
}

void Win32Window::darkTitleBar() {
  using SetAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
  // Looked up once, on the first call, and shared by every Win32Window.
  static const auto set = systemProc<SetAttributeFn>(L"dwmapi.dll", "DwmSetWindowAttribute");
  if (!set) return;
  darkTitleBarWith([this](uint32_t attribute) {
    const BOOL on = TRUE;
    return static_cast<int32_t>(set(hwnd_, attribute, &on, sizeof on));
  });
}

}  // namespace zp::app::win
