// Presence as the page reaches it: zpPresence and the shutdown of the page
// bridge with presence plugged in as the application does, and the headless
// host answering web messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "app/services.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/platform.h"
#include "base/random.h"
#include "base/settings.h"
#include "child.h"
#include "desktop/bridge.h"
#include "discord/activity.h"
#include "fake_discord.h"
#include "support/testutil.h"

namespace zp {
namespace {

using json::Json;
using test::FakeConn;
using test::FakeDiscordHost;
using test::kWait;
using namespace std::chrono_literals;

// Handed to the bridge and expected back as client_id when connected() checks the handshake.
const std::string kAppID = "1180000000000000042";

// The command payload of the next frame, or null when none came.
Json nextCommand(FakeConn& c) {
  // A failed read is recorded here, and that matters: indexing the returned null yields null
  // again, so a caller's is_null() check for a clear would pass on its own. A malformed payload
  // gives a discarded value instead of an exception.
  auto f = c.readFrame();
  EXPECT_TRUE(f.ok()) << f.error().message();
  if (!f.ok()) return nullptr;
  EXPECT_EQ(f.value().opcode, 1u);
  return Json::parse(f.value().payload, nullptr, false);
}

class BridgePresenceTest : public ::testing::Test {
 protected:
  // Presence has to be plugged into the services before they are moved into the bridge. An empty
  // appID builds a bridge with presence off.
  static std::unique_ptr<desktop::Bridge> bridge(const std::string& appID) {
    desktop::Services s;
    app::usePresence(s, appID);
    return std::make_unique<desktop::Bridge>(std::move(s));
  }

  // Accepts the bridge's connection and checks its handshake.
  std::unique_ptr<FakeConn> connected(test::FakeDiscord& d) {
    // Called after zpPresence has returned: the bridge sends its handshake and command without
    // waiting for an answer, so both are already queued on the connection. Reading the handshake
    // here leaves the command as the next frame for nextCommand().
    auto c = d.accept();
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c.ok()) return nullptr;
    auto hello = c.value()->readFrame();
    EXPECT_TRUE(hello.ok());
    if (hello.ok()) {
      EXPECT_EQ(Json::parse(hello.value().payload), (Json{{"v", 1}, {"client_id", kAppID}}));
    }
    return std::move(c).value();
  }

  // The fake listening, a bridge that has sent `first`, and the connection
  // it came on with that command read; a null connection on failure.
  struct Linked {
    // Members are destroyed in reverse order: the accepted connection, then the bridge, then the
    // listening fake. Tests that unpack the struct keep the same order.
    std::unique_ptr<test::FakeDiscord> d;
    std::unique_ptr<desktop::Bridge> b;
    std::unique_ptr<FakeConn> c;
  };
  Linked linked(const std::string& first) {
    Linked l;
    auto d = host.listen(0);
    if (!d.ok()) {
      ADD_FAILURE() << d.error().message();
      return l;
    }
    l.d = std::move(d).value();
    l.b = bridge(kAppID);
    auto sent = l.b->zpPresence(first);
    // For an empty `first`, true does not prove that anything was sent, since clearing answers
    // true without Discord as well. The accept in connected() is what shows that the bridge came.
    if (!sent.ok() || !sent.value()) {
      ADD_FAILURE() << "the first command was not sent: " << (sent.ok() ? "false" : sent.error().message());
      return l;
    }
    l.c = connected(*l.d);
    // Takes the first command off the connection, so the next frame read belongs to the test's own
    // calls.
    if (l.c) nextCommand(*l.c);
    return l;
  }

  FakeDiscordHost host;
  test::CaptureLog logs;  // last, so it lets go of the log first
};

TEST_F(BridgePresenceTest, PageActivityReachesDiscordAndEmptyTextClears) {
  // The fake must listen before the first call, because setting an activity with nobody listening
  // answers false.
  auto d = host.listen(0);
  ASSERT_TRUE(d.ok()) << d.error().message();
  auto b = bridge(kAppID);
  EXPECT_NE(b->desktopInit().find(R"("presence":true)"), std::string::npos);

  // The upper-case TITLE still arrives as details, so keys match whatever their case, and the
  // unknown key extra does not cause a rejection. The times 100 and 200 pass through unchanged.
  auto set = b->zpPresence(
      R"({"TITLE":"Film","sub":"S1 E2","start":100,"end":200,"paused":false,"image":"https://img.test/p.jpg","url":"https://zephlora.app/w/1","extra":[1]})");
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_TRUE(set.value());
  auto c = connected(*d.value());
  ASSERT_TRUE(c);
  const Json act = nextCommand(*c)["args"]["activity"];
  EXPECT_EQ(act["details"], "Film");
  EXPECT_EQ(act["state"], "S1 E2");
  EXPECT_EQ(act["timestamps"], (Json{{"start", 100}, {"end", 200}}));
  EXPECT_EQ(act["assets"]["large_image"], "https://img.test/p.jpg");
  EXPECT_EQ(act["assets"]["small_image"], settings::homeURL() + "icon-512.png");

  auto cleared = b->zpPresence("");
  ASSERT_TRUE(cleared.ok());
  EXPECT_TRUE(cleared.value());
  const Json clear = nextCommand(*c);
  // A clear has to carry the key with an explicit null. Checking contains() first tells that apart
  // from a missing key, which must not be looked up on a const Json.
  ASSERT_TRUE(clear["args"].contains("activity"));
  EXPECT_TRUE(clear["args"]["activity"].is_null());
}

TEST_F(BridgePresenceTest, BadArgumentRejectsWithReaderMessageAndSendsNothing) {
  auto [d, b, c] = linked("");
  ASSERT_TRUE(c);
  // One text that is not JSON, one that is not an object, and three fields with a value of the
  // wrong type.
  for (const std::string arg : {"{bad", "[1]", R"({"title":5})", R"({"start":"soon"})", R"({"paused":1})"}) {
    SCOPED_TRACE(arg);
    auto r = b->zpPresence(arg);
    // The expected message comes from the parser itself, so rewording it does not break this test.
    // The ASSERT below makes sure that the argument really is one the parser refuses.
    const Error want = discord::parseActivity(arg).error();
    ASSERT_TRUE(want);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), want.message());
  }
  // The next frame is the next clear: the bad calls sent nothing.
  ASSERT_TRUE(b->zpPresence("").ok());
  EXPECT_TRUE(nextCommand(*c)["args"]["activity"].is_null());
}

// JSON null reads as the empty record: sent as "{}" is.
TEST_F(BridgePresenceTest, NullIsTheEmptyActivity) {
  auto [d, b, c] = linked("");
  ASSERT_TRUE(c);
  std::vector<Json> sent;
  for (const std::string arg : {"{}", "null"}) {
    auto r = b->zpPresence(arg);
    ASSERT_TRUE(r.ok()) << arg << ": " << r.error().message();
    sent.push_back(nextCommand(*c)["args"]["activity"]);
  }
  EXPECT_EQ(sent[1], sent[0]);
  EXPECT_FALSE(sent[1].is_null()) << "an activity, not a clear";
}

TEST_F(BridgePresenceTest, ShutdownClearsPresenceBeforeClosing) {
  auto [d, b, c] = linked(R"({"title":"Film"})");
  ASSERT_TRUE(c);
  b->shutdown();
  // Read after shutdown() has returned: the clear must have been written before the connection
  // closed, or no frame would be left to read.
  EXPECT_TRUE(nextCommand(*c)["args"]["activity"].is_null());
  const auto entries = logs.entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_TRUE(entries.back().ends_with(" closed normally\n")) << entries.back();
}

// With nothing to clear, a clear counts as done and answers true, while an activity that cannot be
// delivered answers false. Neither is an error, and neither adds a log entry.
TEST_F(BridgePresenceTest, WithoutDiscordClearingStillAnswersTrue) {
  auto b = bridge(kAppID);
  auto cleared = b->zpPresence("");
  ASSERT_TRUE(cleared.ok());
  EXPECT_TRUE(cleared.value());
  auto set = b->zpPresence(R"({"title":"Film"})");
  ASSERT_TRUE(set.ok());
  EXPECT_FALSE(set.value());
  b->shutdown();
  EXPECT_EQ(logs.entries().size(), 1u) << "only closed normally";
}

TEST_F(BridgePresenceTest, EmptyAppIDTurnsPresenceOff) {
  auto d = host.listen(0);
  ASSERT_TRUE(d.ok()) << d.error().message();
  auto b = bridge("");
  EXPECT_NE(b->desktopInit().find(R"("presence":false)"), std::string::npos);
  auto set = b->zpPresence(R"({"title":"Film"})");
  ASSERT_TRUE(set.ok());
  EXPECT_FALSE(set.value());
  auto cleared = b->zpPresence("");
  ASSERT_TRUE(cleared.ok());
  EXPECT_TRUE(cleared.value());
  b->shutdown();
  // The calls have returned, so a connection would already be waiting.
  EXPECT_FALSE(d.value()->accept(200ms).ok()) << "a pipe was touched";
}

// The headless host as a child process, its data folder in a fresh temporary folder.
class HeadlessTest : public BridgePresenceTest {
 protected:
  // The variable is changed in the test's own process because run() passes no environment, so the
  // child takes it from here. The random suffix keeps parallel runs in separate folders.
  void SetUp() override {
    BridgePresenceTest::SetUp();
    saved = platform::getEnv("LOCALAPPDATA");
    dataBase = pathString(toPath(platform::tempDir()) / ("zp-headless-" + randomHex(6).value()));
    platform::setEnv("LOCALAPPDATA", dataBase);
  }
  void TearDown() override {
    // An empty optional means that the variable did not exist before, so it is removed again and
    // not left as an empty string.
    if (saved) platform::setEnv("LOCALAPPDATA", *saved);
    else platform::unsetEnv("LOCALAPPDATA");
    std::error_code ec;
    // The error_code overload keeps a folder that cannot be removed from throwing during teardown.
    std::filesystem::remove_all(toPath(dataBase), ec);
    BridgePresenceTest::TearDown();
  }

  struct Outcome {
    std::vector<std::string> inits;
    std::vector<std::string> evals;
    // Stays -1 when the child could not be run, so a check for 0 fails.
    int exitCode = -1;
  };

  // The argument travels as a JSON string inside params, so an activity is encoded twice, and even
  // a malformed one makes a valid message. call(1, "") gives
  // {"id":1,"method":"zpPresence","params":[""]} and the newline that ends the message.
  static std::string call(int id, const std::string& arg) {
    return json::write(Json{{"id", id}, {"method", "zpPresence"}, {"params", Json::array({arg})}}).value() + "\n";
  }

  // Hands over the whole input at once and returns after the child has ended, so replies can be
  // looked up only afterwards.
  static Outcome run(const std::string& input) {
    Outcome o;
    auto r = test::runChild(ZP_HEADLESS_EXE, input, 120s);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) return o;
    o.exitCode = r.value().exitCode;
    std::istringstream lines(r.value().out);
    for (std::string line; std::getline(lines, line);) {
      const Json j = Json::parse(line, nullptr, false);
      EXPECT_TRUE(j.is_object()) << line;
      if (!j.is_object()) continue;
      if (j.contains("init")) o.inits.push_back(j["init"]);
      if (j.contains("eval")) o.evals.push_back(j["eval"]);
    }
    return o;
  }

  // The reply script that settles promise number id.
  static std::string reply(const Outcome& o, int id) {
    // The closing bracket is part of the match, so id 1 does not find the reply to id 10. From
    // "window._rpc[1].resolve(true); window._rpc[1] = undefined" the part starting at
    // "resolve(true)" is returned, which is why callers compare with starts_with.
    const std::string head = "window._rpc[" + std::to_string(id) + "].";
    for (const std::string& e : o.evals)
      if (e.starts_with(head)) return e.substr(head.size());
    return "";
  }

  std::optional<std::string> saved;
  std::string dataBase;
};

TEST_F(HeadlessTest, ZpPresenceAnswersWithoutDiscord) {
  const std::string bad = R"({"title":)";
  const Outcome o = run(call(1, "") + call(2, bad) + call(3, R"({"title":"Film"})"));
  EXPECT_EQ(o.exitCode, 0);
  // The flag follows the app ID built into the program, but the three replies below are the same
  // either way, as nothing listens in this test.
  const std::string flag = std::string(R"("presence":)") + (settings::discordAppID.empty() ? "false" : "true");
  bool bridgeScript = false;
  // Both texts must occur in the same script; finding them in two different ones does not count.
  for (const std::string& s : o.inits)
    bridgeScript |= s.find("window.ZPDesktop=d") != std::string::npos && s.find(flag) != std::string::npos;
  EXPECT_TRUE(bridgeScript) << "no bridge script with " << flag;

  EXPECT_TRUE(reply(o, 1).starts_with("resolve(true)")) << reply(o, 1);
  const std::string message = discord::parseActivity(bad).error().message();
  ASSERT_FALSE(message.empty());
  EXPECT_TRUE(reply(o, 2).starts_with("reject(" + json::quote(message) + ")")) << reply(o, 2);
  EXPECT_TRUE(reply(o, 3).starts_with("resolve(false)")) << reply(o, 3);
}

TEST_F(HeadlessTest, ActivityAndShutdownReachDiscordWhenTheBuildHasAnAppID) {
  auto d = host.listen(0);
  ASSERT_TRUE(d.ok()) << d.error().message();
  const std::string appID(settings::discordAppID);
  // Stays without a state when the build has no app ID; that branch returns before get() is
  // reached.
  std::future<std::vector<Json>> seen;
  if (!appID.empty()) {
    // run() blocks until the child has exited, so the frames are read on a second thread. The
    // lambda uses d by reference, which holds because the future is declared later and its
    // destructor waits for the task, even when an assertion leaves the test early.
    seen = std::async(std::launch::async, [&] {
      std::vector<Json> payloads;
      auto c = d.value()->accept(kWait);
      if (!c.ok()) return payloads;
      // Four frames are due: the handshake, the clear from call 1, the activity from call 2 and
      // the clear at shutdown. If fewer come, the short list is returned and the size check
      // reports it.
      for (int i = 0; i < 4; ++i) {
        auto f = c.value()->readFrame();
        if (!f.ok()) break;
        payloads.push_back(Json::parse(f.value().payload, nullptr, false));
      }
      return payloads;
    });
  }
  const Outcome o = run(call(1, "") + call(2, R"({"title":"Film"})"));
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_TRUE(reply(o, 1).starts_with("resolve(true)")) << reply(o, 1);
  if (appID.empty()) {
    EXPECT_TRUE(reply(o, 2).starts_with("resolve(false)")) << reply(o, 2);
    EXPECT_FALSE(d.value()->accept(200ms).ok()) << "presence is off, yet a pipe was touched";
    return;
  }
  EXPECT_TRUE(reply(o, 2).starts_with("resolve(true)")) << reply(o, 2);
  const auto payloads = seen.get();
  ASSERT_EQ(payloads.size(), 4u);
  EXPECT_EQ(payloads[0], (Json{{"v", 1}, {"client_id", appID}}));
  EXPECT_TRUE(payloads[1]["args"]["activity"].is_null());
  EXPECT_EQ(payloads[2]["args"]["activity"]["details"], "Film");
  EXPECT_TRUE(payloads[3]["args"]["activity"].is_null()) << "shutdown did not clear";
}

}  // namespace
}  // namespace zp
