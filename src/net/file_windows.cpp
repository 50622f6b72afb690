// Files for serving, on Windows: wide paths, the system's error texts.
#include <windows.h>

#include "base/win.h"
#include "net/http.h"

namespace zp::net {

namespace {

class WinFile final : public File {
 public:
  WinFile(win::Handle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}

  Error seek(int64_t offset) override {
    LARGE_INTEGER li;
    li.QuadPart = offset;
    if (!SetFilePointerEx(h_.get(), li, nullptr, FILE_BEGIN)) return fail("seek", GetLastError());
    return {};
  }

  Result<size_t> read(char* buf, size_t n) override {
    DWORD got = 0;
    const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    if (!ReadFile(h_.get(), buf, want, &got, nullptr)) {
      const DWORD err = GetLastError();
      if (err == ERROR_HANDLE_EOF) return size_t{0};
      return fail("read", err);
    }
    return static_cast<size_t>(got);
  }

  Result<Info> info() override {
    BY_HANDLE_FILE_INFORMATION fi;
    if (!GetFileInformationByHandle(h_.get(), &fi)) return fail("stat", GetLastError());
    Info i;
    i.size = static_cast<int64_t>((static_cast<uint64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow);
    // FILETIME counts 100 ns steps from 1601-01-01.
    const uint64_t ticks =
        (static_cast<uint64_t>(fi.ftLastWriteTime.dwHighDateTime) << 32) | fi.ftLastWriteTime.dwLowDateTime;
    constexpr uint64_t kEpochDiff = 116444736000000000ULL;
    const int64_t unix100ns = static_cast<int64_t>(ticks) - static_cast<int64_t>(kEpochDiff);
    i.modTime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(unix100ns * 100)));
    return i;
  }

 private:
  // The error code is read by the caller right after the failing call: building
  // the message allocates, which may change it.
  Error fail(const char* op, DWORD err) const {
    return Error(std::string(op) + " " + path_ + ": " + win::errorText(err));
  }

  win::Handle h_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<File>> File::open(const std::string& path) {
  // A file being served may be removed or renamed meanwhile (a download the
  // user deletes while it plays): the response keeps its open handle, and the
  // name goes at once or when the last handle closes.
  win::Handle h(CreateFileW(win::wide(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) {
    const DWORD err = GetLastError();
    return Error("open " + path + ": " + win::errorText(err));
  }
  return std::unique_ptr<File>(std::make_unique<WinFile>(std::move(h), path));
}

Result<std::unique_ptr<ReadSeeker>> openFile(const std::string& path) {
  auto f = File::open(path);
  if (!f.ok()) return f.error();
  return std::unique_ptr<ReadSeeker>(std::move(f.value()));
}

}  // namespace zp::net
