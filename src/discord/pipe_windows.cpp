// The Discord client's named pipes. The handle is opened for overlapped I/O:
// on a handle opened for synchronous I/O Windows serialises all requests, so a
// write would wait behind the reader's read that blocks until the client
// speaks. With overlapped I/O each request carries its own OVERLAPPED and
// event, and the reader's read and the sender's write proceed side by side.
#include <windows.h>

#include "base/format.h"
#include "base/mutex.h"
#include "base/win.h"
#include "discord/pipe.h"

namespace zp::discord {
namespace {

class NamedPipe : public Pipe {
 public:
  NamedPipe(win::Handle h, win::Handle closed, std::string name)
      : h_(std::move(h)), closed_(std::move(closed)), name_(std::move(name)) {}

  Error write(std::string_view data) override {
    MutexLock lock(writeMu_);
    const win::Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!ev) return fail("write", GetLastError());
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    DWORD n = 0;
    Error err;
    bool timedOut = false;
    if (!WriteFile(h_.get(), data.data(), static_cast<DWORD>(data.size()), nullptr, &ov)) {
      const DWORD e = GetLastError();
      if (e != ERROR_IO_PENDING) return fail("write", e);
      // A client that reads nothing leaves the write pending once the pipe's
      // buffer is full: give up after the limit. The cancelled write must
      // still complete before ov goes away.
      if (WaitForSingleObject(ev.get(), static_cast<DWORD>(kWriteLimit.count())) != WAIT_OBJECT_0) {
        CancelIoEx(h_.get(), &ov);
        timedOut = true;
      }
    }
    if (!GetOverlappedResult(h_.get(), &ov, &n, TRUE)) {
      const DWORD e = GetLastError();
      err = timedOut && e == ERROR_OPERATION_ABORTED ? Error("write " + name_ + ": timed out") : fail("write", e);
    } else if (n != data.size()) err = Error("write " + name_ + ": short write");
    return err;
  }

  Result<size_t> read(char* buf, size_t cap) override {
    const win::Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!ev) return fail("read", GetLastError());
    return readWith(ev.get(), buf, static_cast<DWORD>(cap));
  }

  void close() override { SetEvent(closed_.get()); }

 private:
  Result<size_t> readWith(HANDLE ev, char* buf, DWORD cap) {
    for (;;) {
      if (WaitForSingleObject(closed_.get(), 0) == WAIT_OBJECT_0) return size_t{0};
      OVERLAPPED ov{};
      ov.hEvent = ev;
      ResetEvent(ev);
      if (!ReadFile(h_.get(), buf, cap, nullptr, &ov)) {
        const DWORD e = GetLastError();
        if (e != ERROR_IO_PENDING && e != ERROR_MORE_DATA)
          return ended(e) ? Result<size_t>(size_t{0}) : fail("read", e);
        if (e == ERROR_IO_PENDING) {
          HANDLE waits[2] = {ev, closed_.get()};
          // Closing cancels the read, which must still complete before ov goes away.
          if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) CancelIoEx(h_.get(), &ov);
        }
      }
      DWORD n = 0;
      if (!GetOverlappedResult(h_.get(), &ov, &n, TRUE)) {
        const DWORD e = GetLastError();
        if (e != ERROR_MORE_DATA) return ended(e) ? Result<size_t>(size_t{0}) : fail("read", e);
      }
      if (n > 0) return size_t{n};
    }
  }

  static bool ended(DWORD e) {
    return e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED || e == ERROR_NO_DATA ||
           e == ERROR_OPERATION_ABORTED;
  }

  Error fail(const char* op, DWORD e) const { return Error(std::string(op) + " " + name_ + ": " + win::errorText(e)); }

  win::Handle h_;
  win::Handle closed_;  // manual-reset, set by close
  std::string name_;
  Mutex writeMu_;  // one write at a time; the reader's reads go beside it
};

}  // namespace

std::string pipeName(int n) { return format("\\\\.\\pipe\\discord-ipc-%d", n); }

Result<std::shared_ptr<Pipe>> openPipe(int n) {
  const std::string name = pipeName(n);
  // OPEN_EXISTING: a client handle on a pipe the Discord client made; never a
  // new pipe. Identification level only: whoever created a pipe of that name
  // first may learn who connected, but cannot act with the user's rights.
  // The wide name outlives the call, so nothing runs between it and GetLastError.
  const std::wstring wname = win::wide(name);
  win::Handle h(CreateFileW(wname.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!h) {
    const DWORD e = GetLastError();
    return Error("open " + name + ": " + win::errorText(e));
  }
  win::Handle closed(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!closed) {
    const DWORD e = GetLastError();
    return Error("open " + name + ": " + win::errorText(e));
  }
  return std::shared_ptr<Pipe>(std::make_shared<NamedPipe>(std::move(h), std::move(closed), name));
}

}  // namespace zp::discord
