/*
 * Turns an activity record into a command for the Discord client and sends it over a connection
 * opened on first need. presenceSet builds the activity object, dcSend wraps it in a command, and
 * dcWrite encodes and frames it. Each connection has a detached reader that discards incoming
 * bytes and, when the pipe ends, clears the shared dcConn, so a later send connects afresh. Sender
 * and reader meet only in State, under dcMu.
 */
#include "discord/presence.h"

#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/platform.h"
#include "base/utf.h"

namespace zp::discord {

std::string frame(uint32_t opcode, std::string_view payload) {
  std::string out;
  out.reserve(8 + payload.size());
  const auto put32 = [&](uint32_t v) {
    // Lowest byte first whatever the host's byte order: 258 goes out as 02 01 00 00.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put32(opcode);
  put32(static_cast<uint32_t>(payload.size()));
  out += payload;
  return out;
}

Error dcWrite(Pipe& conn, uint32_t opcode, const json::Json& payload) {
  auto text = json::write(payload);
  if (!text.ok()) return text.error();
  return conn.write(frame(opcode, text.value()));
}

std::string fit(std::string_view text) {
  size_t count = 0;
  size_t cut = 0;  // byte length of the first 119 code points
  for (size_t pos = 0; pos < text.size();) {
    pos += utf::decode(text, pos).width;
    // The cut is only remembered here, since a text of exactly 120 code points is still returned
    // whole; the 121st triggers the shortening.
    if (++count == 119) cut = pos;
    if (count > 120) return std::string(text.substr(0, cut)) + "\xE2\x80\xA6";
  }
  if (count == 1) return std::string(text) + " ";
  return std::string(text);
}

json::Json activityObject(const Activity& a, const std::string& homeURL) {
  const std::string icon = homeURL + "icon-512.png";
  // The limit counts bytes, not code points; an empty or longer image address gives way to the
  // icon.
  const std::string& image = !a.Image.empty() && a.Image.size() <= 250 ? a.Image : icon;
  json::Json act = json::Json::object();
  act["type"] = 3;
  act["details"] = fit(a.Title);
  if (!a.Sub.empty()) act["state"] = fit(a.Sub);
  else if (a.Paused) act["state"] = "Paused";
  act["assets"] = {
      {"large_image", image}, {"large_text", "Zephlora"}, {"small_image", icon}, {"small_text", "Zephlora"}};
  if (!a.Paused && a.Start > 0) {
    json::Json ts = {{"start", a.Start}};
    // An end at or before the start is left out: start 100 with end 100 sends the start alone.
    if (a.Start < a.End) ts["end"] = a.End;
    act["timestamps"] = std::move(ts);
  }
  return act;
}

Presence::Presence(std::string appID, std::string homeURL, Opener open)
    : appID_(std::move(appID)), homeURL_(std::move(homeURL)), open_(std::move(open)), st_(std::make_shared<State>()) {}

Presence::~Presence() {
  MutexLock lock(st_->dcMu);
  if (st_->dcConn) {
    st_->dcConn->close();
    // The reader keeps its own references to the pipe and State. Once it gets the lock it finds
    // dcConn changed and leaves without touching it.
    st_->dcConn.reset();
  }
}

bool Presence::startReader(const std::shared_ptr<State>& st, const std::shared_ptr<Pipe>& conn) {
  try {
    std::thread([st, conn] {
      // The client's answers, errors included, are of no use here.
      char buf[4096];
      for (;;) {
        auto got = conn->read(buf, sizeof buf);
        if (!got.ok() || got.value() == 0) break;
      }
      {
        MutexLock lock(st->dcMu);
        if (st->dcConn != conn) return;  // already forgotten, maybe replaced by a newer connection
        st->dcConn.reset();
      }
      st->changed.notify_all();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::shared_ptr<Pipe> Presence::dcConnect() {
  // A held connection may already be dead without the reader having noticed; the write in dcSend
  // then fails and drops it.
  if (st_->dcConn) return st_->dcConn;
  const json::Json hello = {{"v", 1}, {"client_id", appID_}};
  for (int n = 0; n <= 9; ++n) {
    auto opened = open_(n);
    if (!opened.ok()) continue;
    std::shared_ptr<Pipe> conn = std::move(opened).value();
    // An endpoint that opens but fails the handshake, or gets no reader thread, is closed and the
    // next number is tried.
    if (dcWrite(*conn, kOpHandshake, hello) || !startReader(st_, conn)) {
      conn->close();
      continue;
    }
    // A reader that ends at once still waits for dcMu, held by dcSend, so it cannot miss this
    // assignment and leave a dead connection held.
    st_->dcConn = conn;
    st_->changed.notify_all();
    return conn;
  }
  return nullptr;
}

bool Presence::dcSend(const std::optional<json::Json>& activity) {
  MutexLock lock(st_->dcMu);
  if (appID_.empty()) return false;
  std::shared_ptr<Pipe> conn = dcConnect();
  if (!conn) return false;
  const auto nonce =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const json::Json payload = {
      {"cmd", "SET_ACTIVITY"},
      {"args", {{"pid", platform::processId()}, {"activity", activity ? *activity : json::Json(nullptr)}}},
      {"nonce", std::to_string(nonce)}};
  if (Error err = dcWrite(*conn, kOpFrame, payload)) {
    log::printf("discord: %v", err);
    conn->close();
    // This activity is not retried; the next dcSend starts again from pipe 0.
    st_->dcConn.reset();
    st_->changed.notify_all();
    return false;
  }
  return true;
}

bool Presence::presenceSet(const Activity& a) { return dcSend(activityObject(a, homeURL_)); }

bool Presence::waitConnected(bool want, std::chrono::milliseconds timeout) {
  UniqueLock lock(st_->dcMu);
  return st_->changed.wait_for(lock.native(), timeout,
                               [&]() REQUIRES(st_->dcMu) { return (st_->dcConn != nullptr) == want; });
}

}  // namespace zp::discord
