// Shared pieces of the loader tests under Wine.
#pragma once

#include <windows.h>
#include <objidl.h>

#include <string>
#include <vector>

namespace zp::loadertest {

// The folder of the test program, where the fixture DLLs are built.
inline std::wstring exeDir() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring p(buf, n);
  return p.substr(0, p.find_last_of(L"\\/"));
}

inline long envNumber(const wchar_t* name) {
  wchar_t buf[32];
  const DWORD n = GetEnvironmentVariableW(name, buf, 32);
  return n && n < 32 ? std::wcstol(buf, nullptr, 10) : 0;
}

inline void setEnv(const wchar_t* name, const wchar_t* value) { SetEnvironmentVariableW(name, value); }

// ASCII only, for messages.
inline std::string narrow(const wchar_t* s) {
  std::string o;
  for (; *s; ++s) o += static_cast<char>(*s);
  return o;
}

}  // namespace zp::loadertest
