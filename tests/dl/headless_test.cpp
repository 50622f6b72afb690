// zpDL through the headless host: the page's commands as web messages, the
// shutdown at the end of input, and kill -9 at random moments of a transfer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <regex>

#include "base/json.h"
#include "base/settings.h"
#include "dl/common.h"
#include "dl/manager.h"
#include "support/headless_posix.h"
#include "support/testutil.h"

namespace zp::dl {
namespace {

// The host with zpDL(cmd, arg) as the page calls it.
class Host : public test::Headless {
 public:
  explicit Host(const test::TempDir& d) : Headless(d.str()) {}
  test::Answer call(const std::string& cmd, const std::string& arg) { return Headless::call("zpDL", {cmd, arg}); }
};

std::string startReq(const std::string& url, const std::string& file) {
  return json::Json{{"url", url}, {"file", file}, {"meta", {{"title", "A film"}}}}.dump();
}

// The item's record in a list answer.
json::Json record(const std::string& list, const std::string& id) {
  auto j = json::read(list);
  if (j.ok() && j->is_array())
    for (const auto& e : *j)
      if (e.value("id", "") == id) return e;
  return nullptr;
}

json::Json waitRecord(Host& h, const std::string& id, const std::function<bool(const json::Json&)>& pred) {
  json::Json last;
  for (int i = 0; i < 4000; ++i) {
    last = record(h.call("list", "").text, id);
    if (!last.is_null() && pred(last)) return last;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "not reached: " << last.dump();
  return last;
}

class HeadlessDownloads : public ::testing::Test {
 protected:
  std::string videos() const { return d.str("home/Videos/Zephlora"); }
  std::string index() const { return d.str("Zephlora/downloads.json"); }
  test::TempDir d;
};

TEST_F(HeadlessDownloads, StartListPlayRemove) {
  const std::string content = fixture::pattern(3 << 20, 21);
  Origin o([&](const OriginRequest& r, Conn& c) { Origin::serveRange(r, c, content); });
  Host h(d);
  auto bogus = h.call("bogus", "");
  EXPECT_FALSE(bogus.ok);
  EXPECT_EQ(bogus.text, "unknown command");
  EXPECT_EQ(h.call("list", "").text, "[]");
  EXPECT_EQ(h.call("start", "{").text, "bad request");
  EXPECT_EQ(h.call("start", R"({"url":"file:///etc/passwd"})").text, "this source can't be downloaded");

  auto started = h.call("start", startReq(o.url(), "A film: the cut?.mkv"));
  ASSERT_TRUE(started.ok) << started.text;
  const std::string id = started.text;
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
  EXPECT_EQ(h.call("url", id).text, "this download isn't finished");
  auto rec = waitRecord(h, id, [](const json::Json& r) { return r["state"] == "done"; });
  EXPECT_EQ(rec.dump(), json::Json::parse(R"({"id":")" + id +
                                          R"(","file":"A film the cut.mkv","meta":{"title":"A film"},"created":)" +
                                          std::to_string(rec["created"].get<int64_t>()) +
                                          R"(,"state":"done","got":3145728,"size":3145728,"err":""})")
                            .dump());
  EXPECT_TRUE(test::readFile(videos() + "/A film the cut.mkv") == content);

  auto url = h.call("url", id);
  ASSERT_TRUE(url.ok) << url.text;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(url.text, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/[0-9a-f]{32}/f/[0-9a-f]{12}))")));
  const std::string home = "https://" + std::string(settings::homeHost);
  const Reply r =
      request(static_cast<uint16_t>(std::stoi(m[1])), "GET", m[2], {"Range: bytes=1000-1999", "Origin: " + home});
  EXPECT_EQ(r.head.substr(0, 12), "HTTP/1.1 206");
  EXPECT_NE(r.head.find("Content-Range: bytes 1000-1999/3145728"), std::string::npos) << r.head;
  EXPECT_NE(r.head.find("Access-Control-Allow-Origin: " + home), std::string::npos) << r.head;
  EXPECT_TRUE(r.body == content.substr(1000, 1000));
  EXPECT_EQ(h.call("url", id).text, url.text);
  EXPECT_TRUE(h.call("open", id).ok) << "a video opens";

  EXPECT_TRUE(h.call("remove", id).ok);
  EXPECT_EQ(h.call("remove", id).text, "no such download");
  EXPECT_EQ(h.call("list", "").text, "[]");
  for (int i = 0; i < 200 && fs::exists(videos() + "/A film the cut.mkv"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(videos() + "/A film the cut.mkv"));
  EXPECT_EQ(h.finish(), 0);
  EXPECT_EQ(test::readFile(index()), "[]");
}

// "open" hands the file to the desktop, which runs launchers, scripts and
// anything marked executable: the page names the file, so those are refused.
TEST_F(HeadlessDownloads, OpenRefusesWhatTheDesktopWouldRun) {
  Origin o([&](const OriginRequest& r, Conn& c) { Origin::serveRange(r, c, "#!/bin/sh\necho hi\n"); });
  Host h(d);
  struct {
    const char* file;
    bool executable;  // made so after the download
    bool opens;
  } cases[] = {
      {"film.mkv", false, true},       {"launcher.desktop", false, false}, {"install.sh", false, false},
      {"tool.AppImage", false, false}, {"setup.exe", false, false},        {"disk.iso", false, false},
      {"marked.mkv", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto started = h.call("start", startReq(o.url(), c.file));
    ASSERT_TRUE(started.ok) << started.text;
    waitRecord(h, started.text, [](const json::Json& r) { return r["state"] == "done"; });
    if (c.executable) fs::permissions(videos() + "/" + c.file, fs::perms::owner_exec, fs::perm_options::add);
    auto opened = h.call("open", started.text);
    EXPECT_EQ(opened.ok, c.opens) << opened.text;
    if (!c.opens) {
      EXPECT_EQ(opened.text, "this file type can't be opened from here");
    }
  }
  EXPECT_EQ(h.finish(), 0);
}

TEST_F(HeadlessDownloads, RestartAfterTheEndOfInputResumesAPausedItem) {
  const std::string content = fixture::pattern(2 << 20, 22);
  Origin o([&](const OriginRequest& r, Conn& c) { Origin::serveRange(r, c, content, 65536, 40ms); });
  std::string id;
  {
    Host h(d);
    id = h.call("start", startReq(o.url(), "resume.mkv")).text;
    waitRecord(h, id, [](const json::Json& r) { return r["got"].get<int64_t>() > 0; });
    EXPECT_EQ(h.finish(), 0);
  }
  auto saved = decodeIndex(test::readFile(index()));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].State, "paused");
  const int64_t had = fs::file_size(videos() + "/resume.mkv.part");
  EXPECT_GT(had, 0);
  {
    Host h(d);
    auto rec = waitRecord(h, id, [](const json::Json& r) { return r["state"] == "done"; });
    EXPECT_EQ(rec["size"], static_cast<int64_t>(content.size()));
    EXPECT_EQ(h.finish(), 0);
  }
  EXPECT_TRUE(test::readFile(videos() + "/resume.mkv") == content);
  auto reqs = o.requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs.back().header("Range"), "bytes=" + std::to_string(had) + "-");
}

// kill -9 at random moments: the index always reads, and the download ends
// byte for byte what the origin serves, resumed from the part file.
TEST_F(HeadlessDownloads, KilledAtRandomMoments) {
  const std::string content = fixture::pattern(6 << 20, 23);
  Origin o([&](const OriginRequest& r, Conn& c) { Origin::serveRange(r, c, content, 32768, 8ms); });
  std::mt19937 rng(std::random_device{}());
  std::string id;
  {
    Host h(d);
    id = h.call("start", startReq(o.url(), "crash.mkv")).text;
    ASSERT_EQ(id.size(), 12u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 300));
    h.kill9();
  }
  for (int kill = 1; kill < 20; ++kill) {
    const std::string text = test::readFile(index());
    auto j = json::read(text);
    ASSERT_TRUE(j.ok() && (j->is_array() || j->is_null())) << "kill " << kill << ": " << text;
    Host h(d);
    h.call("list", "");  // makes the manager, which restarts the item
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    h.kill9();
  }
  const std::string text = test::readFile(index());
  ASSERT_TRUE(json::read(text).ok()) << text;
  Host h(d);
  auto rec = waitRecord(h, id, [](const json::Json& r) { return r["state"] == "done"; });
  EXPECT_EQ(rec["size"], static_cast<int64_t>(content.size()));
  EXPECT_EQ(h.finish(), 0);
  EXPECT_TRUE(test::readFile(videos() + "/crash.mkv") == content);
  size_t resumed = 0;
  for (const auto& r : o.requests()) resumed += r.has("Range");
  EXPECT_GT(resumed, 0u) << "no restart resumed from the part file";
}

}  // namespace
}  // namespace zp::dl
