// The download manager in the Windows build: libcurl with Schannel fetching
// from a loopback server (with a resume), the Mark of the Web on the finished
// file, the file server playing it back with ranges, and the removal of a
// file while it is being served.
#include <gtest/gtest.h>

#include <windows.h>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/win.h"
#include "dl/manager.h"
#include "dl/platform.h"
#include "dl_windows/finish.h"
#include "net/client.h"
#include "net/http.h"
#include "support/testutil.h"

namespace zp::dl {
namespace {

using namespace std::chrono_literals;
using test::pattern;
using test::TempDir;

constexpr const char* kHome = "home.example";

class StringSource final : public net::ReadSeeker {
 public:
  explicit StringSource(const std::string& s) : s_(s) {}
  Error seek(int64_t offset) override {
    pos_ = static_cast<size_t>(offset);
    return {};
  }
  Result<size_t> read(char* buf, size_t n) override {
    const size_t k = pos_ >= s_.size() ? 0 : std::min(n, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  const std::string& s_;
  size_t pos_ = 0;
};

// The source of a download on loopback: serves body with ranges; the first
// cutFirst answers stop halfway through a 200.
class Source {
 public:
  explicit Source(std::string body, int cutFirst = 0) : body_(std::move(body)), cutLeft_(cutFirst) {
    auto s = net::Server::listen([this](net::Request& r, net::Response& w) {
      {
        std::lock_guard lock(mu_);
        ranges_.push_back(r.header("Range"));
      }
      if (cutLeft_.fetch_sub(1) > 0) {
        w.setHeader("Content-Length", std::to_string(body_.size()));
        w.writeHead(200);
        w.write(std::string_view(body_).substr(0, body_.size() / 2));
        return;
      }
      StringSource src(body_);
      w.setHeader("Content-Type", "application/octet-stream");
      net::serveContent(r, w, "", std::nullopt, static_cast<int64_t>(body_.size()), src);
    });
    EXPECT_TRUE(s.ok());
    srv_ = std::move(s).value();
  }
  ~Source() {
    if (srv_) srv_->Close();
  }
  // A query the Mark of the Web must not carry.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(srv_->port()) + "/v/film.mkv?token=s3cret"; }
  std::vector<std::string> ranges() {
    std::lock_guard lock(mu_);
    return ranges_;
  }
  const std::string& body() const { return body_; }

 private:
  std::string body_;
  std::atomic<int> cutLeft_;
  std::mutex mu_;
  std::vector<std::string> ranges_;
  std::unique_ptr<net::Server> srv_;
};

std::shared_ptr<Manager> newManager(const TempDir& dir) {
  Tuning t;
  t.waitScale = 0.05;  // retry after 0.1 s instead of 2 s
  t.homeHost = kHome;
  auto m = Manager::New(dir.str("dl"), dir.str("downloads.json"), t);
  EXPECT_TRUE(m.ok()) << m.error().message();
  return m.ok() ? m.value() : nullptr;
}

std::string readStream(const std::string& path) {
  HANDLE h = CreateFileW(win::wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<cannot open>";
  std::string out(4096, '\0');
  DWORD n = 0;
  ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &n, nullptr);
  CloseHandle(h);
  out.resize(n);
  return out;
}

struct Target {
  uint16_t port = 0;
  std::string path;
};
Target splitURL(const std::string& url) {
  // "http://127.0.0.1:PORT/TOKEN/f/ID"
  const size_t colon = url.find(':', 7);
  const size_t slash = url.find('/', colon);
  return {static_cast<uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1))), url.substr(slash)};
}

TEST(WindowsDownloads, LibcurlUsesSchannel) {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(v, nullptr);
  ASSERT_NE(v->ssl_version, nullptr);
  EXPECT_NE(std::string(v->ssl_version).find("Schannel"), std::string::npos) << v->ssl_version;
  EXPECT_TRUE(v->features & CURL_VERSION_SSL);
  RecordProperty("libcurl", std::string(v->version) + " " + v->ssl_version);
}

TEST(WindowsDownloads, ResumedMarkedAndServedWithRanges) {
  TempDir dir;
  Source src(pattern(6 << 20, 1), /*cutFirst=*/1);
  auto m = newManager(dir);
  ASSERT_TRUE(m);
  const std::string page = "https://zephlora.app/watch?v=1";
  auto id = m->Start(json::Json{{"url", src.url()}, {"file", "Film: the cut?"}}.dump(), page);
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto it = finish(*m, id.value());
  ASSERT_TRUE(it);
  ASSERT_EQ(it->State, "done") << it->Err;
  EXPECT_EQ(it->File, "Film the cut.mkv");
  EXPECT_EQ(it->Got, static_cast<int64_t>(src.body().size()));
  const std::string path = dir.str("dl\\Film the cut.mkv");
  EXPECT_TRUE(test::readFile(toPath(path)) == src.body());
  EXPECT_EQ(fileSize(path + ".part"), -1);

  // The first answer broke off halfway; the second asked for the rest.
  const auto ranges = src.ranges();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "");
  EXPECT_EQ(ranges[1], "bytes=" + std::to_string(src.body().size() / 2) + "-");

  // Marked as from the internet: the page that asked and the address the
  // bytes came from. The mark went on the ".part" file before the rename; on
  // Windows the stream moves with the file, while Wine keeps a stream as a
  // file of its own, which the rename leaves under the ".part" name.
  std::string mark = readStream(path + ":Zone.Identifier");
  if (mark == "<cannot open>") mark = readStream(path + ".part:Zone.Identifier");
  EXPECT_EQ(mark, "[ZoneTransfer]\r\nZoneId=3\r\nReferrerUrl=" + page + "\r\nHostUrl=" + src.url() + "\r\n");

  // Played back from the file server.
  auto url = m->URL(id.value());
  ASSERT_TRUE(url.ok()) << url.error().message();
  const Target t = splitURL(url.value());
  net::testing::Client c(t.port);
  ASSERT_TRUE(c.connected());
  const std::string origin = std::string("Origin: https://") + kHome;
  auto first = c.request("GET", t.path, {"Range: bytes=0-99", origin});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 206);
  EXPECT_EQ(first->header("Content-Range"), "bytes 0-99/" + std::to_string(src.body().size()));
  EXPECT_EQ(first->header("Content-Type"), "video/x-matroska");
  EXPECT_EQ(first->header("Access-Control-Allow-Origin"), std::string("https://") + kHome);
  EXPECT_TRUE(first->has("Last-Modified"));
  EXPECT_TRUE(first->body == src.body().substr(0, 100));
  auto tail = c.request("GET", t.path, {"Range: bytes=-4096"});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_TRUE(tail->body == src.body().substr(src.body().size() - 4096));
  auto beyond = c.request("GET", t.path, {"Range: bytes=" + std::to_string(src.body().size()) + "-"});
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 416);
  auto whole = c.request("GET", t.path);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_TRUE(whole->body == src.body());
  auto again = c.request("GET", t.path, {"If-Modified-Since: " + *whole->header("Last-Modified")});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  m->Close();
}

// The user removes a download the player is still reading: the removal is
// not held up by the open file, the response runs to its end, and the file
// is gone once the last reader lets go.
// Windows takes names that differ only in letter case for one name: "Film.mkv"
// and "film.mp4" share one "Film.srt", which stays until both are removed.
TEST(WindowsDownloads, NamesThatDifferInCaseShareTheSideFiles) {
  TempDir dir;
  Source src("video");
  auto m = newManager(dir);
  ASSERT_TRUE(m);
  ASSERT_FALSE(makeDirs(dir.str("dl")));
  const std::string side = dir.str("dl\\Film.srt");
  ASSERT_FALSE(replaceFile(side, "subtitle"));
  std::vector<std::string> ids;
  for (const char* name : {"Film.mkv", "film.mp4"}) {
    auto id = m->Start(json::Json{{"url", src.url()}, {"file", name}}.dump());
    ASSERT_TRUE(id.ok()) << id.error().message();
    auto it = finish(*m, id.value());
    ASSERT_TRUE(it);
    ASSERT_EQ(it->State, "done") << it->Err;
    ids.push_back(id.value());
  }

  ASSERT_FALSE(m->Remove(ids[0]));
  ASSERT_TRUE(m->waitIdle(30s));
  EXPECT_EQ(fileSize(side), 8) << "removed while film.mp4 still shares it";
  ASSERT_FALSE(m->Remove(ids[1]));
  ASSERT_TRUE(m->waitIdle(30s));
  EXPECT_EQ(fileSize(side), -1) << "outlived both downloads";
  m->Close();
}

TEST(WindowsDownloads, RemovedWhileServed) {
  TempDir dir;
  Source src(pattern(48 << 20, 2));
  auto m = newManager(dir);
  ASSERT_TRUE(m);
  auto id = m->Start(json::Json{{"url", src.url()}, {"file", "served.mkv"}}.dump());
  ASSERT_TRUE(id.ok());
  auto it = finish(*m, id.value());
  ASSERT_TRUE(it);
  ASSERT_EQ(it->State, "done") << it->Err;
  const std::string path = dir.str("dl\\served.mkv");
  auto url = m->URL(id.value());
  ASSERT_TRUE(url.ok());
  const Target t = splitURL(url.value());

  net::testing::Client player(t.port);
  ASSERT_TRUE(player.sendRequest("GET", t.path, {"Connection: close"}));
  std::string got = player.readSome();
  ASSERT_FALSE(got.empty()) << "the response did not start";

  ASSERT_FALSE(m->Remove(id.value()));
  ASSERT_TRUE(m->waitIdle(30s));
  // The deletion task has ended (after its tries) and the reader still has
  // most of the file to read.

  auto rest = player.readToClose(60s);
  ASSERT_TRUE(rest.has_value()) << "the response did not end";
  got += *rest;
  const size_t headEnd = got.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_TRUE(got.substr(headEnd + 4) == src.body()) << "body of " << got.size() - headEnd - 4 << " bytes";
  player.close();

  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = fileSize(path) == -1;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << path << " outlived its reader";
  EXPECT_EQ(m->List(), "[]");

  net::testing::Client late(t.port);
  auto r = late.request("GET", t.path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "this download isn't finished\n");
  m->Close();
}

}  // namespace
}  // namespace zp::dl
