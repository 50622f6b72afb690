// libtorrent writes files deeper than MAX_PATH (260 characters) inside the
// cache; the plain Win32 calls, and std::filesystem on top of them, cannot
// reach those. Every call here takes the "\\?\" form of an absolute path,
// which lifts the limit.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/win.h"
#include "p2p/tree.h"

namespace zp::p2p {

namespace {

// The "\\?\" form of a path: absolute, with backslashes only (the prefix
// turns off every other translation).
std::wstring longForm(const std::string& path) {
  std::wstring w = win::wide(path);
  for (wchar_t& c : w) {
    if (c == L'/') c = L'\\';
  }
  if (w.rfind(L"\\\\?\\", 0) == 0) return w;
  // GetFullPathNameW also resolves "." and "..", which the prefixed form
  // would take literally.
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return L"";
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return L"";
  full.resize(n);
  while (full.size() > 3 && full.back() == L'\\') full.pop_back();
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

void removeLong(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return;
  if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    DeleteFileW(path.c_str());
    return;
  }
  // A link to a folder elsewhere goes, never what it points to.
  if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW fd;
    const win::FindHandle h(
        FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0));
    if (h) {
      do {
        const std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        removeLong(path + L"\\" + name);
      } while (FindNextFileW(h.get(), &fd));
    }
  }
  RemoveDirectoryW(path.c_str());
}

}  // namespace

void removeTree(const std::string& path) {
  if (path.empty()) return;
  const std::wstring p = longForm(path);
  if (!p.empty()) removeLong(p);
}

bool readAt(const std::string& path, std::int64_t offset, char* out, std::size_t size) {
  if (path.empty()) return false;
  const std::wstring p = longForm(path);
  if (p.empty()) return false;
  const win::Handle h(CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return false;
  std::size_t got = 0;
  while (got < size) {
    const std::uint64_t at = static_cast<std::uint64_t>(offset) + got;
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 20));
    DWORD n = 0;
    if (!ReadFile(h.get(), out + got, want, &n, &ov) || n == 0) break;
    got += n;
  }
  return got == size;
}

}  // namespace zp::p2p
