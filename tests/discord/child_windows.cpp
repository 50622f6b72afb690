#include <windows.h>

#include <thread>

#include "base/win.h"
#include "child.h"

namespace zp::test {
namespace {

// Under Wine the build's paths are Unix paths; the root is drive Z:.
std::wstring windowsPath(std::string p) {
  if (!p.empty() && p[0] == '/') {
    for (char& c : p)
      if (c == '/') c = '\\';
    p = "Z:" + p;
  }
  return win::wide(p);
}

Error lastError(const std::string& what) { return Error(what + ": " + win::errorText(GetLastError())); }

}  // namespace

Result<ChildRun> runChild(const std::string& exe, const std::string& input, std::chrono::milliseconds timeout) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE inR, inW, outR, outW;
  if (!CreatePipe(&inR, &inW, &sa, 0)) return lastError("CreatePipe");
  if (!CreatePipe(&outR, &outW, &sa, 0)) {
    CloseHandle(inR), CloseHandle(inW);
    return lastError("CreatePipe");
  }
  SetHandleInformation(inW, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inR;
  si.hStdOutput = outW;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  std::wstring app = windowsPath(exe);
  std::wstring cmd = L"\"" + app + L"\"";
  const BOOL started = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  const DWORD startErr = GetLastError();
  CloseHandle(inR);
  CloseHandle(outW);
  if (!started) {
    CloseHandle(inW), CloseHandle(outR);
    SetLastError(startErr);
    return lastError("CreateProcessW " + exe);
  }

  ChildRun run;
  std::thread reader([&] {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(outR, buf, sizeof buf, &n, nullptr) && n > 0) run.out.append(buf, n);
  });
  DWORD written = 0;
  WriteFile(inW, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
  CloseHandle(inW);

  const bool timedOut = WaitForSingleObject(pi.hProcess, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0;
  if (timedOut) TerminateProcess(pi.hProcess, 1);
  WaitForSingleObject(pi.hProcess, INFINITE);
  reader.join();  // the output pipe ends with the process
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(outR);
  if (timedOut) return Error(exe + " did not finish in time; output so far: " + run.out);
  run.exitCode = static_cast<int>(code);
  return run;
}

}  // namespace zp::test
