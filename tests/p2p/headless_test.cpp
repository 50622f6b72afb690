// zpP2P through the headless host: the page's start, stop and a wrongly
// cased command, as web messages on its standard input.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "base/paths.h"
#include "p2p/fixtures.h"
#include "support/headless_posix.h"

namespace zp::p2p {
namespace {

namespace fs = std::filesystem;

// The string zpP2P(cmd) resolves with; anything else shows as the script
// that settled the call.
std::string p2p(zp::test::Headless& h, const std::string& cmd) {
  const zp::test::Answer a = h.call("zpP2P", {cmd});
  return a.ok && a.value.is_string() ? a.text : "<" + a.script + ">";
}

TEST(HeadlessP2P, StartStopAndWrongCase) {
  test::TempDir d;
  const fs::path cache = toPath(d.path()) / "Zephlora" / "p2p";
  zp::test::Headless h(d.path());

  const std::string base = p2p(h, "start");
  EXPECT_TRUE(std::regex_match(base, std::regex(R"(http://127\.0\.0\.1:\d+/[0-9a-f]{32})"))) << base;
  EXPECT_TRUE(fs::is_directory(cache));
  EXPECT_EQ(p2p(h, "start"), base);
  EXPECT_EQ(p2p(h, "Start"), "");
  EXPECT_EQ(test::http(base + "/status?ih=" + std::string(40, 'a')).body, "{\"known\":false}\n");

  EXPECT_EQ(p2p(h, "stop"), "");
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_NE(test::http(base + "/status?ih=" + std::string(40, 'a')).status, 200);
  EXPECT_EQ(p2p(h, "Start"), "");
  EXPECT_FALSE(fs::exists(cache)) << "a wrongly cased command started an engine";
  EXPECT_EQ(p2p(h, "stop"), "");

  const std::string again = p2p(h, "start");
  EXPECT_TRUE(std::regex_match(again, std::regex(R"(http://127\.0\.0\.1:\d+/[0-9a-f]{32})"))) << again;
  EXPECT_NE(again, base);
  EXPECT_EQ(test::http(again + "/status?ih=" + std::string(40, 'b')).status, 200);

  // The end of input shuts down, which stops the engine.
  EXPECT_EQ(h.finish(), 0);
  EXPECT_FALSE(fs::exists(cache));
  const std::string log = test::readFile(pathString(toPath(d.path()) / "Zephlora" / "zephlora.log"));
  size_t engines = 0;
  for (size_t at = log.find("p2p: engine on "); at != std::string::npos; at = log.find("p2p: engine on ", at + 1))
    ++engines;
  EXPECT_EQ(engines, 2u);
}

}  // namespace
}  // namespace zp::p2p
