// The streaming engine against real peers on loopback: an in-process
// libtorrent seeder found through opentracker, and aria2c seeding a torrent
// made by transmission-create.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_status.hpp>

#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"
#include "p2p/engine.h"
#include "p2p/hub.h"
#include "support/lt_loopback.h"
#include "p2p/fixtures.h"

namespace zp::p2p {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::http;
using test::MadeTorrent;
using test::Reply;

constexpr int kMiB = 1 << 20;

std::string urlEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Collects log lines.
class LogLines : public log::Sink {
 public:
  void write(std::string_view entry) override {
    std::lock_guard lock(mu_);
    // Drop the "YYYY/MM/DD HH:MM:SS " prefix and the line feed.
    std::string s(entry.size() > 20 ? entry.substr(20) : entry);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    lines_.push_back(s);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  bool has(const std::string& line) {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Torrents shared by the suite, seeded by one in-process seeder (and the
// slow ones by a rate-limited one), all announced to one opentracker.
struct World {
  test::TempDir dir;
  MadeTorrent show;  // notes.txt, Movie.MKV, disc.iso
  MadeTorrent docs;  // no video: a.txt, b.bin
  MadeTorrent clip;  // single file clip.mp4
  MadeTorrent slow;  // single file, seeded slowly
  std::unique_ptr<test::Tracker> tracker;
  std::unique_ptr<test::Seeder> seeder, slowSeeder;

  World() {
    const std::string data = dir.sub("seed");
    show = test::makeTorrent(data, "show",
                             {{"notes.txt", test::pattern(100 * 1024 + 7, 1)},
                              {"Movie.MKV", test::pattern(3 * kMiB + 12345, 2)},
                              {"disc.iso", test::pattern(4 * kMiB + 3, 3)}},
                             64 * 1024, {});
    docs = test::makeTorrent(
        data, "docs", {{"a.txt", test::pattern(kMiB, 4)}, {"b.bin", test::pattern(2 * kMiB + 1, 5)}}, 64 * 1024, {});
    clip = test::makeTorrent(data, "clip.mp4", {{"clip.mp4", test::pattern(4 * kMiB + 99, 6)}}, 128 * 1024, {});
    slow = test::makeTorrent(data, "slow.mkv", {{"slow.mkv", test::pattern(8 * kMiB, 7)}}, 16 * 1024, {});
    tracker = std::make_unique<test::Tracker>(std::vector<std::string>{show.hex, docs.hex, clip.hex, slow.hex});
    seeder = std::make_unique<test::Seeder>();
    slowSeeder = std::make_unique<test::Seeder>(32 * 1024);
    for (auto* t : {&show, &docs, &clip}) announce(seeder->seed(*t, data));
    announce(slowSeeder->seed(slow, data));
  }
  void announce(lt::torrent_handle h) {
    lt::announce_entry ae(tracker->announce());
    h.add_tracker(ae);
    h.force_reannounce();
  }
};

World* world = nullptr;

class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!world) world = new World();
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }

  void SetUp() override {
    logs_ = std::make_shared<LogLines>();
    log::setSink(logs_);
  }
  void TearDown() override {
    for (auto& e : engines_) e->Close();
    log::setSink(nullptr);
  }

  std::shared_ptr<Engine> start(Options o = {}, std::chrono::milliseconds wait = 30s,
                                std::function<void(const std::string&)> onErr = nullptr,
                                const std::function<void(Tuning&)>& tune = nullptr, const std::string& dataDir = "") {
    Tuning t;
    t.discovery = false;
    t.metadataWait = wait;
    t.listenV4 = "127.0.0.1:0";
    t.listenV6 = "[::1]:0";
    t.onStreamError = std::move(onErr);
    if (tune) tune(t);
    auto e = StartOpts(dataDir.empty() ? data_.path() : dataDir, o, t);
    EXPECT_TRUE(e.ok()) << e.error().message();
    if (!e.ok()) return nullptr;
    engines_.push_back(e.value());
    return e.value();
  }

  std::string streamURL(const Engine& e, const std::string& ih, const std::string& extra = "") {
    return e.Base + "/stream?ih=" + ih + "&tr=" + urlEncode(world->tracker->announce()) + extra;
  }
  std::string statusURL(const Engine& e, const std::string& ih) { return e.Base + "/status?ih=" + ih; }

  std::string cache() const { return data_.sub("p2p"); }

  std::vector<InfoHash> order(Engine& e) { return e.added(); }

  test::TempDir data_;
  std::shared_ptr<LogLines> logs_;
  std::vector<std::shared_ptr<Engine>> engines_;
};

InfoHash hashOf(const MadeTorrent& t) { return parseInfoHash(t.hex).value(); }

// The tracker's scrape of one torrent (it tells how many seed and leech).
std::string scrape(const test::Tracker& tracker, const MadeTorrent& t) {
  const std::string url = std::regex_replace(tracker.announce(), std::regex("/announce$"), "/scrape");
  return http(url + "?info_hash=" + urlEncode(t.ti->info_hashes().v1.to_string())).body;
}

// A torrent added straight to an engine's client (a stream's 16 MiB readahead
// would ask for the whole of these small files itself), with its details, its
// largest video chosen, and a reader over that file without readahead.
struct Direct {
  std::shared_ptr<Torrent> t;
  FileEntry file;
  std::unique_ptr<net::ReadSeeker> reader;
};
void openDirect(Engine& e, const MadeTorrent& m, const std::string& announce, std::stop_token stop, Direct& out) {
  auto added = e.cl->add(hashOf(m));
  ASSERT_TRUE(added.ok()) << added.error().message();
  out.t = added->torrent;
  e.cl->addTrackers(*out.t, {announce});
  ASSERT_EQ(e.cl->waitMetadata(*out.t, std::chrono::steady_clock::now() + 30s, {}), Client::Wait::metadata);
  const auto files = e.cl->files(*out.t);
  const auto pick = Engine::pickFile(files, -1);
  ASSERT_TRUE(pick);
  e.cl->choose(*out.t, *pick);
  out.file = files[*pick];
  out.reader = e.cl->newReader(out.t, out.file.offset, out.file.length, 0, std::move(stop));
  ASSERT_TRUE(out.reader);
}

TEST_F(EngineTest, StartEmptiesCacheAndGivesBase) {
  test::writeFile(data_.sub("p2p/left/over.bin"), "x");
  test::writeFile(data_.sub("p2p/stray"), "y");
  auto e = start();
  ASSERT_TRUE(e);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(e->Base, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/([0-9a-f]{32}))"))) << e->Base;
  EXPECT_EQ(m[1].str(), std::to_string(e->srv->port()));
  EXPECT_EQ(m[2].str(), e->token);
  EXPECT_TRUE(fs::is_directory(toPath(cache())));
  EXPECT_TRUE(fs::is_empty(toPath(cache())));
  struct stat st {};
  ASSERT_EQ(stat(cache().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(logs_->has("p2p: engine on 127.0.0.1:" + m[1].str()));

  // A second engine (elsewhere) gets its own token and port.
  test::TempDir other;
  Tuning t;
  t.discovery = false;
  auto e2 = StartOpts(other.path(), {}, t);
  ASSERT_TRUE(e2.ok());
  EXPECT_NE(e2.value()->token, e->token);
  EXPECT_NE(e2.value()->Base, e->Base);
  e2.value()->Close();
  EXPECT_FALSE(fs::exists(toPath(other.sub("p2p"))));

  e->Close();
  EXPECT_FALSE(fs::exists(toPath(cache())));
  EXPECT_TRUE(logs_->has("p2p: engine stopped, cache removed"));
}

TEST_F(EngineTest, PeerSocketsRetryWithoutIPv6) {
  // 192.0.2.1 and 2001:db8::1 are documentation addresses no interface here has.
  struct Case {
    const char* name;
    const char* v4;
    const char* v6;
    bool starts;
  };
  const Case cases[] = {
      {"no IPv6: the retry listens on IPv4 alone", "127.0.0.1:0", "[2001:db8::1]:0", true},
      {"nothing listens: the retry's error is returned", "192.0.2.1:0", "[2001:db8::1]:0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_->clear();
    Tuning t;
    t.discovery = false;
    t.metadataWait = 30s;
    t.listenV4 = c.v4;
    t.listenV6 = c.v6;
    auto e = StartOpts(data_.path(), {}, t);
    auto lines = logs_->lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                              const std::string tail = ", retrying without IPv6";
                              return l.rfind("p2p: ", 0) == 0 && l.size() > 5 + tail.size() &&
                                     l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
                            }),
              1)
        << testing::PrintToString(lines);
    ASSERT_EQ(e.ok(), c.starts) << (e.ok() ? "" : e.error().message());
    if (!e.ok()) {
      EXPECT_FALSE(e.error().message().empty());
      continue;
    }
    engines_.push_back(e.value());
    EXPECT_GT(e.value()->cl->peerPort(), 0);
    // The IPv4-only client still fetches and streams.
    Reply r = http(streamURL(*e.value(), world->clip.hex));
    ASSERT_EQ(r.status, 200) << r.body << r.error;
    EXPECT_TRUE(r.body == world->clip.content.at("clip.mp4"));
  }
}

TEST_F(EngineTest, OptionsMapping) {
  struct Case {
    Options in;
    int64_t keep;
    int conns;  // -1: the client's own
    int boost;  // -1: the client's own
  };
  const Case cases[] = {
      {{0, 0, 0}, 2, -1, -1}, {{-5, 0, -3}, 2, -1, -1}, {{1, 0, 1}, 1, 1, 0},
      {{3, 1, 7}, 3, 7, 3},   {{2, 0, 8}, 2, 8, 4},
  };
  const int defaultBoost = lt::default_settings().get_int(lt::settings_pack::torrent_connect_boost);
  for (const Case& c : cases) {
    auto e = start(c.in);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->opt.Keep, c.keep);
    EXPECT_EQ(e->opt.Reserve, c.in.Reserve);
    auto added = e->cl->add(hashOf(world->show));
    ASSERT_TRUE(added.ok());
    auto [conns, boost] = e->cl->connectionLimits(*added->torrent);
    if (c.conns < 0) {
      EXPECT_GT(conns, 1000) << "the client's own limit";
      EXPECT_EQ(boost, defaultBoost);
    } else {
      EXPECT_EQ(conns, c.conns);
      EXPECT_EQ(boost, c.boost);
    }
    EXPECT_FALSE(e->isFull());
    // With a reserve the watcher runs; Close must end it (else this hangs).
    e->Close();
  }
}

TEST_F(EngineTest, OnlyTheTwoRoutesUnderTheToken) {
  auto e = start();
  ASSERT_TRUE(e);
  const std::string root = "http://127.0.0.1:" + std::to_string(e->srv->port());
  std::string wrong = e->token;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  const std::string ih = world->docs.hex;
  for (const std::string& path :
       {std::string("/"), "/" + e->token, "/" + e->token + "/", "/" + e->token + "/streams?ih=" + ih,
        "/" + e->token + "/status/x?ih=" + ih, "/" + wrong + "/status?ih=" + ih, "/" + wrong + "/stream?ih=" + ih,
        "/" + e->token + "/STATUS?ih=" + ih, "/x/" + e->token + "/status?ih=" + ih}) {
    Reply r = http(root + path);
    EXPECT_EQ(r.status, 404) << path;
  }
  EXPECT_EQ(http(statusURL(*e, ih)).status, 200);
}

// A site that rebinds its name to 127.0.0.1 and has learnt the token still
// names itself in Host: nothing under the token answers it.
TEST_F(EngineTest, OnlyItsOwnHostIsAnswered) {
  auto e = start();
  ASSERT_TRUE(e);
  const std::string port = std::to_string(e->srv->port());
  const std::string home = std::string(settings::homeHost);
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, 200}, {"localhost:" + port, 200}, {"rebind.evil.test:" + port, 421},
      {home + ":" + port, 421},   {"127.0.0.1", 421},
  };
  for (const Case& c : cases) {
    for (const std::string method : {"GET", "OPTIONS"}) {
      Reply r = http(statusURL(*e, world->docs.hex), method, {{"Host", c.host}, {"Origin", "https://" + home}});
      EXPECT_EQ(r.status, method == "OPTIONS" && c.status == 200 ? 204 : c.status) << method << " " << c.host;
      EXPECT_EQ(r.headers.count("access-control-allow-origin"), c.status == 200 ? 1u : 0u) << method << " " << c.host;
      if (c.status == 421) {
        EXPECT_EQ(r.body, "421 Misdirected Request\n");
      }
    }
  }
  Reply s = http(streamURL(*e, world->docs.hex), "GET", {{"Host", "rebind.evil.test:" + port}});
  EXPECT_EQ(s.status, 421);
  EXPECT_TRUE(order(*e).empty()) << "a misdirected stream request added the torrent";
}

TEST_F(EngineTest, CrossOriginAnswers) {
  auto e = start();
  ASSERT_TRUE(e);
  const std::string home = std::string(settings::homeHost);
  struct Case {
    std::string origin;
    bool admitted;
  };
  const Case cases[] = {
      {"https://" + home, true},
      {"https://www." + home, true},
      {"https://a.b." + home, true},
      {"http://localhost:5173", true},
      {"http://127.0.0.1:8080", true},
      {"http://localhost", true},
      {"http://" + home, false},
      {"http://www." + home, false},  // https only
      {"https://evil.test/." + home, false},
      {"https://" + home + ":8443", false},
      {"https://evil" + home, false},
      {"http://localhost.attacker.example", false},
      {"http://127.0.0.1.attacker.example", false},
      {"", false},
  };
  const std::string url = statusURL(*e, world->docs.hex);
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.origin.empty()) h.push_back({"Origin", c.origin});
    Reply r = http(url, "GET", h);
    EXPECT_EQ(r.status, 200) << c.origin;
    EXPECT_EQ(r.body, "{\"known\":false}\n");
    if (c.admitted) {
      EXPECT_EQ(r.header("access-control-allow-origin"), c.origin);
      EXPECT_EQ(r.header("access-control-allow-private-network"), "true");
      EXPECT_EQ(r.header("access-control-allow-headers"), "Range");
      EXPECT_EQ(r.header("access-control-expose-headers"), "Content-Length, Content-Range, Accept-Ranges");
    } else {
      EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u) << c.origin;
      EXPECT_EQ(r.headers.count("access-control-allow-private-network"), 0u) << c.origin;
    }
    // OPTIONS never reaches the routes: nothing is added.
    Reply o = http(streamURL(*e, world->docs.hex), "OPTIONS", h);
    EXPECT_EQ(o.status, 204) << c.origin;
    EXPECT_EQ(o.body, "");
    EXPECT_EQ(o.header("access-control-allow-origin"), c.admitted ? c.origin : "");
  }
  EXPECT_EQ(http(statusURL(*e, world->docs.hex)).body, "{\"known\":false}\n");
  EXPECT_TRUE(order(*e).empty());
}

TEST_F(EngineTest, InfoHashErrors) {
  auto e = start({}, 1s);
  ASSERT_TRUE(e);
  const std::string good = world->docs.hex;
  struct Case {
    std::string query;  // after "?"
    int stream, status;
    std::string streamBody;
  };
  const Case cases[] = {
      {"ih=" + good.substr(0, 39), 504, 400, "bad info hash\n"},
      {"ih=" + good + "0", 504, 400, "bad info hash\n"},
      {"", 504, 400, "bad info hash\n"},
      {"ih=", 504, 400, "bad info hash\n"},
      {"ih=" + good.substr(0, 39) + "g", 504, 400, "info hash: invalid hexadecimal digit \"g\" at offset 39\n"},
      {"ih=" + good.substr(0, 10) + "%20" + good.substr(11), 504, 400,
       "info hash: invalid hexadecimal digit \" \" at offset 10\n"},
  };
  for (const Case& c : cases) {
    Reply s = http(e->Base + "/stream?" + c.query);
    EXPECT_EQ(s.status, c.stream) << c.query;
    EXPECT_EQ(s.body, c.streamBody) << c.query;
    Reply st = http(e->Base + "/status?" + c.query);
    EXPECT_EQ(st.status, c.status) << c.query;
    EXPECT_EQ(st.body, "bad info hash\n") << c.query;
  }
  EXPECT_TRUE(order(*e).empty());
  // Upper case is accepted by both routes; "ih" takes its first value.
  Reply st = http(e->Base + "/status?ih=" + upper(good) + "&ih=zz");
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.body, "{\"known\":false}\n");
  EXPECT_EQ(st.header("content-type"), "application/json");
}

TEST_F(EngineTest, MetadataTimeoutKeepsTheTorrent) {
  // A hash nobody seeds.
  const std::string ih = "00112233445566778899aabbccddeeff00112233";
  auto e = start({}, 1500ms);
  ASSERT_TRUE(e);
  Reply s = http(e->Base + "/stream?ih=" + ih);
  EXPECT_EQ(s.status, 504);
  EXPECT_EQ(s.body, "no peers sent the torrent's details in time\n");
  Reply st = http(statusURL(*e, ih));
  EXPECT_EQ(st.body, "{\"info\":false,\"known\":true,\"peers\":0,\"read\":0,\"seeds\":0}\n");
  // The next request waits again, and the hash keeps its single place.
  EXPECT_EQ(http(e->Base + "/stream?ih=" + upper(ih)).status, 504);
  EXPECT_EQ(order(*e), std::vector<InfoHash>{parseInfoHash(ih).value()});
}

TEST_F(EngineTest, PlayerLeavingEndsTheMetadataWait) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> errors;
  auto e = start({}, 120s, [&](const std::string& msg) {
    std::lock_guard lock(m);
    errors.push_back(msg);
    cv.notify_all();
  });
  ASSERT_TRUE(e);
  const std::string ih = "0123456789abcdef0123456789abcdef01234567";
  {
    test::RawStream player(e->Base + "/stream?ih=" + ih);
    // The request is waiting once its torrent is known.
    for (int i = 0; i < 500 && http(statusURL(*e, ih)).body == "{\"known\":false}\n"; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    player.close();
  }
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return !errors.empty(); })) << "the wait did not end with the player";
  EXPECT_EQ(errors, std::vector<std::string>{"request cancelled"});
}

TEST_F(EngineTest, PickFileTable) {
  auto files = [](std::vector<std::pair<std::string, int64_t>> v) {
    std::vector<FileEntry> out;
    int64_t off = 0;
    for (auto& [p, n] : v) {
      out.push_back({p, off, n});
      off += n;
    }
    return out;
  };
  const auto three = files({{"a.txt", 10}, {"b.mp4", 20}, {"c.iso", 300}});
  struct Case {
    std::vector<FileEntry> files;
    int64_t idx;
    std::optional<size_t> want;
  };
  const Case cases[] = {
      {three, 2, 2},
      {three, 0, 0},
      {three, 3, 1},
      {three, -1, 1},
      {files({{"x/Movie.MKV", 5}, {"disc.iso", 500}}), -1, 0},
      {files({{"a.txt", 5}, {"b.bin", 7}, {"c", 6}}), -1, 1},
      {files({{"s.mp4", 5}, {"big.mp4", 50}, {"x.avi", 40}}), -1, 1},
      {files({{"clip.mpeg", 50}, {"clip.mpg", 5}}), -1, 1},
      {files({{"v.mkv/readme", 50}, {"w.webm", 5}}), -1, 1},
      {files({{"noext", 50}, {"dir.mp4/x", 60}}), -1, 1},
      {files({{"a.TS", 1}, {"b.m2ts", 2}, {"c.wmv", 3}, {"d.mov", 4}, {"e.m4v", 5}}), -1, 4},
      {{}, -1, std::nullopt},
      {{}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Engine::pickFile(c.files, c.idx), c.want) << (c.files.empty() ? "" : c.files[0].path) << " " << c.idx;
  }
}

TEST_F(EngineTest, RemoveInsideOnlyRemovesWhatLiesInside) {
  test::TempDir d;
  const std::string c = d.sub("cache");
  struct Case {
    std::string name;
    std::string removed;  // relative to d, "" when nothing goes
  };
  const Case cases[] = {
      {"", ""},
      {".", ""},
      {"..", ""},
      {"../outside", ""},
      {"a/../../outside", ""},
      {"a/..", ""},
      {"/abs", ""},
      {"x", "cache/x"},
      {"x/../y", "cache/y"},
      {"./x/", "cache/x"},
      {"x/sub", "cache/x/sub"},
  };
  for (const Case& k : cases) {
    for (const char* p : {"cache/x/sub/f", "cache/y/f", "cache/keep", "outside/f", "abs/f"})
      test::writeFile(d.sub(p), "1");
    removeInside(c, k.name);
    for (const char* p : {"cache/x/sub", "cache/x", "cache/y", "cache/keep", "outside", "cache"}) {
      const bool gone = !fs::exists(toPath(d.sub(p)));
      const bool expectGone =
          !k.removed.empty() && (std::string(p) == k.removed || std::string(p).rfind(k.removed + "/", 0) == 0);
      EXPECT_EQ(gone, expectGone) << "name " << k.name << " path " << p;
    }
  }
}

TEST_F(EngineTest, StreamsTheChosenFileWithRanges) {
  auto e = start();
  ASSERT_TRUE(e);
  const std::string& movie = world->show.content.at("Movie.MKV");
  // Upper case hash; no idx: the only video, over a larger disc image.
  Reply r = http(streamURL(*e, upper(world->show.hex)));
  ASSERT_EQ(r.status, 200) << r.body << r.error;
  EXPECT_TRUE(r.body == movie) << "body differs, " << r.body.size() << " bytes";
  EXPECT_EQ(r.header("accept-ranges"), "bytes");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.header("content-length"), std::to_string(movie.size()));
  EXPECT_EQ(r.headers.count("last-modified"), 0u);
  EXPECT_FALSE(r.header("content-type").empty());

  Reply part = http(streamURL(*e, world->show.hex), "GET", {{"Range", "bytes=1048576-2097151"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("content-range"), "bytes 1048576-2097151/" + std::to_string(movie.size()));
  EXPECT_TRUE(part.body == movie.substr(1048576, 1048576));
  EXPECT_EQ(part.header("cache-control"), "no-store");

  Reply tail = http(streamURL(*e, world->show.hex), "GET", {{"Range", "bytes=-1000"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == movie.substr(movie.size() - 1000));

  Reply bad = http(streamURL(*e, world->show.hex), "GET", {{"Range", "bytes=99999999-"}});
  EXPECT_EQ(bad.status, 416);
  EXPECT_EQ(bad.header("content-range"), "bytes */" + std::to_string(movie.size()));

  Reply head = http(streamURL(*e, world->show.hex), "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(movie.size()));
  EXPECT_EQ(head.body, "");

  // Status once the file was read: metadata, the seeder, and at least the
  // file's bytes received.
  const std::string st = http(statusURL(*e, world->show.hex)).body;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(st, m, std::regex(R"(\{"info":true,"known":true,"peers":(\d+),"read":(\d+),"seeds":(\d+)\}\n)")))
      << st;
  EXPECT_GE(std::stoll(m[1]), 1);
  EXPECT_GE(std::stoll(m[2]), static_cast<long long>(movie.size()));
  EXPECT_GE(std::stoll(m[3]), 1);
}

TEST_F(EngineTest, PicksByIndexElseLargestVideo) {
  auto e = start();
  ASSERT_TRUE(e);
  const auto& c = world->show.content;
  struct Case {
    std::string idx;
    std::string file;
  };
  const Case cases[] = {
      {"&idx=2", "disc.iso"},        {"&idx=0", "notes.txt"},
      {"&idx=%2B0", "notes.txt"},    {"&idx=1", "Movie.MKV"},
      {"&idx=3", "Movie.MKV"},       {"&idx=-1", "Movie.MKV"},
      {"&idx=abc", "Movie.MKV"},     {"&idx=2x", "Movie.MKV"},
      {"&idx=", "Movie.MKV"},        {"&idx=99999999999999999999", "Movie.MKV"},
      {"&idx=0&idx=2", "notes.txt"},
  };
  for (const Case& k : cases) {
    Reply r = http(streamURL(*e, world->show.hex, k.idx), "GET", {{"Range", "bytes=0-65535"}});
    EXPECT_EQ(r.status, 206) << k.idx;
    const std::string& want = c.at(k.file);
    EXPECT_EQ(r.header("content-range"),
              "bytes 0-" + std::to_string(std::min<size_t>(65535, want.size() - 1)) + "/" + std::to_string(want.size()))
        << k.idx;
    EXPECT_TRUE(r.body == want.substr(0, 65536)) << k.idx;
  }
  // No video at all: the largest file.
  Reply r = http(streamURL(*e, world->docs.hex));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == world->docs.content.at("b.bin"));
}

TEST_F(EngineTest, TrackersOnlyFromAllowedSchemesOnANewAdd) {
  auto e = start({}, 3s);
  ASSERT_TRUE(e);
  // Trackers the engine must ignore: the seeder is never found.
  const std::string ann = world->tracker->announce();
  const std::string ignored = "&tr=" + urlEncode("HTTP" + ann.substr(4)) + "&tr=" + urlEncode("wss" + ann.substr(4)) +
                              "&tr=" + urlEncode("ftp" + ann.substr(4));
  Reply r = http(e->Base + "/stream?ih=" + world->docs.hex + ignored);
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body, "no peers sent the torrent's details in time\n");
  // Already held: a good tracker on a later request is ignored as well.
  r = http(streamURL(*e, world->docs.hex));
  EXPECT_EQ(r.status, 504);
  // A fresh engine with the same good tracker among bad ones finds it.
  auto e2 = start();
  r = http(e2->Base + "/stream?ih=" + world->docs.hex + ignored + "&tr=" + urlEncode(ann), "GET",
           {{"Range", "bytes=0-9"}});
  EXPECT_EQ(r.status, 206);
}

TEST_F(EngineTest, EvictsTheOldestWithItsData) {
  auto e = start({2, 0, 0}, 8s);
  ASSERT_TRUE(e);
  const MadeTorrent &t1 = world->show, &t2 = world->docs, &t3 = world->clip;
  auto fetch = [&](const MadeTorrent& t) {
    const auto t0 = std::chrono::steady_clock::now();
    Reply r = http(streamURL(*e, t.hex), "GET", {{"Range", "bytes=0-99999"}});
    EXPECT_EQ(r.status, 206) << t.hex << " " << r.body;
    std::cerr << "fetch " << t.hex.substr(0, 6) << " " << (std::chrono::steady_clock::now() - t0) / 1ms << " ms\n";
  };
  auto known = [&](const MadeTorrent& t) { return http(statusURL(*e, t.hex)).body != "{\"known\":false}\n"; };
  // Each torrent's data lies in a folder named by its info hash (with a
  // suffix when it was added again).
  auto onDisk = [&](const MadeTorrent& t) {
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(toPath(cache()), ec)) {
      const std::string n = pathString(f.path().filename());
      if (n == t.hex || n.rfind(t.hex + ".", 0) == 0) return true;
    }
    return false;
  };

  fetch(t1);
  fetch(t2);
  EXPECT_EQ(order(*e), (std::vector<InfoHash>{hashOf(t2), hashOf(t1)}));
  fetch(t1);  // streaming again moves nothing
  EXPECT_EQ(order(*e), (std::vector<InfoHash>{hashOf(t2), hashOf(t1)}));
  ASSERT_TRUE(onDisk(t1));
  ASSERT_TRUE(onDisk(t2));

  fetch(t3);  // drops t1, the one added longest ago
  EXPECT_EQ(order(*e), (std::vector<InfoHash>{hashOf(t3), hashOf(t2)}));
  EXPECT_FALSE(known(t1));
  EXPECT_FALSE(onDisk(t1));
  EXPECT_TRUE(onDisk(t2));
  EXPECT_TRUE(onDisk(t3));

  fetch(t1);  // added anew: drops t2
  EXPECT_EQ(order(*e), (std::vector<InfoHash>{hashOf(t1), hashOf(t3)}));
  EXPECT_FALSE(known(t2));
  EXPECT_FALSE(onDisk(t2));
  EXPECT_TRUE(onDisk(t1));

  // A torrent evicted before its metadata came: dropped, nothing deleted.
  const std::string lost = "ffeeddccbbaa99887766554433221100ffeeddcc";
  const InfoHash lostHash = parseInfoHash(lost).value();
  MadeTorrent lostT;
  lostT.hex = lost;
  EXPECT_EQ(http(e->Base + "/stream?ih=" + lost + "&idx=0").status, 504);
  EXPECT_EQ(order(*e), (std::vector<InfoHash>{lostHash, hashOf(t1)}));
  EXPECT_FALSE(known(t3));
  EXPECT_FALSE(onDisk(t3));
  fetch(t2);
  EXPECT_EQ(order(*e), (std::vector<InfoHash>{hashOf(t2), lostHash}));
  EXPECT_FALSE(onDisk(t1));
  test::writeFile(pathString(toPath(cache()) / "marker"), "m");
  std::vector<std::string> before;
  for (const auto& f : fs::recursive_directory_iterator(toPath(cache()))) before.push_back(pathString(f.path()));
  std::sort(before.begin(), before.end());
  fetch(t3);  // drops the lost one
  EXPECT_EQ(order(*e), (std::vector<InfoHash>{hashOf(t3), hashOf(t2)}));
  EXPECT_FALSE(known(lostT));
  for (const std::string& p : before) EXPECT_TRUE(fs::exists(toPath(p))) << p << " was deleted";
}

TEST_F(EngineTest, CloseCutsARunningStream) {
  auto e = start();
  ASSERT_TRUE(e);
  test::RawStream player(streamURL(*e, world->slow.hex));
  ASSERT_GE(player.readAtLeast(16 * 1024, 60s), 16u * 1024);
  e->Close();
  const long long got = player.readToEnd(10s);
  EXPECT_GE(got, 0) << "the stream was not cut";
  EXPECT_LT(got, static_cast<long long>(world->slow.content.begin()->second.size()));
  EXPECT_FALSE(fs::exists(toPath(cache())));
  EXPECT_TRUE(logs_->has("p2p: engine stopped, cache removed"));
}

TEST_F(EngineTest, ReaderFailsAtOnceWhenItsTorrentIsDropped) {
  auto e = start();
  ASSERT_TRUE(e);
  // Metadata first, through the route.
  ASSERT_EQ(http(streamURL(*e, world->slow.hex), "GET", {{"Range", "bytes=0-0"}}).status, 206);
  auto t = e->cl->find(hashOf(world->slow));
  ASSERT_TRUE(t);
  auto files = e->cl->files(*t);
  ASSERT_EQ(files.size(), 1u);
  std::stop_source never;
  auto reader = e->cl->newReader(t, files[0].offset, files[0].length, 16 << 20, never.get_token());
  ASSERT_TRUE(reader);
  // Far into the file: the slow seeder has not sent it yet.
  ASSERT_FALSE(reader->seek(files[0].length - 10));
  std::mutex m;
  std::condition_variable cv;
  std::optional<Result<size_t>> got;
  std::thread th([&] {
    char buf[10];
    auto r = reader->read(buf, sizeof buf);
    std::lock_guard lock(m);
    got = r;
    cv.notify_all();
  });
  std::this_thread::sleep_for(300ms);
  e->cl->drop(*t);
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return got.has_value(); }));
  }
  th.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->ok()) << "read " << got->value() << " bytes";
}

// A piece read out of turn holds back the rest of the file only until it is
// had, or until its reader gives up on it; then the file downloads on.
TEST_F(EngineTest, FileDownloadsOnAfterReadsOutOfTurn) {
  auto e = start();
  ASSERT_TRUE(e);
  struct Case {
    const MadeTorrent* torrent;
    std::vector<double> at;  // where the reader reads, as parts of the file
    bool giveUp;             // the reader is cancelled before its first piece comes
  };
  const Case cases[] = {
      // The first read right after the file is chosen, then a seek.
      {&world->show, {0.5, 0.8}, false},
      {&world->slow, {0.5}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.torrent->hex);
    std::stop_source stop;
    if (k.giveUp) stop.request_stop();
    Direct d;
    ASSERT_NO_FATAL_FAILURE(openDirect(*e, *k.torrent, world->tracker->announce(), stop.get_token(), d));
    const std::shared_ptr<Torrent>& t = d.t;
    const FileEntry& f = d.file;
    auto& reader = d.reader;
    const std::string& content = k.torrent->content.at(f.path);
    for (double at : k.at) {
      const auto pos = static_cast<int64_t>(static_cast<double>(f.length) * at);
      ASSERT_FALSE(reader->seek(pos));
      char c = 0;
      auto got = reader->read(&c, 1);
      if (k.giveUp) {
        EXPECT_FALSE(got.ok());
      } else {
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(c, content[static_cast<size_t>(pos)]) << at;
      }
    }
    reader.reset();

    // The fast seeder's whole file, or a good part of the slow one's.
    const int64_t want = k.giveUp ? 128 * 1024 : f.length;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (e->cl->stats(*t).read < want && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_GE(e->cl->stats(*t).read, want);
  }
}

// Seeks while the file downloads in the background: each holds the
// background back while pieces begun for it are still being checked and
// written, which can leave libtorrent believing it has all it wants. Every
// seek must still get its piece.
TEST_F(EngineTest, SeeksDuringTheBackgroundDownloadAllGetTheirPiece) {
  auto e = start();
  ASSERT_TRUE(e);
  test::TempDir dir;
  const std::string data = dir.sub("seed");
  constexpr int64_t kPiece = 16 * 1024;
  const std::string content = test::pattern(64 * kMiB, 10);
  const MadeTorrent busy = test::makeTorrent(data, "busy.mkv", {{"busy.mkv", content}}, kPiece, {});
  test::Tracker tracker({busy.hex});
  // Slow enough that the background download is still running after many seeks.
  test::Seeder seeder(16 * kMiB);
  lt::torrent_handle sh = seeder.seed(busy, data);
  sh.add_tracker(lt::announce_entry(tracker.announce()));
  sh.force_reannounce();

  std::stop_source stop;
  Direct d;
  ASSERT_NO_FATAL_FAILURE(openDirect(*e, busy, tracker.announce(), stop.get_token(), d));
  // A read that waits this long waits for ever: it is cancelled, and fails.
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<std::chrono::steady_clock::time_point> reading;
  std::jthread limit([&](std::stop_token done) {
    std::unique_lock lock(mu);
    while (!done.stop_requested()) {
      if (reading && std::chrono::steady_clock::now() - *reading > 15s) {
        stop.request_stop();
        return;
      }
      cv.wait_for(lock, done, 100ms, [] { return false; });
    }
  });
  const int64_t pieces = static_cast<int64_t>(content.size()) / kPiece;
  for (int64_t round = 0, piece = 7; round < 600 && e->cl->stats(*d.t).read < static_cast<int64_t>(content.size());
       ++round, piece = (piece + 769) % pieces) {
    const int64_t pos = piece * kPiece + round % kPiece;
    ASSERT_FALSE(d.reader->seek(pos));
    char c = 0;
    {
      std::lock_guard lock(mu);
      reading = std::chrono::steady_clock::now();
    }
    auto got = d.reader->read(&c, 1);
    {
      std::lock_guard lock(mu);
      reading.reset();
    }
    ASSERT_TRUE(got.ok()) << "seek " << round << " to piece " << piece << ": " << got.error().message();
    ASSERT_EQ(c, content[static_cast<size_t>(pos)]) << round;
  }
}

// A reader left without peers asks the tracker again at once (not after the
// tracker's minimum interval) and finds a seeder that would not dial it.
TEST_F(EngineTest, AReaderWithoutPeersFindsANewSeederThroughTheTracker) {
  auto e = start();
  ASSERT_TRUE(e);
  test::TempDir dir;
  const std::string data = dir.sub("seed");
  const MadeTorrent lost =
      test::makeTorrent(data, "lost.mkv", {{"lost.mkv", test::pattern(4 * kMiB, 8)}}, 64 * 1024, {});
  test::Tracker tracker({lost.hex});
  // Until the tracker lists the seeder, so that the engine learns of it from
  // its answers rather than from the seeder dialling in.
  const auto seedThrough = [&](test::Seeder& s) {
    lt::torrent_handle h = s.seed(lost, data);
    h.add_tracker(lt::announce_entry(tracker.announce()));
    h.force_reannounce();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (scrape(tracker, lost).find("8:completei1e") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
  };
  // The first seeder is slow, so the file is far from whole when it leaves.
  auto first = std::make_unique<test::Seeder>(64 * 1024);
  seedThrough(*first);

  std::stop_source stop;
  Direct d;
  ASSERT_NO_FATAL_FAILURE(openDirect(*e, lost, tracker.announce(), stop.get_token(), d));
  auto& reader = d.reader;
  char c = 0;
  auto got = reader->read(&c, 1);
  ASSERT_TRUE(got.ok()) << got.error().message();

  first.reset();
  test::Seeder second;
  lt::settings_pack sp;
  sp.set_bool(lt::settings_pack::seeding_outgoing_connections, false);
  second.session().apply_settings(sp);
  seedThrough(second);

  // The last byte; cancelled after a while so that a failure cannot hang.
  std::thread limit([&] {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop.get_token(), 30s, [] { return false; });
    stop.request_stop();
  });
  ASSERT_FALSE(reader->seek(d.file.length - 1));
  got = reader->read(&c, 1);
  stop.request_stop();
  limit.join();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(c, lost.content.at("lost.mkv").back());
}

// Seeds a torrent and waits until the tracker lists the seeder, so that the
// engine learns of it from the tracker's answers.
lt::torrent_handle seedThrough(test::Seeder& s, const MadeTorrent& m, const std::string& data,
                               const test::Tracker& tracker) {
  lt::torrent_handle h = s.seed(m, data);
  h.add_tracker(lt::announce_entry(tracker.announce()));
  h.force_reannounce();
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (scrape(tracker, m).find("8:completei1e") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  return h;
}

// The only seeder leaves in the middle of a stream: once no peer has sent
// anything for the stall limit, the player's answer breaks off (short of its
// Content-Length) instead of hanging, and the engine streams on: another
// torrent at once, and this one again when a seeder is back.
TEST_F(EngineTest, SeederLeavingMidStreamEndsTheAnswer) {
  auto e = start({}, 30s, nullptr, [](Tuning& t) { t.stallLimit = 2s; });
  ASSERT_TRUE(e);
  test::TempDir dir;
  const std::string data = dir.sub("seed");
  const std::string content = test::pattern(8 * kMiB, 14);
  const MadeTorrent gone = test::makeTorrent(data, "gone.mkv", {{"gone.mkv", content}}, 64 * 1024, {});
  test::Tracker tracker({gone.hex});
  auto seeder = std::make_unique<test::Seeder>(256 * 1024);
  seedThrough(*seeder, gone, data, tracker);
  const std::string url = e->Base + "/stream?ih=" + gone.hex + "&tr=" + urlEncode(tracker.announce());

  test::RawStream player(url);
  ASSERT_GE(player.readAtLeast(128 * 1024, 60s), 128u * 1024);
  seeder.reset();
  const long long got = player.readToEnd(30s);
  ASSERT_GE(got, 0) << "the answer did not end";
  EXPECT_LT(got, static_cast<long long>(content.size()));

  Reply other = http(streamURL(*e, world->clip.hex));
  EXPECT_EQ(other.status, 200) << other.error;
  EXPECT_TRUE(other.body == world->clip.content.at("clip.mp4")) << other.body.size();
  EXPECT_NE(http(statusURL(*e, gone.hex)).body.find("\"known\":true"), std::string::npos);

  // The player asks again once a seeder is back: its new answer waits anew.
  test::Seeder back;
  seedThrough(back, gone, data, tracker);
  Reply again = http(url, "GET", {{"Range", "bytes=7000000-"}});
  EXPECT_EQ(again.status, 206) << again.error;
  EXPECT_TRUE(again.body == content.substr(7000000)) << again.body.size();
}

// The cache's drive fills up during a stream (the data folder on a small
// tmpfs, a reserve the watcher keeps): libtorrent stops the torrent, the
// answer breaks off, new streams get 507 while less than the reserve is free,
// and once space is back the same torrent and another one stream whole.
TEST_F(EngineTest, CacheDriveFillingUp) {
  test::TempDir disk;
  const std::string mnt = disk.sub("disk");
  fs::create_directories(toPath(mnt));
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); this case needs root or CAP_SYS_ADMIN";
  }
  std::shared_ptr<Engine> e;
  struct Unmount {
    const std::string& path;
    std::shared_ptr<Engine>& engine;
    ~Unmount() {
      if (engine) engine->Close();
      ::umount2(path.c_str(), MNT_DETACH);
    }
  } unmount{mnt, e};
  // 5 MiB left of 16; the torrent's file takes 8.
  const std::string filler = mnt + "/filler";
  test::writeFile(filler, std::string(11 * kMiB, 'x'));
  e = start(
      {.Reserve = 2 * kMiB}, 30s, nullptr, [](Tuning& t) { t.spaceTick = 50ms; }, mnt);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->isFull());

  test::TempDir dir;
  const std::string data = dir.sub("seed");
  const std::string content = test::pattern(8 * kMiB, 15);
  const MadeTorrent big = test::makeTorrent(data, "big.mkv", {{"big.mkv", content}}, 64 * 1024, {});
  test::Tracker tracker({big.hex});
  test::Seeder seeder(2 * kMiB);
  seedThrough(seeder, big, data, tracker);
  const std::string url = e->Base + "/stream?ih=" + big.hex + "&tr=" + urlEncode(tracker.announce());

  Reply first = http(url);
  EXPECT_LT(first.body.size(), content.size()) << "streamed whole onto a full drive";
  const auto waitFull = [&](bool want) {
    for (int i = 0; i < 200 && e->isFull() != want; ++i) std::this_thread::sleep_for(50ms);
    return e->isFull() == want;
  };
  ASSERT_TRUE(waitFull(true));
  Reply refused = http(url);
  EXPECT_EQ(refused.status, 507);
  EXPECT_EQ(refused.body, "this device is almost out of storage\n");
  EXPECT_EQ(http(statusURL(*e, big.hex)).status, 200);

  fs::remove(toPath(filler));
  ASSERT_TRUE(waitFull(false));
  Reply again = http(url);
  EXPECT_EQ(again.status, 200) << again.error;
  EXPECT_TRUE(again.body == content) << again.body.size();
  Reply other = http(streamURL(*e, world->clip.hex));
  EXPECT_EQ(other.status, 200) << other.error;
  EXPECT_TRUE(other.body == world->clip.content.at("clip.mp4")) << other.body.size();
}

// A tracker that knows only the engine hands it its own address; a seeder
// on the same host that turns up later must still get through.
TEST_F(EngineTest, DiallingItselfDoesNotShutOutPeersOnTheSameHost) {
  auto e = start();
  ASSERT_TRUE(e);
  test::TempDir dir;
  const std::string data = dir.sub("seed");
  const MadeTorrent late = test::makeTorrent(data, "late.mkv", {{"late.mkv", test::pattern(kMiB, 9)}}, 64 * 1024, {});
  test::Tracker tracker({late.hex});
  auto added = e->cl->add(hashOf(late));
  ASSERT_TRUE(added.ok()) << added.error().message();
  const std::shared_ptr<Torrent> t = added->torrent;
  e->cl->addTrackers(*t, {tracker.announce()});
  // Once the tracker lists the engine, it has answered it with that alone,
  // and the engine dials it within a second or so.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (scrape(tracker, late).find("10:incompletei1e") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(2s);

  test::Seeder seeder;
  lt::torrent_handle h = seeder.seed(late, data);
  h.add_tracker(lt::announce_entry(tracker.announce()));
  h.force_reannounce();
  EXPECT_EQ(e->cl->waitMetadata(*t, std::chrono::steady_clock::now() + 30s, {}), Client::Wait::metadata);
}

// Reads a span in small reads, as a player's answer does, until it is all
// read or a read fails.
struct Drain {
  std::string got;
  std::optional<Error> err;
};
Drain drain(net::ReadSeeker& r, size_t n, size_t chunk = 4096) {
  Drain d;
  std::string buf(chunk, '\0');
  while (d.got.size() < n) {
    auto k = r.read(buf.data(), std::min(chunk, n - d.got.size()));
    if (!k.ok()) {
      d.err = k.error();
      break;
    }
    if (k.value() == 0) break;
    d.got.append(buf.data(), k.value());
  }
  return d;
}

// Seeks the reader and drains n bytes from there on another thread; a read
// still waiting after a minute is stopped.
Drain drainAfterSeek(net::ReadSeeker& r, int64_t at, size_t n, std::stop_source& stop) {
  if (Error err = r.seek(at)) return Drain{{}, err};
  std::promise<Drain> got;
  auto done = got.get_future();
  std::thread th([&] { got.set_value(drain(r, n)); });
  if (done.wait_for(60s) != std::future_status::ready) stop.request_stop();
  th.join();
  return done.get();
}

// Whether a seeder that checks its data first has finished the check in time.
bool seedingWithin(const lt::torrent_handle& h, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!h.status({}).is_seeding && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  return h.status({}).is_seeding;
}

// A seeder whose file changed after it checked it sends bad blocks for one
// piece. A reader may hand those out before the piece is checked; once the
// check fails, that reader fails rather than go on, nothing of the piece is
// handed out again until it passes, and a good seeder's copy is read right.
TEST_F(EngineTest, APieceThatFailsItsCheckIsServedOnlyOnceRepaired) {
  auto e = start();
  ASSERT_TRUE(e);
  test::TempDir dir;
  const std::string good = dir.sub("good"), bad = dir.sub("bad");
  const int piece = 64 * 1024;
  const std::string content = test::pattern(kMiB, 10);
  const MadeTorrent t = test::makeTorrent(good, "bad.mkv", {{"bad.mkv", content}}, piece, {});
  test::writeFile(bad + "/bad.mkv", content);
  test::Tracker tracker({t.hex});
  const int64_t at = 5 * piece + 100;  // inside the sixth piece

  test::Seeder liar;
  lt::torrent_handle h = liar.seed(t, bad, true);
  ASSERT_TRUE(seedingWithin(h, 20s));
  std::string spoilt = content;
  for (size_t i = 5 * piece; i < 6 * piece; ++i) spoilt[i] = static_cast<char>(~spoilt[i]);
  test::writeFile(bad + "/bad.mkv", spoilt);
  h.add_tracker(lt::announce_entry(tracker.announce()));
  h.force_reannounce();

  // Only the liar has the piece: the first reader reads on to its end. It
  // either hands out some of the liar's bytes and fails once the piece fails
  // its check, or (when the blocks came before it asked for them) hands out
  // nothing of the piece until it is repaired.
  std::stop_source stop;
  Direct d;
  ASSERT_NO_FATAL_FAILURE(openDirect(*e, t, tracker.announce(), stop.get_token(), d));
  ASSERT_FALSE(d.reader->seek(at));
  std::promise<Drain> first;
  auto firstDone = first.get_future();
  std::thread th([&] { first.set_value(drain(*d.reader, 6 * piece - at)); });
  const bool failedEarly = firstDone.wait_for(10s) == std::future_status::ready;

  // A second reader over pieces 4 to 6: after a failure, it must wait for
  // the repair rather than take what was caught of the liar's piece.
  std::stop_source stop2;
  auto r2 = e->cl->newReader(d.t, d.file.offset, d.file.length, 0, stop2.get_token());
  ASSERT_TRUE(r2);
  ASSERT_FALSE(r2->seek(4 * piece));
  std::promise<Drain> second;
  auto secondDone = second.get_future();
  std::thread th2([&] { second.set_value(drain(*r2, 3 * piece)); });
  if (failedEarly) secondDone.wait_for(2s);

  test::Seeder honest;
  lt::torrent_handle g = honest.seed(t, good);
  g.add_tracker(lt::announce_entry(tracker.announce()));
  g.force_reannounce();
  if (firstDone.wait_for(60s) != std::future_status::ready) stop.request_stop();
  th.join();
  if (secondDone.wait_for(60s) != std::future_status::ready) stop2.request_stop();
  th2.join();

  const Drain r1 = firstDone.get();
  EXPECT_FALSE(stop.stop_requested()) << "the first reader neither failed nor got the repaired piece";
  if (r1.err) {
    EXPECT_LT(r1.got.size(), static_cast<size_t>(6 * piece - at)) << r1.err->message();
    for (size_t i = 0; i < r1.got.size(); ++i) {
      const size_t p = static_cast<size_t>(at) + i;
      ASSERT_TRUE(r1.got[i] == content[p] || r1.got[i] == spoilt[p]) << "byte " << p;
    }
    // It stays failed.
    char c = 0;
    EXPECT_FALSE(d.reader->read(&c, 1).ok());
  } else {
    EXPECT_TRUE(r1.got == content.substr(static_cast<size_t>(at), static_cast<size_t>(6 * piece - at)))
        << "a reader that did not fail handed out wrong bytes";
  }
  const Drain r2d = secondDone.get();
  ASSERT_FALSE(r2d.err) << r2d.err->message();
  EXPECT_TRUE(r2d.got == content.substr(4 * piece, 3 * piece)) << "wrong bytes after the repair";
}

// A peer that spoils every block it sends joins a stream an honest peer has
// fed alone, eight pieces or so (where libtorrent's trust of it wraps round
// to its lowest): the pieces both send fail until the culprit is named, and
// the honest peer must not be banned for them, or the stream is left with
// nobody.
TEST_F(EngineTest, AnHonestPeerSharingFailedPiecesWithALiarKeepsStreaming) {
  auto e = start();
  ASSERT_TRUE(e);
  test::TempDir dir;
  const std::string good = dir.sub("good"), bad = dir.sub("bad");
  const int piece = 64 * 1024;
  const std::string content = test::pattern(12 * 64 * 1024, 12);
  const MadeTorrent t = test::makeTorrent(good, "two.mkv", {{"two.mkv", content}}, piece, {});
  test::writeFile(bad + "/two.mkv", content);
  test::Tracker tracker({t.hex});

  test::Seeder honest(64 * 1024);
  lt::torrent_handle g = honest.seed(t, good);
  g.add_tracker(lt::announce_entry(tracker.announce()));
  g.force_reannounce();
  std::stop_source stop;
  Direct d;
  ASSERT_NO_FATAL_FAILURE(openDirect(*e, t, tracker.announce(), stop.get_token(), d));
  const size_t head = 8 * piece;
  const Drain first = drainAfterSeek(*d.reader, 0, head, stop);
  ASSERT_FALSE(first.err) << first.err->message();
  ASSERT_TRUE(first.got == content.substr(0, head));

  // The liar checks the true data first, so that it claims every piece, and
  // then sends a copy with one byte changed in every block.
  test::Seeder liar;
  lt::torrent_handle h = liar.seed(t, bad, true);
  ASSERT_TRUE(seedingWithin(h, 20s));
  std::string spoilt = content;
  for (size_t i = 100; i < spoilt.size(); i += 16 * 1024) spoilt[i] = static_cast<char>(~spoilt[i]);
  test::writeFile(bad + "/two.mkv", spoilt);
  d.t->h.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), static_cast<unsigned short>(liar.port())));

  // A piece that fails after some of it went out ends that read, as a
  // player's request would end; the player asks again from where it was.
  std::string rest;
  for (int tries = 0; rest.size() < content.size() - head && tries < 20; ++tries) {
    auto r = e->cl->newReader(d.t, d.file.offset, d.file.length, 0, stop.get_token());
    ASSERT_TRUE(r);
    const Drain got =
        drainAfterSeek(*r, static_cast<int64_t>(head + rest.size()), content.size() - head - rest.size(), stop);
    ASSERT_FALSE(stop.stop_requested()) << "no data for a minute at " << head + rest.size();
    rest += got.got;
  }
  EXPECT_TRUE(rest == content.substr(head)) << "wrong or missing bytes";
  for (const auto& line : logs_->lines()) {
    EXPECT_EQ(line.find("127.0.0.1:" + std::to_string(honest.port()) + " sent part of"), std::string::npos) << line;
  }
}

// One 16 MiB-piece file behind a seeder sending 1 MiB/s, so that a piece
// takes 16 s to arrive whole.
struct SlowBigTorrent {
  static constexpr int piece = 16 * kMiB;
  test::TempDir dir;
  std::string content;
  MadeTorrent t;
  test::Tracker tracker;
  test::Seeder slow{1 << 20};

  SlowBigTorrent(size_t size, int seed)
      : content(test::pattern(size, seed)),
        t(test::makeTorrent(dir.sub("s"), "big.mkv", {{"big.mkv", content}}, piece, {})),
        tracker({t.hex}) {
    lt::torrent_handle h = slow.seed(t, dir.sub("s"));
    h.add_tracker(lt::announce_entry(tracker.announce()));
    h.force_reannounce();
  }
};

// Real video torrents have pieces of 8 to 16 MiB and peers far slower than
// loopback: once a peer's data has passed a check, a read returns with the
// first blocks it sends of a piece, long before the whole piece has come. A
// peer nothing is known of yet gets its first piece to a player only checked.
TEST_F(EngineTest, AReadReturnsBeforeItsPieceIsCompleteOnceThePeerIsTrusted) {
  auto e = start();
  ASSERT_TRUE(e);
  constexpr int piece = SlowBigTorrent::piece;
  SlowBigTorrent w(3 * static_cast<size_t>(piece) + 5, 33);
  const std::string& content = w.content;

  std::stop_source stop;
  Direct d;
  ASSERT_NO_FATAL_FAILURE(openDirect(*e, w.t, w.tracker.announce(), stop.get_token(), d));
  for (int64_t at : {int64_t{0}, int64_t{2} * piece + 1000}) {
    // The earlier piece keeps downloading meanwhile; count only what arrives
    // between the seek and the answer. The first piece's blocks may start
    // coming before the seek on a busy machine: count them all.
    const int64_t before = at == 0 ? 0 : e->cl->stats(*d.t).read;
    const Drain r = drainAfterSeek(*d.reader, at, 64 * 1024, stop);
    ASSERT_FALSE(r.err) << r.err->message();
    EXPECT_TRUE(r.got == content.substr(static_cast<size_t>(at), 64 * 1024)) << at;
    const int64_t took = e->cl->stats(*d.t).read - before;
    if (at == 0) {
      // libtorrent's byte counters may lag the piece by part of a block on a
      // busy machine; a read that went out unchecked would have taken a few
      // blocks, not nearly all of them.
      EXPECT_GE(took, piece - 16 * 1024) << "the first piece of a peer not yet trusted went out unchecked";
    } else {
      EXPECT_LT(took, piece) << "the read waited for the whole piece at " << at;
    }
  }
}

// A piece begun before any reader waited for it (here the one after the
// first, fetched in the background once the file is chosen): its first
// blocks came before they were caught, and a read into it must not wait for
// the whole piece.
TEST_F(EngineTest, AReadIntoABegunPieceUsesItsWrittenBlocks) {
  auto e = start();
  ASSERT_TRUE(e);
  constexpr int piece = SlowBigTorrent::piece;
  SlowBigTorrent w(2 * static_cast<size_t>(piece), 35);
  const std::string& content = w.content;

  std::stop_source stop;
  Direct d;
  ASSERT_NO_FATAL_FAILURE(openDirect(*e, w.t, w.tracker.announce(), stop.get_token(), d));
  // The seeder's first piece, read whole, makes it trusted; the file chosen,
  // the next piece is fetched in the background, with no reader waiting for
  // it. Wait until its first blocks are on disk.
  {
    const Drain first = drainAfterSeek(*d.reader, 0, 1000, stop);
    ASSERT_FALSE(first.err) << first.err->message();
  }
  bool written = false;
  for (int i = 0; i < 3000 && !written; ++i) {
    std::vector<lt::partial_piece_info> q;
    d.t->h.get_download_queue(q);
    for (const auto& pp : q) {
      if (static_cast<int>(pp.piece_index) == 1 && pp.blocks && pp.blocks[0].state == lt::block_info::finished &&
          pp.blocks[1].state == lt::block_info::finished) {
        written = true;
      }
    }
    if (!written) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(written) << "piece 1 never began";
  const int64_t before = e->cl->stats(*d.t).read;
  const int64_t at = int64_t{piece} + 1000;
  const Drain r = drainAfterSeek(*d.reader, at, 64 * 1024, stop);
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_TRUE(r.got == content.substr(static_cast<size_t>(at), 64 * 1024));
  // Waiting for the piece to pass its check would take in all of its blocks
  // but the few that were written before the read.
  EXPECT_LT(e->cl->stats(*d.t).read - before, piece / 2) << "the read waited for the whole piece";
}

TEST_F(EngineTest, NoPieceDataGoesToPeers) {
  auto e = start();
  ASSERT_TRUE(e);
  const MadeTorrent& t = world->clip;
  Reply r = http(streamURL(*e, t.hex));
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.body == t.content.at("clip.mp4"));

  // A leecher that knows only the engine, which now has every piece.
  test::TempDir ldir;
  lt::settings_pack sp = loopback::sessionSettings();
  lt::session leecher{lt::session_params(sp)};
  lt::add_torrent_params p;
  p.ti = std::make_shared<lt::torrent_info>(*t.ti);
  p.save_path = ldir.path();
  p.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
  lt::torrent_handle h = leecher.add_torrent(p);
  h.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), static_cast<unsigned short>(e->cl->peerPort())));

  // Wait until the leecher sees the engine's pieces and wants them.
  bool sawPieces = false;
  for (int i = 0; i < 1000 && !sawPieces; ++i) {
    std::vector<lt::peer_info> peers;
    h.get_peer_info(peers);
    for (const auto& pi : peers) {
      if (pi.pieces.count() > 0 && (pi.flags & lt::peer_info::interesting)) sawPieces = true;
    }
    if (!sawPieces) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(sawPieces) << "the leecher never saw the engine's pieces";
  // Give the engine every chance to unchoke or answer (pre-emptive unchoke
  // and the fast extension act at once; an unchoke round is 15 s).
  std::this_thread::sleep_for(16s);
  lt::torrent_status st = h.status();
  EXPECT_EQ(st.total_payload_download, 0);
  EXPECT_EQ(st.num_pieces, 0);
  std::vector<lt::peer_info> peers;
  h.get_peer_info(peers);
  ASSERT_FALSE(peers.empty());
  for (const auto& pi : peers) EXPECT_TRUE(pi.flags & lt::peer_info::choked) << "the engine unchoked the leecher";
  lt::session_proxy px = leecher.abort();
}

TEST_F(EngineTest, StreamsAMultiFileTorrentSeededByAria2) {
  // transmission-create makes the torrent, aria2c seeds it: no code of ours.
  test::TempDir d;
  const std::string folder = d.sub("set");
  const std::map<std::string, std::string> files = {{"a/intro.mp4", test::pattern(700 * 1024 + 5, 11)},
                                                    {"b/feature.webm", test::pattern(3 * kMiB + 77, 12)},
                                                    {"c.txt", test::pattern(5000, 13)}};
  for (const auto& [p, data] : files) test::writeFile(folder + "/" + p, data);
  test::TempDir trk;
  const std::string torrent = d.sub("set.torrent");
  // The tracker needs the hash, the torrent needs the tracker: make it, read
  // the hash with libtorrent, then start the tracker on the announced port.
  const int port = test::freePort();
  const std::string ann = "http://127.0.0.1:" + std::to_string(port) + "/announce";
  {
    test::Child mk({"transmission-create", "-o", torrent, "-t", ann, "-s", "64", folder}, d.sub("create.log"));
    for (int i = 0; i < 500 && !fs::exists(toPath(torrent)); ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(fs::exists(toPath(torrent))) << test::readFile(d.sub("create.log"));
  lt::torrent_info ti(torrent);
  const std::string hex = loopback::v1Hex(ti);
  test::writeFile(trk.sub("whitelist"), hex + "\n");
  test::Child tracker({"opentracker", "-i", "127.0.0.1", "-p", std::to_string(port), "-P", std::to_string(port), "-d",
                       trk.path(), "-w", "whitelist"},
                      trk.sub("ot.log"));
  ASSERT_TRUE(test::waitForPort(port, 5s));
  const int seedPort = test::freePort();
  test::Child aria(
      {"aria2c", "--seed-ratio=0.0", "--check-integrity=true", "--bt-seed-unverified=false", "--enable-dht=false",
       "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
       "--listen-port=" + std::to_string(seedPort), "--interface=127.0.0.1", "--dir=" + d.path(),
       "--console-log-level=warn", "--summary-interval=0", torrent},
      d.sub("aria2.log"));
  ASSERT_TRUE(test::waitForPort(seedPort, 30s)) << test::readFile(d.sub("aria2.log"));
  // The engine announces once: let aria2 be on the tracker's list first.
  std::string escaped;
  for (size_t i = 0; i < 40; i += 2) escaped += "%" + hex.substr(i, 2);
  bool listed = false;
  for (int i = 0; i < 1500 && !listed; ++i) {
    listed =
        http("http://127.0.0.1:" + std::to_string(port) + "/scrape?info_hash=" + escaped).body.find("8:completei1e") !=
        std::string::npos;
    if (!listed) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(listed) << "aria2c never announced";

  auto e = start({}, 60s);
  ASSERT_TRUE(e);
  const std::string base = e->Base + "/stream?ih=" + hex + "&tr=" + urlEncode(ann);
  // The files in torrent order, as transmission-create listed them.
  std::vector<std::string> order;
  for (lt::file_index_t i : ti.files().file_range()) {
    std::string p = ti.files().file_path(i);
    order.push_back(p.substr(p.find('/') + 1));
  }
  Reply r = http(base);
  ASSERT_EQ(r.status, 200) << r.body << test::readFile(d.sub("aria2.log"));
  EXPECT_TRUE(r.body == files.at("b/feature.webm")) << r.body.size();
  for (size_t i = 0; i < order.size(); ++i) {
    Reply f = http(base + "&idx=" + std::to_string(i));
    EXPECT_EQ(f.status, 200) << order[i];
    EXPECT_TRUE(f.body == files.at(order[i])) << order[i];
  }
  Reply part = http(base, "GET", {{"Range", "bytes=1000000-1999999"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == files.at("b/feature.webm").substr(1000000, 1000000));
  e->Close();
  aria.stop();
  tracker.stop();
}

// Threads of this process.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The page stops the engine (Close, then the bridge lets go) while a stream
// handler still runs: the handler's reference is the last one. Everything
// still ends: the engine, its server's threads and the torrent client's.
TEST_F(EngineTest, LastReferenceDroppedByARunningHandler) {
  const size_t before = threadCount();
  std::mutex m;
  std::condition_variable cv;
  bool inHandler = false, released = false;
  std::weak_ptr<Engine> weak;
  {
    Tuning t;
    t.discovery = false;
    t.listenV4 = "127.0.0.1:0";
    t.listenV6 = "[::1]:0";
    t.metadataWait = 200ms;
    // The handler is still unwinding after its answer failed.
    t.onStreamError = [&](const std::string&) {
      std::unique_lock lock(m);
      inHandler = true;
      cv.notify_all();
      cv.wait_for(lock, 30s, [&] { return released; });
    };
    auto started = StartOpts(data_.path(), {}, t);
    ASSERT_TRUE(started.ok()) << started.error().message();
    std::shared_ptr<Engine> e = started.value();
    weak = e;
    std::thread player([url = e->Base + "/stream?ih=" + std::string(40, 'a')] { http(url, "GET", {}, 30s); });
    {
      std::unique_lock lock(m);
      ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return inHandler; }));
    }
    e->Close();
    e.reset();
    {
      std::lock_guard lock(m);
      released = true;
      cv.notify_all();
    }
    player.join();
  }
  const auto until = std::chrono::steady_clock::now() + 30s;
  while ((!weak.expired() || threadCount() > before) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_LE(threadCount(), before) << "threads left behind";
}

// Two different torrents with one name (a re-release): each keeps its own
// bytes, and evicting one leaves the other's data in place.
TEST_F(EngineTest, TorrentsWithOneNameKeepTheirOwnData) {
  test::TempDir d;
  const std::string a = test::pattern(kMiB + 17, 31), b = test::pattern(kMiB + 17, 32);
  const MadeTorrent ta = test::makeTorrent(d.sub("a"), "film.mkv", {{"film.mkv", a}}, 64 * 1024, {});
  const MadeTorrent tb = test::makeTorrent(d.sub("b"), "film.mkv", {{"film.mkv", b}}, 64 * 1024, {});
  test::Tracker tracker({ta.hex, tb.hex});
  test::Seeder seeder;
  for (auto [t, dir] : {std::pair{&ta, d.sub("a")}, std::pair{&tb, d.sub("b")}}) {
    lt::torrent_handle h = seeder.seed(*t, dir);
    h.add_tracker(lt::announce_entry(tracker.announce()));
    h.force_reannounce();
  }
  auto e = start({2, 0, 0}, 30s);
  ASSERT_TRUE(e);
  auto url = [&](const MadeTorrent& t) {
    return e->Base + "/stream?ih=" + t.hex + "&tr=" + urlEncode(tracker.announce());
  };
  // Whole files, so the second reads of each come from the disk.
  for (int round = 0; round < 2; ++round) {
    Reply ra = http(url(ta)), rb = http(url(tb));
    ASSERT_EQ(ra.status, 200) << ra.body;
    ASSERT_EQ(rb.status, 200) << rb.body;
    EXPECT_TRUE(ra.body == a) << "round " << round << ": the first torrent read other bytes";
    EXPECT_TRUE(rb.body == b) << "round " << round << ": the second torrent read other bytes";
  }
  ASSERT_EQ(http(streamURL(*e, world->clip.hex)).status, 200);  // evicts the first
  EXPECT_EQ(order(*e), (std::vector<InfoHash>{hashOf(world->clip), hashOf(tb)}));
  Reply rb = http(url(tb));
  ASSERT_EQ(rb.status, 200) << rb.body;
  EXPECT_TRUE(rb.body == b) << "the held torrent's data went with the evicted one";
}

// A file under the cache with exactly these bytes, if any.
bool cacheHolds(const std::string& cache, const std::string& bytes) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(toPath(cache), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec) && it->file_size(ec) == bytes.size() &&
        test::readFile(pathString(it->path())) == bytes) {
      return true;
    }
  }
  return false;
}

// An evicted torrent added again while its old data is being removed keeps
// what it downloads meanwhile.
TEST_F(EngineTest, TorrentAddedAgainDuringItsEvictionKeepsItsData) {
  const MadeTorrent& x = world->docs;
  const std::string content = x.content.at("b.bin");
  std::shared_ptr<Engine> e;
  bool hooked = false;
  std::shared_ptr<Torrent> again;
  {
    Tuning t;
    t.discovery = false;
    t.listenV4 = "127.0.0.1:0";
    t.listenV6 = "[::1]:0";
    t.metadataWait = 30s;
    t.onEvicting = [&](const InfoHash& ih) {
      if (ih != hashOf(x) || hooked) return;
      hooked = true;
      Direct dd;
      std::stop_source stop;
      openDirect(*e, x, world->tracker->announce(), stop.get_token(), dd);
      if (!dd.reader) return;
      std::string got(content.size(), '\0');
      size_t n = 0;
      while (n < got.size()) {
        auto r = dd.reader->read(got.data() + n, got.size() - n);
        if (!r.ok() || r.value() == 0) break;
        n += r.value();
      }
      EXPECT_TRUE(got == content);
      again = dd.t;
      // On disk before the old data goes.
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (!cacheHolds(cache(), content) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_TRUE(cacheHolds(cache(), content));
    };
    auto started = StartOpts(data_.path(), {1, 0, 0}, t);
    ASSERT_TRUE(started.ok()) << started.error().message();
    e = started.value();
    engines_.push_back(e);
  }
  ASSERT_EQ(http(streamURL(*e, x.hex, "&idx=1")).status, 200);
  ASSERT_EQ(http(streamURL(*e, world->clip.hex)).status, 200);  // evicts x, which comes back meanwhile
  ASSERT_TRUE(hooked);
  ASSERT_TRUE(again);
  EXPECT_TRUE(cacheHolds(cache(), content)) << "the removal took the data of the torrent added again";
  EXPECT_EQ(e->cl->find(hashOf(x)), again);
}

// Adding trackers and reading statistics while the client closes, and after.
TEST_F(EngineTest, TrackersAndStatisticsOnAClosingClient) {
  auto e = start();
  ASSERT_TRUE(e);
  auto added = e->cl->add(hashOf(world->show));
  ASSERT_TRUE(added.ok());
  std::shared_ptr<Torrent> t = added->torrent;
  // Callers that reach a session being torn down wait for ever on it: they
  // are left behind rather than joined when that happens.
  struct Shared {
    std::atomic<bool> stop{false};
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
  };
  auto sh = std::make_shared<Shared>();
  Client* cl = e->cl.get();
  const std::string announce = world->tracker->announce();
  for (int i = 0; i < 4; ++i) {
    {
      std::lock_guard lock(sh->m);
      sh->running++;
    }
    std::thread([sh, cl, t, announce, i] {
      while (!sh->stop) {
        if (i % 2) cl->addTrackers(*t, {announce});
        else cl->stats(*t);
      }
      // Once more, after the close.
      if (i % 2) cl->addTrackers(*t, {announce});
      else EXPECT_EQ(cl->stats(*t).peers, 0);
      std::lock_guard lock(sh->m);
      sh->running--;
      sh->cv.notify_all();
    }).detach();
  }
  std::this_thread::sleep_for(100ms);
  e->Close();
  sh->stop = true;
  std::unique_lock lock(sh->m);
  ASSERT_TRUE(sh->cv.wait_for(lock, 60s, [&] { return sh->running == 0; }))
      << sh->running << " callers hang in the closed session";
  const TorrentStats s = cl->stats(*t);
  EXPECT_FALSE(s.info);
  EXPECT_EQ(s.peers, 0);
}

}  // namespace
}  // namespace zp::p2p
