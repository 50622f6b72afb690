// The Linux host's pieces that need no Chromium: the pipe's framing against a
// stand-in browser, the development site's path mapping, base64, and the
// scripts that keep the powers in the home page.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "chromium/base64.h"
#include "chromium/cdp.h"
#include "chromium/host.h"

namespace zp::chromium {
namespace {

// What the browser's callbacks report, guarded by mu so that a test can wait on cv for it. The
// tests declare it before the browser, so it is destroyed after the browser whose callbacks refer
// to it.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> got;
  bool ended = false;
};

std::unique_ptr<Browser> fake(Events& ev) {
  const std::string log = (std::filesystem::temp_directory_path() / "zp-fake-browser.log").string();
  auto b = Browser::Launch(
      ZP_NODE, {ZP_FAKE_BROWSER}, log,
      [&ev](const Json& e) {
        // The list changes under the same lock the waiting test holds while it checks its
        // condition, so a wakeup cannot slip in between the check and the sleep.
        std::lock_guard lock(ev.mu);
        ev.got.push_back(e);
        ev.cv.notify_all();
      },
      [&ev] {
        std::lock_guard lock(ev.mu);
        ev.ended = true;
        ev.cv.notify_all();
      });
  EXPECT_TRUE(b.ok()) << b.error().message();
  return b.ok() ? std::move(b).value() : nullptr;
}

TEST(Pipe, AnswersArriveWholeThoughCutAnywhere) {
  Events ev;
  auto b = fake(ev);
  ASSERT_TRUE(b);
  // An é and a U+2028 line separator, of two and three bytes. Joining the pieces wrongly inside
  // either of them would change the echoed text.
  const std::string tricky = "caf\xc3\xa9 \xe2\x80\xa8 line";
  auto r = b->call("Echo", {{"text", tricky}}, "S1");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value()["params"]["text"], tricky);
  EXPECT_EQ(r.value()["sessionId"], "S1");
  auto browserLevel = b->call("Echo", Json::object());
  ASSERT_TRUE(browserLevel.ok());
  // With no session given, the command goes to the browser itself and the echo carries no session
  // id.
  EXPECT_TRUE(browserLevel.value()["sessionId"].is_null());

  // Several messages and a broken one in one write: the answer and every event.
  ASSERT_TRUE(b->call("Batch", Json::object()).ok());
  // Events come through the callback, apart from the answer to the call, so they may still be on
  // their way when the call returns.
  std::unique_lock lock(ev.mu);
  ASSERT_TRUE(ev.cv.wait_for(lock, std::chrono::seconds(10), [&] { return ev.got.size() >= 5; }));
  EXPECT_EQ(ev.got[0]["method"], "Fake.event");
  EXPECT_EQ(ev.got[0]["sessionId"], "S1");
  // The numbered events stand at indexes 2 to 4, so n = 1 is looked up at index 2.
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(ev.got[static_cast<size_t>(n + 1)]["params"]["n"], n);
}

TEST(Pipe, ErrorsAndTheBrowsersEnd) {
  Events ev;
  auto b = fake(ev);
  ASSERT_TRUE(b);
  auto r = b->call("Fail", Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "nope");

  // A command left unanswered when the browser ends is answered with the end.
  std::atomic<bool> orphanDone = false;
  // Written before orphanDone is set, so once the flag reads true the text is complete.
  std::string orphanError;
  b->send("NoAnswer", Json::object(), "", [&](Result<Json> r) {
    orphanError = r.ok() ? "" : r.error().message();
    orphanDone = true;
  });
  // This call gets no answer of its own either. By the time it returns, the earlier command must
  // have been answered too, as orphanDone is checked without waiting.
  auto gone = b->call("Exit", Json::object());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "the browser has closed");
  EXPECT_TRUE(orphanDone);
  EXPECT_EQ(orphanError, "the browser has closed");
  {
    // The end callback may run after the failed call has returned, hence the wait.
    std::unique_lock lock(ev.mu);
    EXPECT_TRUE(ev.cv.wait_for(lock, std::chrono::seconds(10), [&] { return ev.ended; }));
  }
  ASSERT_TRUE(b->waitExit(10));
  EXPECT_EQ(b->exitText(), "exit code 7");
  // Sending after the end answers at once.
  auto late = b->call("Echo", Json::object(), "", 1);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "the browser has closed");
}

TEST(Pipe, MissingExecutableIsAnError) {
  Events ev;
  auto b = Browser::Launch("/nonexistent/chromium", {}, "/dev/null", nullptr, nullptr);
  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.error().message().find("cannot start /nonexistent/chromium"), std::string::npos);
}

// An empty result is a refusal. Escapes count as what they decode to, so %2e%2e is refused just
// like "..", and a malformed escape such as %zz refuses the whole address. The origin must match
// in full: zephlora.app.evil.test merely begins with the home address.
TEST(Site, PathsStayInTheFolder) {
  const std::string home = "https://zephlora.app";
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://zephlora.app/", "/site/index.html"},
      {"https://zephlora.app/?step=1#x", "/site/index.html"},
      {"https://zephlora.app/a/b.js?v=2", "/site/a/b.js"},
      {"https://zephlora.app/a/", "/site/a/index.html"},
      {"https://zephlora.app/sp%20ace.css", "/site/sp ace.css"},
      {"https://zephlora.app//a//./b.js", "/site/a/b.js"},
      {"https://zephlora.app/../etc/passwd", ""},
      {"https://zephlora.app/a/%2e%2e/%2e%2e/etc/passwd", ""},
      {"https://zephlora.app/.git/config", ""},
      {"https://zephlora.app/a%5c..%5cb", ""},
      {"https://zephlora.app/a%00b", ""},
      {"https://zephlora.app/bad%zz", ""},
      {"https://zephlora.app/bad%2", ""},
      {"https://zephlora.app.evil.test/", ""},
      {"https://evil.test/https://zephlora.app/", ""},
      {"http://zephlora.app/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sitePath("/site", home, c.url), c.want) << c.url;
}

// The lengths from 0 to 4 go through every padding case: "f" needs two "=", "fo" needs one and
// "foo" none. Decoding is strict, so missing padding and a trailing line feed are both refused.
TEST(Base64, RoundTripsAndRejects) {
  for (std::string s : {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("foob"),
                        std::string("\x00\xff\x80 binary", 10)}) {
    auto back = base64Decode(base64Encode(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64Encode("fooba"), "Zm9vYmE=");
  for (const char* bad : {"Zm9", "Zm9v!mFy", "Z===", "Zm9vYmFy\n"}) EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(Scripts, PowersOnlyInTheHomeTopDocument) {
  const std::string g = guardScript("https://zephlora.app", "window.x=1");
  EXPECT_EQ(g, "if(window===window.top&&location.origin===\"https://zephlora.app\"){\nwindow.x=1\n}");
  const std::string b = baseScript("https://zephlora.app");
  // The raw binding is taken out of every document before the page's scripts run.
  EXPECT_NE(b.find("delete window.__zpPost"), std::string::npos);
  // Position in the script is execution order, so comparing offsets shows that the binding is gone
  // before window.external is assigned.
  EXPECT_LT(b.find("delete window.__zpPost"), b.find("window.external="));
  // So is the window's (F11, full-screen), before the listeners that use it.
  EXPECT_NE(b.find("delete window.__zpWindow"), std::string::npos);
  EXPECT_LT(b.find("delete window.__zpWindow"), b.find("addEventListener"));
}

}  // namespace
}  // namespace zp::chromium
