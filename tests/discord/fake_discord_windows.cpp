/*
 * Backs the fake with Windows named pipes opened for overlapped I/O. Reads, writes and connects go
 * through overlapped, which adds a time limit and returns an Outcome. listen creates the first
 * pipe instance; accept waits for a client on it, hands that instance to a PipeConn and creates a
 * new one under the same name. block instead fills a pipe limited to one instance, and the host
 * keeps those handles open until it is destroyed.
 */
#include <windows.h>

#include <vector>

#include "base/format.h"
#include "base/win.h"
#include "fake_discord.h"

namespace zp::test {
namespace {

std::wstring pipePath(int n) { return win::wide(format("\\\\.\\pipe\\discord-ipc-%d", n)); }

// GetLastError must still hold the failed call's code, so nothing may come between.
Error lastError(const std::string& what) { return Error(what + ": " + win::errorText(GetLastError())); }

bool ended(DWORD e) { return e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED || e == ERROR_NO_DATA; }

// On a timeout err normally holds the cancel's code as well, so timedOut has to be looked at
// before err is interpreted.
struct Outcome {
  DWORD n = 0;
  DWORD err = 0;  // 0 when the request succeeded
  bool timedOut = false;
};

// Runs one overlapped request on h and waits for it, cancelling it on
// timeout. start issues the request and returns its BOOL result.
template <class Start>
Outcome overlapped(HANDLE h, std::chrono::milliseconds timeout, Start start) {
  Outcome o;
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ov.hEvent) {
    o.err = GetLastError();
    return o;
  }
  // A request that succeeds at once skips the wait, and GetOverlappedResult below fetches its byte
  // count.
  if (!start(&ov)) {
    const DWORD e = GetLastError();
    if (e != ERROR_IO_PENDING) {  // failed at once: nothing is pending
      CloseHandle(ov.hEvent);
      o.err = e;
      return o;
    }
    if (WaitForSingleObject(ov.hEvent, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
      CancelIoEx(h, &ov);
      o.timedOut = true;
    }
  }
  // The wait flag is TRUE because ov and the caller's buffer must outlive the request: even a
  // cancelled one has to complete before this function returns.
  if (GetOverlappedResult(h, &ov, &o.n, TRUE)) o.timedOut = false;  // finished before the cancel took
  else o.err = GetLastError();
  CloseHandle(ov.hEvent);
  return o;
}

Error failure(const char* what, const Outcome& o) {
  if (o.timedOut) return Error(std::string(what) + ": timed out");
  return Error(std::string(what) + ": " + win::errorText(o.err));
}

class PipeConn : public FakeConn {
 public:
  explicit PipeConn(HANDLE h) : h_(h) {}
  ~PipeConn() override { close(); }

  Error send(std::string_view bytes, std::chrono::milliseconds timeout) override {
    const Outcome o = overlapped(h_, timeout, [&](OVERLAPPED* ov) {
      return WriteFile(h_, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, ov);
    });
    if (o.err) return failure("WriteFile", o);
    if (o.n != bytes.size()) return Error("WriteFile: short write");
    return {};
  }

  void close() override {
    if (h_ == INVALID_HANDLE_VALUE) return;
    // DisconnectNamedPipe discards bytes the client has not read yet.
    DisconnectNamedPipe(h_);
    CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 protected:
  Result<size_t> readSome(char* buf, size_t cap, std::chrono::milliseconds timeout) override {
    const Outcome o = overlapped(
        h_, timeout, [&](OVERLAPPED* ov) { return ReadFile(h_, buf, static_cast<DWORD>(cap), nullptr, ov); });
    // An ended pipe becomes 0 bytes, which waitEnded takes as success and fill as an error.
    if (o.err && !o.timedOut && ended(o.err)) return size_t{0};
    if (o.err) return failure("ReadFile", o);
    return size_t{o.n};
  }

 private:
  HANDLE h_;
};

// With first set, creation fails when the name already exists, so listen cannot join another
// server's pipe; later instances must leave the flag out.
HANDLE newInstance(const std::wstring& name, bool first) {
  return CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
}

// Keeps one instance listening at all times, as the client does, so the name
// exists while earlier clients are connected.
class PipeListener : public FakeDiscord {
 public:
  PipeListener(std::wstring name, HANDLE inst) : name_(std::move(name)), inst_(inst) {}
  ~PipeListener() override {
    if (inst_ != INVALID_HANDLE_VALUE) CloseHandle(inst_);
  }

  Result<std::unique_ptr<FakeConn>> accept(std::chrono::milliseconds timeout) override {
    if (inst_ == INVALID_HANDLE_VALUE) return Error("no listening instance");
    // After a timeout inst_ stays in place, so accept can be called again.
    const Outcome o = overlapped(inst_, timeout, [&](OVERLAPPED* ov) { return ConnectNamedPipe(inst_, ov); });
    // A client that came before the wait (and maybe already left) is a connection too.
    if (o.err && o.err != ERROR_PIPE_CONNECTED && o.err != ERROR_NO_DATA) return failure("ConnectNamedPipe", o);
    auto conn = std::unique_ptr<FakeConn>(new PipeConn(inst_));
    // If this fails, inst_ is invalid and the next accept reports it.
    inst_ = newInstance(name_, false);
    return conn;
  }

 private:
  std::wstring name_;
  HANDLE inst_;
};

}  // namespace

struct FakeDiscordHost::Impl {
  std::vector<HANDLE> blocked;
};

FakeDiscordHost::FakeDiscordHost() : impl_(std::make_unique<Impl>()) {}

FakeDiscordHost::~FakeDiscordHost() {
  for (HANDLE h : impl_->blocked) CloseHandle(h);
}

Result<std::unique_ptr<FakeDiscord>> FakeDiscordHost::listen(int n) {
  const std::wstring name = pipePath(n);
  HANDLE inst = newInstance(name, true);
  if (inst == INVALID_HANDLE_VALUE) return lastError("CreateNamedPipeW");
  return std::unique_ptr<FakeDiscord>(new PipeListener(name, inst));
}

Error FakeDiscordHost::block(int n) {
  // One instance only, taken by a client of our own: every other client is told the pipe is busy.
  const std::wstring name = pipePath(n);
  HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  if (server == INVALID_HANDLE_VALUE) return lastError("CreateNamedPipeW");
  // Stored before the client is opened, so the destructor closes it even when that fails.
  impl_->blocked.push_back(server);
  HANDLE client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (client == INVALID_HANDLE_VALUE) return lastError("CreateFileW");
  impl_->blocked.push_back(client);
  return {};
}

std::string FakeDiscordHost::dir() const { return {}; }

bool FakeDiscordHost::exists(int n) const {
  // No connection is made. A busy pipe lets the wait run out with another code than file-not-found
  // and so counts as existing.
  if (WaitNamedPipeW(pipePath(n).c_str(), 1)) return true;
  return GetLastError() != ERROR_FILE_NOT_FOUND;
}

}  // namespace zp::test
