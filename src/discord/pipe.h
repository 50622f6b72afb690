// A connection to the Discord desktop client's local IPC pipe. The platform
// file finds the client's endpoint and connects to it; it never creates one.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zp::discord {

// The longest a write (or a connect) waits for the Discord client. Sends run
// on the UI thread: a client that stopped reading must not freeze the window.
inline constexpr std::chrono::milliseconds kWriteLimit{1000};

class Pipe {
 public:
  virtual ~Pipe() = default;

  // Writes all of data as one write. Safe while another thread is blocked in
  // read. A client that takes nothing for kWriteLimit fails the write; part
  // of the data may have gone, so the connection is of no further use.
  virtual Error write(std::string_view data) = 0;
  // Blocks until some bytes arrive; 0 means the pipe ended or was closed.
  virtual Result<size_t> read(char* buf, size_t cap) = 0;
  // Ends the connection: a blocked read returns 0, and so does every later
  // read; nothing is written after it. The other side sees the end at once
  // with Unix sockets; a Windows pipe handle is closed when its last owner
  // (the reader, which the close wakes) lets go of it.
  virtual void close() = 0;
};

// The endpoint of pipe number n (0 to 9).
std::string pipeName(int n);

// Connects to pipe number n when the Discord client offers it.
Result<std::shared_ptr<Pipe>> openPipe(int n);

}  // namespace zp::discord
