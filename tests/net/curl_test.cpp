// The server against a real client, curl.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/random.h"
#include "net/http.h"

namespace zp::net {
namespace {

namespace fs = std::filesystem;

// Runs the curl program against a server in this process that serves a 300000-byte string from
// memory. Each request gets its own MemSource over that shared string, and serveContent pulls the
// bytes through seek and read. Curl leaves bodies, headers and connection counts in a new
// temporary directory, where slurp picks them up for the checks. The test is skipped where curl
// can't be run.
class MemSource final : public ReadSeeker {
 public:
  explicit MemSource(const std::string& d) : d_(d) {}
  Error seek(int64_t off) override {
    pos_ = static_cast<size_t>(off);
    return {};
  }
  Result<size_t> read(char* buf, size_t n) override {
    // A position at or past the end gives 0, which means end of data; without the test the
    // unsigned subtraction would wrap to a huge count.
    const size_t k = std::min(n, pos_ < d_.size() ? d_.size() - pos_ : 0);
    std::copy_n(d_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  // Held by reference, so the string must outlive the source.
  const std::string& d_;
  size_t pos_ = 0;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Curl, RangesHeadAndKeepAlive) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  std::string data;
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>((i * 31) % 256));
  auto s = Server::listen([&](Request& r, Response& w) {
    MemSource src(data);
    serveContent(r, w, "video.mkv", std::nullopt, static_cast<int64_t>(data.size()), src);
  });
  ASSERT_TRUE(s.ok());
  const std::string url = baseURL(s.value()->port(), "tok") + "/stream";
  const fs::path dir = fs::temp_directory_path() / ("zp-curl-" + randomHex(8).value());
  fs::create_directories(dir);
  const std::string d = dir.string();

  const std::string ranged = "curl -sS --max-time 60 -r 1000-200999 -o " + d + "/part -D " + d + "/part.h " + url;
  ASSERT_EQ(std::system(ranged.c_str()), 0);
  // Both ends of a byte range are included: 200999 - 1000 + 1 = 200000 bytes.
  EXPECT_EQ(slurp(dir / "part"), data.substr(1000, 200000));
  const std::string ph = slurp(dir / "part.h");
  EXPECT_NE(ph.find("HTTP/1.1 206"), std::string::npos) << ph;
  EXPECT_NE(ph.find("Content-Range: bytes 1000-200999/300000"), std::string::npos) << ph;
  EXPECT_NE(ph.find("Content-Type: video/x-matroska"), std::string::npos) << ph;

  const std::string head = "curl -sS --max-time 60 -I -o " + d + "/head.h " + url;
  ASSERT_EQ(std::system(head.c_str()), 0);
  EXPECT_NE(slurp(dir / "head.h").find("Content-Length: 300000"), std::string::npos);

  // Two transfers over one connection: curl reports one connect in all.
  const std::string two = "curl -sS --max-time 60 -o " + d + "/a -o " + d + "/b -w '%{num_connects}\\n' " + url + " " +
                          url + " > " + d + "/connects";
  ASSERT_EQ(std::system(two.c_str()), 0);
  EXPECT_EQ(slurp(dir / "a"), data);
  EXPECT_EQ(slurp(dir / "b"), data);
  // The first transfer opens the connection and the second opens none.
  EXPECT_EQ(slurp(dir / "connects"), "1\n0\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zp::net
