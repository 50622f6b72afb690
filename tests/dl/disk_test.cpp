// A full disk: the download folder and the index on a small tmpfs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.h"
#include "dl/common.h"
#include "dl/manager.h"
#include "dl/platform.h"
#include "support/testutil.h"

namespace zp::dl {
namespace {

constexpr int64_t MiB = 1 << 20;

class FullDisk : public ::testing::Test {
 protected:
  // Mounts a tmpfs of the given size; false (and a skip) where that is not allowed.
  bool mountDisk(int64_t size) {
    fs::create_directories(mnt);
    const std::string opts = "size=" + std::to_string(size) + ",mode=0700";
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, opts.c_str()) != 0) return false;
    mounted = true;
    return true;
  }
  void TearDown() override {
    if (m) {
      m->Close();
      EXPECT_TRUE(m->waitIdle(10s));
    }
    if (mounted) ::umount2(mnt.c_str(), MNT_DETACH);
  }
  std::shared_ptr<Manager> make() {
    Tuning t;
    t.waitScale = 0.002;
    auto made = Manager::New(mnt + "/dl", mnt + "/downloads.json", t);
    EXPECT_TRUE(made.ok());
    m = made.value();
    return m;
  }
  Item waitState(const std::string& id, const std::string& state) {
    for (int i = 0; i < 2000; ++i) {
      auto it = m->get(id);
      if (it && it->State == state) return *it;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "never " << state << ": " << m->get(id)->State << " " << m->get(id)->Err;
    return {};
  }

  test::TempDir d;
  const std::string mnt = d.str("disk");
  bool mounted = false;
  std::shared_ptr<Manager> m;
};

#define MOUNT_OR_SKIP(size)                                             \
  if (!mountDisk(size))                                                 \
  GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) \
               << "); the full-disk cases need root or CAP_SYS_ADMIN"

TEST_F(FullDisk, StartWantsOneGigabyteFree) {
  MOUNT_OR_SKIP(512 * MiB);
  Origin o([](const OriginRequest&, Conn& c) { c.stall(); });
  make();
  auto r = m->Start(R"({"url":")" + o.url() + R"(","file":"big.mkv"})");
  EXPECT_EQ(r.error().message(), "less than 1 GB is free on this drive");
  EXPECT_EQ(m->List(), "[]");
  EXPECT_TRUE(fs::is_empty(mnt + "/dl")) << "refused before creating anything";
  EXPECT_EQ(o.count(), 0u);
}

TEST_F(FullDisk, AKnownSizeWantsHalfAGigabyteBeyondIt) {
  MOUNT_OR_SKIP(1100 * MiB);
  test::CaptureLog log;
  // 700 MiB to come + 512 MiB kept free > 1100 MiB.
  Origin o([](const OriginRequest&, Conn& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(700 * MiB) + "\r\n\r\n");
    c.stall();
  });
  make();
  auto id = m->Start(R"({"url":")" + o.url() + R"(","file":"big.mkv"})").value();
  auto it = waitState(id, "failed");
  EXPECT_EQ(it.Err, "not enough free space on this drive");
  EXPECT_EQ(o.count(), 1u) << "a full disk is not retried";
  EXPECT_FALSE(fs::exists(mnt + "/dl/big.mkv.part"));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"dl " + id + ": not enough free space on this drive"});
}

TEST_F(FullDisk, AWriteFailsMidTransfer) {
  MOUNT_OR_SKIP(1100 * MiB);
  std::atomic<bool> go{false};
  const std::string content = fixture::pattern(3 * MiB, 31);
  Origin o([&](const OriginRequest&, Conn& c) {
    while (!go && c.pause(10ms)) {
    }
    // No length: no space test before the body.
    c.respond(200, {}, content, true);
  });
  make();
  auto id = m->Start(R"({"url":")" + o.url() + R"(","file":"fill.mkv"})").value();
  ASSERT_TRUE(o.waitRequests(1));
  // Leave about a megabyte.
  const int fd = ::open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  const int64_t free = FreeBytes(mnt);
  ASSERT_EQ(::posix_fallocate(fd, 0, free - MiB), 0);
  ::close(fd);
  go = true;
  auto it = waitState(id, "failed");
  EXPECT_EQ(it.Err, "not enough free space on this drive");
  EXPECT_EQ(o.count(), 1u);
  // The index could not be rewritten on the full disk: the old one stands whole.
  const std::string after = test::readFile(mnt + "/downloads.json");
  EXPECT_TRUE(json::read(after).ok()) << after;
  EXPECT_EQ(decodeIndex(after).size(), 1u);
  // The part file holds only bytes that came, in order.
  const std::string part = test::readFile(mnt + "/dl/fill.mkv.part");
  EXPECT_GT(part.size(), 0u);
  EXPECT_TRUE(part == content.substr(0, part.size()));
  fs::remove(mnt + "/filler");
}

}  // namespace
}  // namespace zp::dl
