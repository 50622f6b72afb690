// The Discord client's answers as they arrive at a connection's reader: any
// bytes, cut into any pieces. The reader takes them all and, once the pipe
// ends, forgets the connection, so the next send connects anew.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "discord/presence.h"
#include "fuzz.h"

namespace {

using namespace std::chrono_literals;

class FeedPipe : public zp::discord::Pipe {
 public:
  FeedPipe(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  zp::Error write(std::string_view) override { return {}; }
  zp::Result<size_t> read(char* buf, size_t cap) override {
    std::lock_guard l(m_);
    if (closed_ || next_ == pieces_.size()) return size_t{0};
    std::string& p = pieces_[next_];
    const size_t n = std::min(cap, p.size() - at_);
    std::memcpy(buf, p.data() + at_, n);
    at_ += n;
    taken_ += n;
    if (at_ == p.size()) ++next_, at_ = 0;
    return n;
  }
  void close() override {
    std::lock_guard l(m_);
    closed_ = true;
  }
  size_t taken() {
    std::lock_guard l(m_);
    return taken_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> pieces_;
  size_t next_ = 0, at_ = 0, taken_ = 0;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zp::fuzz::Input in(data, size);
  std::vector<std::string> pieces;
  size_t total = 0;
  while (!in.empty()) {
    // Pieces of 1 to 256 bytes, or an empty read (which ends the pipe).
    std::string p(in.piece(256));
    if (p.empty()) break;
    total += p.size();
    pieces.push_back(std::move(p));
  }
  auto pipe = std::make_shared<FeedPipe>(pieces);
  std::atomic<int> opened{0};
  zp::discord::Presence presence("1", "https://home.test/", [&](int) -> zp::Result<std::shared_ptr<zp::discord::Pipe>> {
    if (opened++ > 0) return zp::Error("no second pipe");
    return std::shared_ptr<zp::discord::Pipe>(pipe);
  });
  ZP_FUZZ_CHECK(presence.dcSend(std::nullopt));
  ZP_FUZZ_CHECK(presence.waitConnected(false, 30s), "the reader kept an ended connection");
  ZP_FUZZ_CHECK(pipe->taken() == total, "the reader left bytes unread");
  return 0;
}
