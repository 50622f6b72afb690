// Presence against a Discord client that misbehaves: one that accepts the
// connection and never reads, and one that goes away while a send waits. A
// send never holds its caller (the UI thread) for long, and presence comes
// back when the client does.
#include <gtest/gtest.h>

#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "discord/presence.h"
#include "fake_discord.h"
#include "support/testutil.h"

namespace zp::discord {
namespace {

using json::Json;
using test::FakeConn;
using test::kWait;
using namespace std::chrono_literals;

const std::string kAppID = "1180000000000000042";
const std::string kHome = "https://home.test/";

// The largest activity a page can give: a full title and picture, so the
// client's buffer fills after fewer sends.
Activity big(int i) {
  Activity a;
  a.Title = std::to_string(i) + std::string(110, 't');
  a.Sub = std::string(120, 's');
  a.Image = "https://img.test/" + std::string(230, 'i');
  return a;
}

struct Case {
  const char* name;
  bool disappears;  // the client ends the connection while a send waits
};

TEST(PresenceFault, ClientThatStopsReading) {
  const Case cases[] = {{"accepts and never reads", false}, {"disappears in the middle of a send", true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    test::CaptureLog logs;
    test::FakeDiscordHost host;
    auto d = host.listen(0);
    ASSERT_TRUE(d.ok()) << d.error().message();
    Presence p(kAppID, kHome);
    ASSERT_TRUE(p.presenceSet(big(0)));
    auto c = d.value()->accept();
    ASSERT_TRUE(c.ok()) << c.error().message();
    std::unique_ptr<FakeConn> stuck = std::move(c).value();

    // Sends go on until the client's buffer is full and one of them fails;
    // each runs on its own thread so that one stuck for good fails the test
    // instead of hanging it.
    int sent = 1;
    bool failed = false;
    std::chrono::milliseconds longest{0};
    std::future<void> disappear;
    for (int i = 1; i < 100000 && !failed; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto send = std::async(std::launch::async, [&p, i] { return p.presenceSet(big(i)); });
      if (tc.disappears && send.wait_for(200ms) == std::future_status::timeout && !disappear.valid())
        disappear = std::async(std::launch::async, [&stuck] { stuck->close(); });
      ASSERT_EQ(send.wait_for(kWait), std::future_status::ready) << "send " << i << " blocked its caller";
      longest = std::max(longest,
                         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
      if (send.get()) ++sent;
      else failed = true;
    }
    ASSERT_TRUE(failed) << "a client that reads nothing took every send";
    if (tc.disappears) {
      EXPECT_TRUE(disappear.valid()) << "no send waited for the client";
    }
    const auto entries = logs.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].find(" discord: write "), std::string::npos) << entries[0];
    if (!tc.disappears) {
      EXPECT_NE(entries[0].find("timed out"), std::string::npos) << entries[0];
    }
    std::cout << "[ presence ] " << tc.name << ": " << sent << " sends taken, the longest took " << longest.count()
              << " ms; " << entries[0];

    // The client comes back (its stuck connection gone): the next send
    // connects anew and arrives whole. The thread that dropped the
    // connection is joined before the connection is destroyed.
    if (disappear.valid()) disappear.wait();
    stuck.reset();
    ASSERT_TRUE(p.presenceSet(big(-1)));
    auto again = d.value()->accept();
    ASSERT_TRUE(again.ok()) << again.error().message();
    auto hello = again.value()->readFrame();
    ASSERT_TRUE(hello.ok()) << hello.error().message();
    EXPECT_EQ(hello.value().opcode, kOpHandshake);
    auto cmd = again.value()->readFrame();
    ASSERT_TRUE(cmd.ok()) << cmd.error().message();
    const Json payload = Json::parse(cmd.value().payload);
    EXPECT_EQ(payload["args"]["activity"]["details"], fit(big(-1).Title));
  }
}

}  // namespace
}  // namespace zp::discord
