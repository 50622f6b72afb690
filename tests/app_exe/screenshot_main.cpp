// Shows zephlora.exe for a photograph: starts the program (argv[1]) with a
// data folder of its own in the working folder, in the given way (argv[2]:
// default, maximized or fullscreen; full-screen needs the test build, which
// takes the F11 command), writes ready.txt once the window has settled, and
// closes the program when shot.done appears.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/geometry.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 64;
  namespace fs = std::filesystem;
  const std::wstring exe = argv[1], mode = argv[2];
  const fs::path local = fs::current_path() / L"local";
  fs::create_directories(local / L"Zephlora");
  SetEnvironmentVariableW(L"LOCALAPPDATA", local.c_str());
  if (mode == L"maximized") {
    zp::app::WindowPlacement p;
    p.ShowCmd = zp::app::kShowMaximized;
    p.NormalPosition = {160, 120, 1120, 720};
    if (!zp::app::writePlacementFile((local / L"Zephlora" / L"window.dat").string(), p)) return 65;
  }
  if (mode == L"fullscreen") SetEnvironmentVariableW(L"ZP_TEST_COMMAND", L"key 122");

  std::wstring cmd = L"\"" + exe + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 66;
  CloseHandle(pi.hThread);
  HWND w = nullptr;
  for (int i = 0; i < 600 && !w; ++i) {
    Sleep(100);
    w = FindWindowW(L"webview", L"Zephlora");
  }
  if (!w) {
    TerminateProcess(pi.hProcess, 99);
    return 67;
  }
  Sleep(3000);  // painted and, for full-screen, switched
  std::ofstream(L"ready.txt") << "ready\n";
  for (int i = 0; i < 600 && !fs::exists(L"shot.done"); ++i) Sleep(100);
  PostMessageW(w, WM_CLOSE, 0, 0);
  if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 99);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}
