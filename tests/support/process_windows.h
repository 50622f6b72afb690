// The Windows suites' child processes, and the build's paths as Wine shows them.
#pragma once

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

namespace zp::test {

// The build's paths are the host's; Wine shows its root as drive Z:.
inline std::string windowsPath(std::string p) {
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

// A run of a program; stopped by its own handle if the test did not see it end.
struct Child {
  HANDLE process = nullptr;
  DWORD pid = 0;

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept : process(std::exchange(o.process, nullptr)), pid(o.pid) {}
  ~Child() {
    if (!process) return;
    if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) TerminateProcess(process, 99);
    CloseHandle(process);
  }

  // Started with the environment of the moment; in workDir, or the suite's
  // own working folder when it is empty. Without a process when it failed.
  static Child start(const std::filesystem::path& exe, const std::wstring& args = L"",
                     const std::filesystem::path& workDir = {}) {
    std::wstring cmd = L"\"" + exe.wstring() + L"\"" + (args.empty() ? L"" : L" " + args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    Child c;
    if (CreateProcessW(exe.wstring().c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                       workDir.empty() ? nullptr : workDir.wstring().c_str(), &si, &pi)) {
      CloseHandle(pi.hThread);
      c.process = pi.hProcess;
      c.pid = pi.dwProcessId;
    }
    return c;
  }

  bool running() const { return process && WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

  // The exit code; -1 when it did not end in time (it is then stopped), -2
  // when it never started.
  long wait(std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    if (!process) return -2;
    if (WaitForSingleObject(process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
      TerminateProcess(process, 99);
      WaitForSingleObject(process, 10000);
      return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return static_cast<long>(code);
  }

  // The program's visible main window once it shows; null on timeout or exit.
  HWND window(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end && running()) {
      struct Find {
        DWORD pid;
        HWND found;
      } f{pid, nullptr};
      EnumWindows(
          [](HWND h, LPARAM lp) -> BOOL {
            auto* f = reinterpret_cast<Find*>(lp);
            DWORD owner = 0;
            GetWindowThreadProcessId(h, &owner);
            wchar_t cls[32] = {};
            GetClassNameW(h, cls, 32);
            if (owner == f->pid && std::wstring(cls) == L"webview" && IsWindowVisible(h)) {
              f->found = h;
              return FALSE;
            }
            return TRUE;
          },
          reinterpret_cast<LPARAM>(&f));
      if (f.found) return f.found;
      Sleep(100);
    }
    return nullptr;
  }
};

}  // namespace zp::test
