// A library planted where the program must never load it from: loading it
// leaves "<name>.loaded" in the folder ZP_PLANTED_MARKS names.
#include <windows.h>

#include <string>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t dir[MAX_PATH], path[MAX_PATH];
  if (!GetEnvironmentVariableW(L"ZP_PLANTED_MARKS", dir, MAX_PATH)) return TRUE;
  const DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  std::wstring name(path, n);
  name.erase(0, name.find_last_of(L"\\/") + 1);
  const std::wstring mark = std::wstring(dir) + L"\\" + name + L".loaded";
  HANDLE h = CreateFileW(mark.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return TRUE;
}
