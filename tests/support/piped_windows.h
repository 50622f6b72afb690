// A child program fed on its standard input and read from its standard
// output, for the Windows suites.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/win.h"

namespace zp::test {

struct PipedRun {
  std::string error;  // why it did not start or end in time; empty when it ended
  DWORD exitCode = 0xFFFFFFFF;
  std::string out;
};

// Writes input and closes the child's standard input, then reads its output
// until it ends. It inherits the environment and is stopped when it runs
// longer than timeout.
inline PipedRun runPiped(const std::wstring& exe, const std::string& input, std::chrono::milliseconds timeout,
                         DWORD flags = 0) {
  PipedRun run;
  const auto fail = [&](const std::string& what) {
    run.error = what + ": " + win::errorText(GetLastError());
    return run;
  };
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE inR, inW, outR, outW;
  if (!CreatePipe(&inR, &inW, &sa, 0)) return fail("CreatePipe");
  if (!CreatePipe(&outR, &outW, &sa, 0)) {
    const DWORD err = GetLastError();
    CloseHandle(inR), CloseHandle(inW);
    SetLastError(err);
    return fail("CreatePipe");
  }
  // The child must not hold our ends, or the pipes never report its end.
  SetHandleInformation(inW, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inR;
  si.hStdOutput = outW;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  std::wstring cmd = L"\"" + exe + L"\"";
  const BOOL started =
      CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si, &pi);
  const DWORD startErr = GetLastError();
  CloseHandle(inR);
  CloseHandle(outW);
  if (!started) {
    CloseHandle(inW), CloseHandle(outR);
    SetLastError(startErr);
    return fail("CreateProcessW " + win::narrow(exe));
  }

  // Read while writing, so that neither side waits on a full pipe.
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
  GetExitCodeProcess(pi.hProcess, &run.exitCode);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(outR);
  if (timedOut) run.error = win::narrow(exe) + " did not finish in time; output so far: " + run.out;
  return run;
}

}  // namespace zp::test
