// The engine streaming from an in-process seeder that dials the engine's peer
// port: no tracker and no other process, so it runs the same natively and
// under Wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/paths.h"
#include "p2p/deep.h"
#include "p2p/engine.h"
#include "p2p/fixtures.h"
#include "p2p/tree.h"

namespace zp::p2p {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Loopback, StreamsFromASeederThatDialsIn) {
  test::TempDir d;
  const auto made = test::makeTorrent(
      d.sub("seed"), "pack",
      {{"readme.txt", test::pattern(30000, 21)}, {"video/film.mp4", test::pattern(3 * 1024 * 1024 + 333, 22)}},
      32 * 1024, {});
  test::Seeder seeder;
  lt::torrent_handle seeding = seeder.seed(made, d.sub("seed"));

  Tuning t;
  t.discovery = false;
  t.listenV4 = "127.0.0.1:0";
  t.listenV6 = "[::1]:0";
  t.metadataWait = 60s;
  auto started = StartOpts(d.sub("data"), {}, t);
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto e = started.value();
  const std::string stream = e->Base + "/stream?ih=" + made.hex;

  auto whole = std::async(std::launch::async, [&] { return test::http(stream); });
  // Once the engine holds the torrent, the seeder calls on it.
  bool known = false;
  for (int i = 0; i < 3000 && !known; ++i) {
    known = test::http(e->Base + "/status?ih=" + made.hex).body != "{\"known\":false}\n";
    if (!known) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(known);
  seeding.connect_peer(
      lt::tcp::endpoint(lt::make_address("127.0.0.1"), static_cast<unsigned short>(e->cl->peerPort())));

  test::Reply r = whole.get();
  ASSERT_EQ(r.status, 200) << r.body << r.error;
  EXPECT_TRUE(r.body == made.content.at("video/film.mp4")) << r.body.size() << " bytes";
  EXPECT_EQ(r.header("cache-control"), "no-store");

  test::Reply part = test::http(stream + "&idx=0", "GET", {{"Range", "bytes=100-199"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("content-range"), "bytes 100-199/30000");
  EXPECT_TRUE(part.body == made.content.at("readme.txt").substr(100, 100));

  const std::string st = test::http(e->Base + "/status?ih=" + made.hex).body;
  EXPECT_EQ(st.rfind("{\"info\":true,\"known\":true,", 0), 0u) << st;

  const fs::path cache = toPath(d.sub("data")) / "p2p";
  EXPECT_TRUE(fs::exists(cache / made.hex / "pack" / "video" / "film.mp4"));
  e->Close();
  EXPECT_FALSE(fs::exists(cache));
}

// Streams a whole file through the route, with the seeder dialling in once
// the engine holds the torrent.
test::Reply streamWhole(Engine& e, const test::MadeTorrent& made, lt::torrent_handle& seeding,
                        const std::string& extra = "") {
  const std::string stream = e.Base + "/stream?ih=" + made.hex + extra;
  auto whole = std::async(std::launch::async, [&] { return test::http(stream); });
  bool known = false;
  for (int i = 0; i < 3000 && !known; ++i) {
    known = test::http(e.Base + "/status?ih=" + made.hex).body != "{\"known\":false}\n";
    if (!known) std::this_thread::sleep_for(10ms);
  }
  if (known) {
    seeding.connect_peer(
        lt::tcp::endpoint(lt::make_address("127.0.0.1"), static_cast<unsigned short>(e.cl->peerPort())));
  }
  return whole.get();
}

// A read back from the cache (blocks written before a reader caught their
// piece) reaches files deeper than MAX_PATH and stops at the file's end.
TEST(Loopback, ReadingBackADeepFile) {
  test::TempDir d;
  const std::string seg = std::string(70, 'r');
  const std::string path = d.path() + "/" + (seg + "1/" + seg + "2/" + seg + "3/" + seg + "4/film.mp4");
  const std::string data = test::pattern(300 * 1024 + 5, 26);
  ASSERT_TRUE(test::writeDeep(path, data));

  struct Case {
    const char* name;
    int64_t at;
    size_t size;
    bool ok;
  };
  const Case cases[] = {
      {"from the start", 0, 16 * 1024, true},
      {"across the middle", 150 * 1024 + 3, 64 * 1024, true},
      {"up to the last byte", static_cast<int64_t>(data.size()) - 7, 7, true},
      {"beyond the end", static_cast<int64_t>(data.size()) - 7, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got(c.size, '\0');
    EXPECT_EQ(readAt(path, c.at, got.data(), got.size()), c.ok);
    if (c.ok) {
      EXPECT_TRUE(got == data.substr(static_cast<size_t>(c.at), c.size));
    }
  }
  std::string one(1, '\0');
  EXPECT_FALSE(readAt(path + ".missing", 0, one.data(), 1));
}

// Files deeper than Windows' MAX_PATH inside the cache go with the rest: at
// the next start, on eviction and on Close. (The seeder's copy stays short
// of the limit; the cache's lies deeper by the length of its folders.)
TEST(Loopback, DeepPathsInTheCacheAreRemoved) {
  test::TempDir d;
  const std::string seg = std::string(58, 'd');
  const std::string inner = seg + "1/" + seg + "2/" + seg + "3/film.mp4";
  const auto deep =
      test::makeTorrent(d.sub("seed"), "deep", {{inner, test::pattern(300 * 1024 + 5, 23)}}, 32 * 1024, {});
  const auto other =
      test::makeTorrent(d.sub("seed"), "other.mp4", {{"other.mp4", test::pattern(100 * 1024, 24)}}, 32 * 1024, {});
  // Another deep one (a seeder does not dial a peer it knows has everything).
  const auto deep2 =
      test::makeTorrent(d.sub("seed"), "dee2", {{inner, test::pattern(200 * 1024 + 7, 25)}}, 32 * 1024, {});
  test::Seeder seeder;
  lt::torrent_handle seedDeep = seeder.seed(deep, d.sub("seed"));
  lt::torrent_handle seedOther = seeder.seed(other, d.sub("seed"));
  lt::torrent_handle seedDeep2 = seeder.seed(deep2, d.sub("seed"));

  const std::string cache = d.sub("data") + "/p2p";
  const std::string leftover = cache + "/" + deep.hex + "/deep/" + inner;
  ASSERT_GT(leftover.size(), 260u);
  ASSERT_TRUE(test::writeDeep(leftover, "left by an earlier run"));
  ASSERT_TRUE(test::existsDeep(leftover));

  Tuning t;
  t.discovery = false;
  t.listenV4 = "127.0.0.1:0";
  t.listenV6 = "[::1]:0";
  t.metadataWait = 60s;
  auto started = StartOpts(d.sub("data"), {1, 0, 0}, t);
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto e = started.value();
  EXPECT_FALSE(test::existsDeep(leftover)) << "the start left a deep file";
  EXPECT_FALSE(test::existsDeep(cache + "/" + deep.hex));

  test::Reply r = streamWhole(*e, deep, seedDeep);
  ASSERT_EQ(r.status, 200) << r.body << r.error;
  EXPECT_TRUE(r.body == deep.content.at(inner));
  auto held = e->cl->find(parseInfoHash(deep.hex).value());
  ASSERT_TRUE(held);
  const std::string cached = cache + "/" + e->cl->folder(*held) + "/deep/" + inner;
  // libtorrent writes after the stream has its bytes.
  for (int i = 0; i < 1000 && !test::existsDeep(cached); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(test::existsDeep(cached)) << cached;

  ASSERT_EQ(streamWhole(*e, other, seedOther).status, 200);  // evicts the deep one
  EXPECT_FALSE(test::existsDeep(cached)) << "eviction left a deep file";
  EXPECT_FALSE(test::existsDeep(cache + "/" + e->cl->folder(*held)));

  ASSERT_EQ(streamWhole(*e, deep2, seedDeep2).status, 200);
  held = e->cl->find(parseInfoHash(deep2.hex).value());
  ASSERT_TRUE(held);
  const std::string again = cache + "/" + e->cl->folder(*held) + "/dee2/" + inner;
  for (int i = 0; i < 1000 && !test::existsDeep(again); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(test::existsDeep(again)) << again;
  e->Close();
  EXPECT_FALSE(test::existsDeep(again)) << "Close left a deep file";
  EXPECT_FALSE(test::existsDeep(cache));
}

}  // namespace
}  // namespace zp::p2p
