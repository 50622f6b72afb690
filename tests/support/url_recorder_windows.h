// Stands in for the default browser while it lives: https addresses handed to
// the shell are appended to a file by the recorder program instead. Wine's
// shell reads the machine's class for https only, so that one is replaced
// and put back.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

namespace zp::test {

class UrlRecorder {
 public:
  // recorder: the program that appends its second argument to the file
  // named by its first.
  UrlRecorder(const std::filesystem::path& recorder, const std::filesystem::path& record) {
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_,
                        nullptr) != ERROR_SUCCESS)
      return;
    wchar_t old[2048];
    DWORD size = sizeof old, type = 0;
    if (RegQueryValueExW(key_, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(old), &size) == ERROR_SUCCESS &&
        type == REG_SZ)
      old_ = std::wstring(old, size / sizeof(wchar_t)).c_str();
    ok_ = set(L"\"" + recorder.wstring() + L"\" \"" + record.wstring() + L"\" \"%1\"");
  }
  ~UrlRecorder() {
    if (!key_) return;
    if (old_) set(*old_);
    else RegDeleteValueW(key_, nullptr);
    RegCloseKey(key_);
  }
  UrlRecorder(const UrlRecorder&) = delete;
  UrlRecorder& operator=(const UrlRecorder&) = delete;
  bool ok() const { return ok_; }

 private:
  static constexpr const wchar_t* kKey = L"Software\\Classes\\https\\shell\\open\\command";
  bool set(const std::wstring& v) {
    return RegSetValueExW(key_, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                          static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  HKEY key_ = nullptr;
  std::optional<std::wstring> old_;
  bool ok_ = false;
};

}  // namespace zp::test
