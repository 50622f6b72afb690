// The process-wide application log. Each entry is "YYYY/MM/DD HH:MM:SS message"
// plus a line feed unless the message ends with one, written whole in one write
// under the logger's lock, so any thread may log.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/platform.h"

namespace zp::log {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view entry) = 0;
};

// Replaces where entries go. A null sink discards everything, which is also
// where entries go before the log is opened.
void setSink(std::shared_ptr<Sink> sink);

// Writes one entry with the message as it stands.
void print(std::string_view message);

template <class... A>
void printf(std::string_view fmt, const A&... args) {
  print(format(fmt, args...));
}

// The entry for a message at a given time; exposed for tests.
std::string entry(std::string_view message, std::time_t when);

inline constexpr uintmax_t kRotateAbove = 524288;

// Opens dataDir/zephlora.log for appending, first moving a file larger than
// kRotateAbove bytes to zephlora.log.old. Directs the logger to it and returns
// it; on failure directs the logger to the discarding sink and returns null.
std::shared_ptr<platform::AppendFile> startLog(const std::string& dataDir);

}  // namespace zp::log
