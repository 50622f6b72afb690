/*
 * Makes and finds files through Win32 calls on paths that longForm has resolved and prefixed. An
 * empty path means that failed, and both functions then return false.
 */
#include <windows.h>

#include "base/win.h"
#include "p2p/deep.h"

namespace zp::p2p::test {

namespace {

// "\\?\" and an absolute path with backslashes.
std::wstring longForm(const std::string& path) {
  std::wstring w = win::wide(path);
  for (wchar_t& c : w) {
    if (c == L'/') c = L'\\';
  }
  wchar_t full[32768];
  const DWORD n = GetFullPathNameW(w.c_str(), 32768, full, nullptr);
  // For a buffer that is too small the call returns the size needed, so a large n is a failure
  // too.
  if (n == 0 || n >= 32768) return L"";
  return L"\\\\?\\" + std::wstring(full, n);
}

}  // namespace

bool writeDeep(const std::string& path, const std::string& data) {
  const std::wstring p = longForm(path);
  if (p.empty()) return false;
  // Each missing folder from the top down (past "\\?\C:\").
  for (size_t i = p.find(L'\\', 7); i != std::wstring::npos; i = p.find(L'\\', i + 1)) {
    // Failure is ignored, since most folders may already exist. In "\\?\C:\a\b" the search from 7
    // first stops at 8, giving "\\?\C:\a".
    CreateDirectoryW(p.substr(0, i).c_str(), nullptr);
  }
  HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD put = 0;
  const bool ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &put, nullptr) && put == data.size();
  CloseHandle(h);
  return ok;
}

bool existsDeep(const std::string& path) {
  const std::wstring p = longForm(path);
  return !p.empty() && GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace zp::p2p::test
