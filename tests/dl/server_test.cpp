// The file server: finished downloads played back with ranges to the home
// origin only, its errors, and the manager's shutdown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "dl/common.h"
#include "dl/manager.h"
#include "support/testutil.h"

namespace zp::dl {
namespace {

// Serves five prepared downloads, four finished and one failed, through a real Manager and asks
// for them over loopback sockets. SetUp writes the files and the index before it makes the
// manager, which reads its items from that index. A test first calls URL, which starts the server,
// then takes the port and the request target out of the returned address. TearDown closes the
// manager and requires its tasks to end within ten seconds.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(d.path() / "dl");
    // Finished downloads as an earlier run left them.
    std::vector<Item> items;
    // Only a "done" item gets a file on disk; the failed one exists in the index alone.
    auto add = [&](const std::string& id, const std::string& file, const std::string& state,
                   const std::string& content) {
      Item it;
      it.ID = id;
      it.File = file;
      it.Path = d.str("dl/" + file);
      it.State = state;
      it.Size = static_cast<int64_t>(content.size());
      // Got equals Size, as for a transfer that received everything.
      it.Got = it.Size;
      if (state == "done") test::writeFile(it.Path, content);
      items.push_back(it);
    };
    add("aaaaaaaaaaaa", "film.MKV", "done", content);
    add("bbbbbbbbbbbb", "clip.mp4", "done", "short");
    add("cccccccccccc", "page.weird", "done", "<!DOCTYPE html><html></html>");
    add("dddddddddddd", "notes.png", "done", "\x89PNG\r\n\x1a\nrest");
    add("eeeeeeeeeeee", "run.mkv", "failed", "");
    // Must be on disk before Manager::New, or the manager would start with an empty list.
    test::writeFile(d.path() / "downloads.json", encodeItems(items).value());
    Tuning t;
    // The one site whose pages may read the answers; the Origin checks below are built around this
    // name.
    t.homeHost = "home.test";
    auto made = Manager::New(d.str("dl"), d.str("downloads.json"), t);
    ASSERT_TRUE(made.ok());
    m = made.value();
  }
  void TearDown() override {
    m->Close();
    EXPECT_TRUE(m->waitIdle(10s));
  }
  // Also checks the address's shape: loopback, a port, a token of 32 hex digits, then /f/. It uses
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  uint16_t port(const std::string& url) {
    std::smatch s;
    EXPECT_TRUE(std::regex_search(url, s, std::regex(R"(^http://127\.0\.0\.1:(\d+)/[0-9a-f]{32}/f/)"))) << url;
    return static_cast<uint16_t>(std::stoi(s[1]));
  }
  std::string target(const std::string& url) { return url.substr(url.find('/', 7)); }

  const std::string content = fixture::pattern(100000, 11);
  // Declared before the manager, so it is destroyed after the fixture has let go of the manager.
  test::TempDir d;
  std::shared_ptr<Manager> m;
};

// An unfinished item and an unknown id get the same message. The ids are 12 characters long, so
// cutting 12 off both addresses leaves port and token, which must match if one server serves both.
TEST_F(FileServerTest, URLStartsTheServerOnceForFinishedItemsOnly) {
  EXPECT_EQ(m->URL("eeeeeeeeeeee").error().message(), "this download isn't finished");
  EXPECT_EQ(m->URL("nope").error().message(), "this download isn't finished");
  auto a = m->URL("aaaaaaaaaaaa");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_TRUE(a.value().ends_with("/f/aaaaaaaaaaaa"));
  auto b = m->URL("bbbbbbbbbbbb").value();
  EXPECT_EQ(a.value().substr(0, a.value().size() - 12), b.substr(0, b.size() - 12)) << "same port and token";
}

TEST_F(FileServerTest, RangesTypesAndOrigins) {
  const std::string url = m->URL("aaaaaaaaaaaa").value();
  const uint16_t p = port(url);
  // The target without its 12-character id; other ids are appended to it below.
  const std::string base = target(url).substr(0, target(url).size() - 12);

  auto whole = request(p, "GET", target(url));
  EXPECT_EQ(whole.status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print 100000 bytes.
  EXPECT_TRUE(whole.body == content);
  EXPECT_TRUE(whole.has("Content-Type: video/x-matroska")) << "the extension in capitals still counts";
  EXPECT_TRUE(whole.has("Accept-Ranges: bytes"));
  EXPECT_TRUE(whole.hasName("Last-Modified"));

  // Both ends of a range are inclusive, so 0-99 is 100 bytes.
  auto part = request(p, "GET", target(url), {"Range: bytes=0-99", "Origin: https://home.test"});
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.has("Content-Range: bytes 0-99/100000"));
  EXPECT_EQ(part.body, content.substr(0, 100));
  EXPECT_TRUE(part.has("Access-Control-Allow-Origin: https://home.test"));
  EXPECT_TRUE(part.has("Access-Control-Allow-Private-Network: true"));
  EXPECT_TRUE(part.has("Access-Control-Allow-Headers: Range"));
  EXPECT_TRUE(part.has("Access-Control-Expose-Headers: Content-Length, Content-Range, Accept-Ranges"));

  // An open range runs to the end: 99990- of 100000 bytes is the last ten. A subdomain of the home
  // host is allowed over https too.
  auto tail = request(p, "GET", target(url), {"Range: bytes=99990-", "Origin: https://cdn.home.test"});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, content.substr(99990));
  EXPECT_TRUE(tail.has("Access-Control-Allow-Origin: https://cdn.home.test"));

  // Near misses of the home origin: loopback, the wrong scheme, the name as a mere prefix, as a
  // suffix without a dot, and in the path. Each still gets its bytes, but without the header that
  // lets a page read them.
  for (const char* origin : {"http://127.0.0.1:8080", "http://localhost", "https://home.test.evil", "http://home.test",
                             "https://evilhome.test", "http://cdn.home.test", "https://evil.test/.home.test"}) {
    auto r = request(p, "GET", target(url), {"Range: bytes=0-9", std::string("Origin: ") + origin});
    EXPECT_EQ(r.status, 206) << origin;
    EXPECT_FALSE(r.hasName("Access-Control-Allow-Origin")) << origin;
  }
  EXPECT_EQ(request(p, "GET", target(url), {"Range: bytes=200000-"}).status, 416);
  auto head = request(p, "HEAD", target(url));
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.has("Content-Length: 100000"));
  EXPECT_TRUE(head.body.empty());
  // 15 is the length of "Last-Modified: " and 29 that of an HTTP date; sent back unchanged, the
  // date must give 304.
  const std::string lm = whole.head.substr(whole.head.find("Last-Modified: ") + 15, 29);
  EXPECT_EQ(request(p, "GET", target(url), {"If-Modified-Since: " + lm}).status, 304);

  // A preflight is answered 204 even for a path that a GET finds missing.
  auto opt = request(p, "OPTIONS", "/elsewhere", {"Origin: https://evil.test"});
  EXPECT_EQ(opt.status, 204);
  EXPECT_TRUE(opt.body.empty());
  EXPECT_EQ(request(p, "GET", "/elsewhere").status, 404);
  EXPECT_EQ(request(p, "GET", "/" + std::string(32, '0') + "/f/aaaaaaaaaaaa").status, 404)
      << "the token guards the route";

  struct {
    const char* id;
    const char* type;
  } types[] = {{"bbbbbbbbbbbb", "video/mp4"},
               {"cccccccccccc", "text/html; charset=utf-8"},  // sniffed
               {"dddddddddddd", "image/png"}};                // the system's table
  for (const auto& t : types) {
    auto r = request(p, "GET", base + t.id);
    EXPECT_EQ(r.status, 200) << t.id;
    EXPECT_TRUE(r.has(std::string("Content-Type: ") + t.type)) << t.id << "\n" << r.head;
  }

  auto unfinished = request(p, "GET", base + "eeeeeeeeeeee");
  EXPECT_EQ(unfinished.status, 404);
  EXPECT_EQ(unfinished.body, "this download isn't finished\n");
  EXPECT_TRUE(unfinished.has("X-Content-Type-Options: nosniff"));
  // The index still says "done", so the answer has its own text, unlike the one for an unfinished
  // item.
  fs::remove(d.path() / "dl/clip.mp4");
  EXPECT_EQ(request(p, "GET", base + "bbbbbbbbbbbb").body, "the file was moved or deleted\n");
  fs::remove(d.path() / "dl/page.weird");
  fs::create_directories(d.path() / "dl/page.weird");  // exists, but no file to open
  auto dir = request(p, "GET", base + "cccccccccccc");
  EXPECT_EQ(dir.status, 404);
}

// DNS rebinding: a page of another site whose name now points at
// 127.0.0.1 may have learnt the address; it still names its own host.
TEST_F(FileServerTest, OnlyItsOwnHostIsAnswered) {
  const std::string url = m->URL("aaaaaaaaaaaa").value();
  const uint16_t p = port(url);
  const std::string ours = std::to_string(p);
  // The last argument of request sets the Host header; both loopback names are accepted, with the
  // port.
  for (const std::string& host : {"127.0.0.1:" + ours, "localhost:" + ours}) {
    auto r = request(p, "GET", target(url), {"Range: bytes=0-9"}, host);
    EXPECT_EQ(r.status, 206) << host;
    EXPECT_EQ(r.body, content.substr(0, 10)) << host;
  }
  for (const std::string& host :
       {"rebind.evil.test:" + ours, std::string("rebind.evil.test"), std::string("127.0.0.1"), "home.test:" + ours}) {
    // OPTIONS is tried too, so that the Host check is seen to come before the 204 a preflight
    // otherwise gets.
    for (const char* method : {"GET", "OPTIONS"}) {
      auto r = request(p, method, target(url), {"Range: bytes=0-9", "Origin: https://home.test"}, host);
      EXPECT_EQ(r.status, 421) << method << " " << host;
      EXPECT_EQ(r.body, "421 Misdirected Request\n") << method << " " << host;
      EXPECT_FALSE(r.hasName("Access-Control-Allow-Origin")) << method << " " << host;
    }
  }
}

// Remove must delete a file that a client is in the middle of receiving, and Close must end that
// client's connection.
TEST_F(FileServerTest, RemovingWhilePlayingAndClosing) {
  const std::string url = m->URL("aaaaaaaaaaaa").value();
  const uint16_t p = port(url);
  // A player that opened the file and stopped reading.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connecting so that the window is small from the start: most of the 100000 bytes
  // cannot have reached this client when the file is removed.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(p);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = "GET " + target(url) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p) + "\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  // Gives the server time to open the file and begin its answer.
  std::this_thread::sleep_for(200ms);

  // Remove returns an error that tests true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(m->Remove("aaaaaaaaaaaa"));
  EXPECT_TRUE(m->waitIdle(10s));
  EXPECT_FALSE(fs::exists(d.path() / "dl/film.MKV"));
  EXPECT_EQ(request(p, "GET", target(url)).status, 404);

  m->Close();
  // Closed: the open connection ends and new ones are refused.
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
  }
  // recv returns 0 for an orderly end and -1 for an error, so this also rules out a reset.
  EXPECT_EQ(n, 0);
  ::close(fd);
  EXPECT_EQ(request(p, "GET", target(url)).status, 0);
}

}  // namespace
}  // namespace zp::dl
