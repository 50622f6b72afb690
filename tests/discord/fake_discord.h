// A stand-in for the Discord desktop client's IPC endpoint, listening the way
// the client does: Unix sockets named discord-ipc-N in a private folder that
// XDG_RUNTIME_DIR points at, or Windows named pipes \\.\pipe\discord-ipc-N.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zp::test {

using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds kWait = 30s;

struct Frame {
  uint32_t opcode = 0;
  uint32_t length = 0;  // the header's length field
  std::string payload;
  std::string raw;  // header and payload as they arrived
};

// One client connection, seen from the Discord side.
class FakeConn {
 public:
  virtual ~FakeConn() = default;

  // The next frame: 8 header bytes, then as many payload bytes as the header says.
  Result<Frame> readFrame(std::chrono::milliseconds timeout = kWait);
  // Reads and drops bytes until the client ends the connection; false on timeout.
  bool waitEnded(std::chrono::milliseconds timeout = kWait);

  // Writes all bytes to the client; an error when the client does not take them in time.
  virtual Error send(std::string_view bytes, std::chrono::milliseconds timeout = kWait) = 0;
  // Ends the connection as the client does when it quits.
  virtual void close() = 0;

 protected:
  // Some bytes, or 0 when the client ended the connection; an error on timeout.
  virtual Result<size_t> readSome(char* buf, size_t cap, std::chrono::milliseconds timeout) = 0;

 private:
  Error fill(size_t n, std::chrono::steady_clock::time_point deadline);
  std::string pending_;
};

// A listening pipe number.
class FakeDiscord {
 public:
  virtual ~FakeDiscord() = default;
  // The next client; an error when none comes in time.
  virtual Result<std::unique_ptr<FakeConn>> accept(std::chrono::milliseconds timeout = kWait) = 0;
};

// Where the fake's pipes live, for the life of this object.
class FakeDiscordHost {
 public:
  FakeDiscordHost();
  ~FakeDiscordHost();
  FakeDiscordHost(const FakeDiscordHost&) = delete;
  FakeDiscordHost& operator=(const FakeDiscordHost&) = delete;

  Result<std::unique_ptr<FakeDiscord>> listen(int n);
  // Pipe n exists but takes no client: a stale socket, or a pipe whose only instance is busy.
  Error block(int n);
  bool exists(int n) const;
  // The folder of the Unix sockets; empty for Windows pipes.
  std::string dir() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zp::test
