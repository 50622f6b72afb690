// The engine streaming from an in-process seeder that dials the engine's peer
// port: no tracker and no other process, so it runs the same natively and
// under Wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/paths.h"
#include "p2p/engine.h"
#include "p2p/fixtures.h"

namespace zp::p2p {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Loopback, StreamsFromASeederThatDialsIn) {
  test::TempDir d;
  const auto made = test::makeTorrent(d.sub("seed"), "pack",
                                      {{"readme.txt", test::pattern(30000, 21)},
                                       {"video/film.mp4", test::pattern(3 * 1024 * 1024 + 333, 22)}},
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
  seeding.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), static_cast<unsigned short>(e->cl->peerPort())));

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
  EXPECT_TRUE(fs::exists(cache / "pack" / "video" / "film.mp4"));
  e->Close();
  EXPECT_FALSE(fs::exists(cache));
}

}  // namespace
}  // namespace zp::p2p
