// The log when the world under it changes: the data folder removed while the
// program runs, a full disk. Logging goes on quietly; nothing crashes.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "base/log.h"
#include "support/testutil.h"

namespace zp {
namespace {

namespace fs = std::filesystem;

TEST(LogFault, DataFolderRemovedWhileRunning) {
  test::TempDir tmp;
  const std::string data = tmp.str("Zephlora");
  fs::create_directories(data);
  auto file = log::startLog(data);
  ASSERT_TRUE(file);
  log::print("before");
  fs::remove_all(data);
  ASSERT_FALSE(fs::exists(data));
  // Entries from several threads after the removal: each call returns.
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) log::printf("after %d %d", t, i);
    });
  for (auto& th : ts) th.join();
  EXPECT_FALSE(fs::exists(data)) << "logging brought the removed folder back";

  // The next start finds no folder: the discarding sink, and entries vanish.
  EXPECT_FALSE(log::startLog(data));
  log::print("into the void");
  EXPECT_FALSE(fs::exists(data));
  log::setSink(nullptr);
}

// The disk is full: every write of the log fails (its file is /dev/full).
// Entries are dropped quietly and each call returns.
TEST(LogFault, FullDisk) {
  test::TempDir tmp;
  fs::create_symlink("/dev/full", tmp.path() / "zephlora.log");
  auto file = log::startLog(tmp.str());
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->write("x")) << "/dev/full took a write";
  for (int i = 0; i < 100; ++i) log::printf("entry %d", i);
  log::setSink(nullptr);
}

}  // namespace
}  // namespace zp
