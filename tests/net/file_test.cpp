// Files as sources: UTF-8 names, reads, seeks, size and time, errors.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/paths.h"
#include "base/random.h"
#include "net/client.h"
#include "net/http.h"

namespace zp::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Checks File and openFile on real files, both directly and behind a server. Each test starts with
// a new directory holding one 100000-byte file with a non-ASCII name, and compares what it reads
// with the copy kept in content. Paths cross between UTF-8 strings and the filesystem type through
// toPath and pathString.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zp-net-" + randomHex(8).value());
    fs::create_directories(dir);
    path = pathString(dir / toPath("vid\xC3\xA9o \xE6\x97\xA5\xE6\x9C\xAC.mp4"));
    // The pattern repeats every 253 bytes, so data shifted by a power of two shows up: an offset
    // wrong by 4096 is 48 places off in the pattern.
    for (int i = 0; i < 100000; ++i) content.push_back(static_cast<char>(i % 253));
    // The temporary stream is closed at the end of this statement, so the bytes are written out
    // before a test opens the file.
    std::ofstream(toPath(path), std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  void TearDown() override {
    // With an error code, a failed removal neither throws nor fails the test.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path dir;
  std::string path;
  std::string content;
};

TEST_F(FileTest, ReadsSeeksAndTells) {
  const auto stamp = sys_days{2023y / March / 4} + 5h + 6min + 7s;
  fs::last_write_time(toPath(path), file_clock::from_sys(stamp));

  auto f = File::open(path);
  ASSERT_TRUE(f.ok()) << f.error().message();
  auto info = f.value()->info();
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->size, 100000);
  // The stamp has whole seconds, so any fraction in the reported time is dropped before comparing.
  EXPECT_EQ(floor<seconds>(info->modTime), stamp);

  std::string got(300, '\0');
  // An Error converts to true on failure. From 99900 only 100 bytes are left, so the read into 300
  // must come back short and the next one must return 0.
  ASSERT_FALSE(f.value()->seek(99900));
  auto n = f.value()->read(got.data(), got.size());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(got.substr(0, *n), content.substr(99900));
  n = f.value()->read(got.data(), got.size());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u) << "no end of file";

  auto rs = openFile(path);
  ASSERT_TRUE(rs.ok());
  ASSERT_FALSE(rs.value()->seek(10));
  n = rs.value()->read(got.data(), 5);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(got.substr(0, *n), content.substr(10, 5));
}

TEST_F(FileTest, Errors) {
  const std::string missing = pathString(dir / "missing.mkv");
  // A directory must be refused at open just like a missing file, not later at the first read.
  for (const auto& p : {missing, pathString(dir)}) {
    SCOPED_TRACE(p);
    auto f = File::open(p);
    ASSERT_FALSE(f.ok());
    EXPECT_TRUE(f.error().message().starts_with("open " + p + ": ")) << f.error().message();
    // Some reason has to follow the prefix.
    EXPECT_GT(f.error().message().size(), ("open " + p + ": ").size());
    EXPECT_FALSE(openFile(p).ok());
  }
}

// A file being served stays readable while the user renames or deletes it,
// and neither of those is refused (Windows: the file is opened sharing
// deletion).
TEST_F(FileTest, RenamedAndRemovedWhileOpen) {
  auto f = File::open(path);
  ASSERT_TRUE(f.ok()) << f.error().message();
  std::string got(content.size(), '\0');
  auto n = f.value()->read(got.data(), 1000);
  ASSERT_TRUE(n.ok());
  size_t at = *n;

  const fs::path moved = dir / "moved.mp4";
  std::error_code ec;
  fs::rename(toPath(path), moved, ec);
  ASSERT_FALSE(ec) << "rename: " << ec.message();
  fs::remove(moved, ec);
  ASSERT_FALSE(ec) << "remove: " << ec.message();

  // The first 1000 bytes were read under the old name; the other 99000 must still come through the
  // open file after its name is gone.
  while (at < got.size()) {
    n = f.value()->read(got.data() + at, got.size() - at);
    ASSERT_TRUE(n.ok()) << n.error().message();
    if (*n == 0) break;
    at += *n;
  }
  EXPECT_EQ(at, content.size());
  EXPECT_TRUE(got == content);
  // Closed before the checks below, since Windows can keep a deleted file's name until its last
  // handle is closed.
  f.value().reset();
  EXPECT_FALSE(fs::exists(moved));
  EXPECT_FALSE(fs::exists(toPath(path)));
}

// A finished download as the file server hands it out: no name, the type
// set beforehand, the file's time.
TEST_F(FileTest, ServedWithRanges) {
  auto s = Server::listen([&](Request& r, Response& w) {
    auto f = File::open(path);
    if (!f.ok()) return writeError(w, 404, f.error().message());
    auto info = f.value()->info();
    w.setHeader("Content-Type", typeByExtension(path));
    serveContent(r, w, "", info->modTime, info->size, *f.value());
  });
  ASSERT_TRUE(s.ok());
  testing::Client c(s.value()->port());
  auto r = c.request("GET", "/f/id", {"Range: bytes=0-99"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->header("Content-Range"), "bytes 0-99/100000");
  EXPECT_EQ(r->header("Content-Type"), "video/mp4");
  EXPECT_TRUE(r->has("Last-Modified"));
  EXPECT_EQ(r->body, content.substr(0, 100));
  auto whole = c.request("GET", "/f/id");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, content);
  // Last-Modified carries whole seconds while the file's time may have a fraction, so a 304 needs
  // a comparison that ignores the fraction.
  auto again = c.request("GET", "/f/id", {"If-Modified-Since: " + *whole->header("Last-Modified")});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
}

}  // namespace
}  // namespace zp::net
