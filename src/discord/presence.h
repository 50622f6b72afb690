// Discord rich presence over the Discord client's local IPC pipe: a handshake
// with the application id, then SET_ACTIVITY commands. Off while the
// application id is empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "discord/activity.h"
#include "discord/pipe.h"

namespace zp::discord {

inline constexpr uint32_t kOpHandshake = 0;
inline constexpr uint32_t kOpFrame = 1;

// One frame: opcode and payload length, both 32-bit little-endian, then the payload.
std::string frame(uint32_t opcode, std::string_view payload);

// Encodes the payload and writes it as one frame with a single write.
Error dcWrite(Pipe& conn, uint32_t opcode, const json::Json& payload);

// The text cut to Discord's limits, counted in code points: more than 120
// becomes 119 and "…"; a single code point gets a space appended, because
// Discord refuses texts shorter than two.
std::string fit(std::string_view text);

// The activity object that presenceSet sends for the page's record.
json::Json activityObject(const Activity& a, const std::string& homeURL);

class Presence {
 public:
  // Opens pipe number n; the platform's openPipe unless a caller needs to
  // stand between presence and the pipe.
  using Opener = std::function<Result<std::shared_ptr<Pipe>>(int n)>;

  // Presence is off when appID is empty. The small image is homeURL + "icon-512.png".
  Presence(std::string appID, std::string homeURL, Opener open = openPipe);
  // Ends a live connection; its reader then finishes on its own.
  ~Presence();
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  // Sends SET_ACTIVITY with the activity object, or with null to clear it.
  // True when the frame was written.
  bool dcSend(const std::optional<json::Json>& activity);
  bool presenceSet(const Activity& a);

  // Waits until a connection is (or is no longer) held; false on timeout.
  // Lets a caller see the reader forget a connection the client ended.
  bool waitConnected(bool want, std::chrono::milliseconds timeout);

 private:
  struct State {
    Mutex dcMu;  // held for a whole send and for every change of dcConn
    std::shared_ptr<Pipe> dcConn GUARDED_BY(dcMu);
    std::condition_variable changed;  // dcConn changed
  };

  std::shared_ptr<Pipe> dcConnect() REQUIRES(st_->dcMu);
  static bool startReader(const std::shared_ptr<State>& st, const std::shared_ptr<Pipe>& conn);

  const std::string appID_;
  const std::string homeURL_;
  const Opener open_;
  const std::shared_ptr<State> st_;  // shared with the readers, which may outlive this object
};

}  // namespace zp::discord
