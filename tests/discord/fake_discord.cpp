/*
 * Cuts the client's byte stream into frames. readFrame has fill collect bytes in pending_ until
 * the header, then the whole frame, is there, under one deadline for both; the concrete connection
 * supplies the bytes through readSome.
 */
#include "fake_discord.h"

namespace zp::test {

Error FakeConn::fill(size_t n, std::chrono::steady_clock::time_point deadline) {
  char buf[65536];
  // A read may bring more than n bytes; the rest stays in pending_ for the next frame.
  while (pending_.size() < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return Error("timed out waiting for the client");
    auto got = readSome(buf, sizeof buf, left);
    if (!got.ok()) return got.error();
    if (got.value() == 0) return Error("the client ended the connection");
    pending_.append(buf, got.value());
  }
  return {};
}

Result<Frame> FakeConn::readFrame(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (Error e = fill(8, deadline)) return e;
  Frame f;
  // Builds the value from the highest byte down: 2C 01 00 00 gives 0x12C, 300.
  const auto le32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(pending_[at + i]);
    return v;
  };
  f.opcode = le32(0);
  f.length = le32(4);
  if (Error e = fill(8 + size_t{f.length}, deadline)) return e;
  f.raw = pending_.substr(0, 8 + size_t{f.length});
  f.payload = f.raw.substr(8);
  pending_.erase(0, f.raw.size());
  return f;
}

bool FakeConn::waitEnded(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Bytes left from earlier reads are dropped too, unread frames included.
  pending_.clear();
  char buf[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    auto got = readSome(buf, sizeof buf, left);
    if (!got.ok()) return false;
    if (got.value() == 0) return true;
  }
}

}  // namespace zp::test
