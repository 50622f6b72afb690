/*
 * Implements the platform services on the Win32 API. Text is UTF-8 on the callers' side, so names
 * and paths are widened before a W function is called and results are narrowed on the way back.
 * lastResortDir only joins a path and creates nothing. AppendFile::open gives out a WinAppendFile,
 * which takes over the handle and sends each write straight to the system.
 */
#include <windows.h>
#include <bcrypt.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/paths.h"
#include "base/platform.h"
#include "base/utf.h"
#include "base/win.h"

namespace zp::platform {

std::optional<std::string> getEnv(const std::string& name) {
  const std::wstring wname = win::wide(name);
  // The sizing call counts the terminating null, the filling call does not: for the value abc n is
  // 4 and got is 3, so the resize drops the null.
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring buf(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(got);
  return win::narrow(buf);
}

void setEnv(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(win::wide(name).c_str(), win::wide(value).c_str());
}

void unsetEnv(const std::string& name) { SetEnvironmentVariableW(win::wide(name).c_str(), nullptr); }

Error makePrivateDir(const std::string& path) {
  // The folders under the user's profile are the user's already.
  std::error_code ec;
  // A folder that is already there sets no error, so repeated calls succeed.
  std::filesystem::create_directories(toPath(path), ec);
  if (ec) return Error("mkdir " + path + ": " + ec.message());
  return {};
}

std::string lastResortDir(const std::string& base, const std::string& prefix) {
  return pathString(toPath(base) / toPath(prefix));
}

Result<std::string> userCacheDir() {
  auto v = getEnv("LOCALAPPDATA");
  if (!v || v->empty()) return Error("%LocalAppData% is not defined");
  return *v;
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  std::wstring p(buf, n);
  while (p.size() > 3 && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
  return win::narrow(p);
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  // Microsoft's localtime_s takes the result first and the time second, the reverse of C11's.
  localtime_s(&out, &t);
  return out;
}

Error randomBytes(void* buf, size_t n) {
  // BCryptGenRandom rejects an empty request (STATUS_INVALID_PARAMETER) and
  // takes a ULONG count, so ask in pieces and never for nothing.
  auto* p = static_cast<PUCHAR>(buf);
  while (n > 0) {
    // At most 1 GiB goes into one call, which fits a ULONG: 2.5 GiB takes two full pieces and one
    // of half a GiB.
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(n, 1u << 30));
    const NTSTATUS st = BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st != 0) return Error(format("BCryptGenRandom: status %08x", static_cast<uint32_t>(st)));
    p += chunk;
    n -= chunk;
  }
  return {};
}

int processId() { return static_cast<int>(GetCurrentProcessId()); }

void binaryStdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

namespace {

class WinAppendFile final : public AppendFile {
 public:
  explicit WinAppendFile(win::Handle h) : h_(std::move(h)) {}

  Error write(std::string_view data) override {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of the file.
    DWORD written = 0;
    if (!WriteFile(h_.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr)) {
      // The code is read before any string is built, since other calls can replace it.
      const DWORD e = GetLastError();
      return Error("write: " + win::errorText(e));
    }
    return {};
  }

  intptr_t native() const override { return reinterpret_cast<intptr_t>(h_.get()); }

 private:
  win::Handle h_;
};

}  // namespace

Result<std::unique_ptr<AppendFile>> AppendFile::open(const std::string& path) {
  // The wide path outlives the call: freeing a temporary between the call and
  // GetLastError could change the error.
  const std::wstring wpath = win::wide(path);
  // FILE_SHARE_DELETE lets the file be renamed or deleted while it is open, which startLog's
  // rotation needs if another process still holds it; OPEN_ALWAYS creates a missing file.
  win::Handle h(CreateFileW(wpath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) {
    const DWORD e = GetLastError();
    return Error("open " + path + ": " + win::errorText(e));
  }
  return std::unique_ptr<AppendFile>(std::make_unique<WinAppendFile>(std::move(h)));
}

}  // namespace zp::platform
