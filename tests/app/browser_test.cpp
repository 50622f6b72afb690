#include "app/browser.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/shell.h"
#include "base/format.h"
#include "support/testutil.h"

namespace zp::app {
namespace {

enum class Ev { PageOn, PageOff, F11 };

TEST(FullscreenState, Table) {
  struct Case {
    bool page, key;
    Ev event;
    bool newPage, newKey, exitScript, window;
  };
  const Case cases[] = {
      {false, false, Ev::PageOn, true, false, false, true},
      {false, false, Ev::F11, false, true, false, true},
      {true, false, Ev::PageOff, false, false, false, false},
      {true, false, Ev::F11, true, true, false, true},  // no exit script: F11 did not start it
      {false, true, Ev::F11, false, false, true, false},
      {false, true, Ev::PageOn, true, true, false, true},
      {true, true, Ev::F11, false, false, true, false},
      {true, true, Ev::PageOff, false, true, false, true},
      {false, true, Ev::PageOff, false, true, false, true},
      // Repeated reports change nothing.
      {true, false, Ev::PageOn, true, false, false, true},
      {false, false, Ev::PageOff, false, false, false, false},
  };
  for (const Case& c : cases) {
    FullscreenState s;
    // Reach the starting state through events.
    if (c.key) s.key(kVkF11);
    if (c.page) s.pageChanged(true);
    ASSERT_EQ(s.page(), c.page);
    ASSERT_EQ(s.byKey(), c.key);
    const FullscreenState::Step step = c.event == Ev::F11 ? s.key(kVkF11) : s.pageChanged(c.event == Ev::PageOn);
    const std::string what = "(" + std::to_string(c.page) + "," + std::to_string(c.key) + ") event " +
                             std::to_string(static_cast<int>(c.event));
    EXPECT_EQ(s.page(), c.newPage) << what;
    EXPECT_EQ(s.byKey(), c.newKey) << what;
    EXPECT_EQ(step.exitScript, c.exitScript) << what;
    EXPECT_EQ(step.window, c.window) << what;
    EXPECT_EQ(s.window(), c.window) << what;
    EXPECT_EQ(step.handled, c.event == Ev::F11) << what;
  }
}

// A browser and a window that record what the policy does to them.
struct Recorder {
  std::vector<std::string> calls;
  int answer = 0;  // the button the user presses
  BrowserActions actions() {
    BrowserActions a;
    a.navigate = [this](const std::string& s) { calls.push_back("navigate " + s); };
    a.eval = [this](const std::string& s) { calls.push_back("eval " + s); };
    a.reload = [this] { calls.push_back("reload"); };
    a.openExternal = [this](const std::string& s) { calls.push_back("open " + s); };
    a.setFullscreen = [this](bool on) { calls.push_back(on ? "fullscreen on" : "fullscreen off"); };
    a.msg = [this](const std::string& text, unsigned flags) {
      calls.push_back("msg " + std::to_string(flags) + " " + text);
      return answer;
    };
    a.relaunch = [this] { calls.push_back("relaunch"); };
    a.exit = [this](int code) { calls.push_back("exit " + std::to_string(code)); };
    return a;
  }
};

using Calls = std::vector<std::string>;

TEST(BrowserPolicy, F11AndPageFullscreen) {
  Recorder r;
  BrowserPolicy p("zephlora.app", r.actions());
  const std::string exitScript = "eval document.fullscreenElement&&document.exitFullscreen().catch(()=>{})";

  EXPECT_FALSE(p.onAcceleratorKey(0x7B));  // F12 and others go to the browser untouched
  EXPECT_FALSE(p.onAcceleratorKey(0x1B));
  EXPECT_EQ(r.calls, Calls{});

  // F11 twice without the page: on, then off; the exit script runs on the way out.
  EXPECT_TRUE(p.onAcceleratorKey(kVkF11));
  EXPECT_TRUE(p.onAcceleratorKey(kVkF11));
  EXPECT_EQ(r.calls, (Calls{"fullscreen on", exitScript, "fullscreen off"}));
  r.calls.clear();

  // A video in page full-screen, then F11 twice.
  p.onFullScreenChanged(true);
  EXPECT_TRUE(p.onAcceleratorKey(kVkF11));
  EXPECT_TRUE(p.onAcceleratorKey(kVkF11));
  EXPECT_EQ(r.calls, (Calls{"fullscreen on", "fullscreen on", exitScript, "fullscreen off"}));
  r.calls.clear();

  // The page's own report of leaving, after the script made it leave.
  p.onFullScreenChanged(false);
  EXPECT_EQ(r.calls, (Calls{"fullscreen off"}));
}

TEST(BrowserPolicy, NewWindows) {
  struct Case {
    std::string address;
    bool handled;
    Calls calls;
  };
  const Case cases[] = {
      {"https://zephlora.app/watch/1", true, {"navigate https://zephlora.app/watch/1"}},
      {"https://ZEPHLORA.app:443/x", true, {"navigate https://ZEPHLORA.app:443/x"}},
      {"https://www.zephlora.app/", true, {"open https://www.zephlora.app/"}},
      {"https://example.com/", true, {"open https://example.com/"}},
      {"mailto:someone@example.com", true, {"open mailto:someone@example.com"}},
      {"about:blank", false, {}},
      {"", false, {}},
      {"blob:https://zephlora.app/1", false, {}},
      {"https://zephlora.app/%zz", true, {}},  // dropped: handled, nothing opens
      {"ms-msdt:/id PCWDiagnostic", true, {}},
      {"file:///C:/Windows/System32/calc.exe", true, {}},
      {"\\\\evil.example\\share", true, {}},
  };
  for (const Case& c : cases) {
    test::CaptureLog log;
    Recorder r;
    BrowserPolicy p("zephlora.app", r.actions());
    EXPECT_EQ(p.onNewWindow(c.address), c.handled) << c.address;
    EXPECT_EQ(r.calls, c.calls) << c.address;
    // What is dropped leaves a trace.
    const bool dropped = c.handled && c.calls.empty();
    EXPECT_EQ(log.messages(), dropped ? Calls{"new window dropped: " + format("%q", c.address)} : Calls{}) << c.address;
  }
}

// One request of a timed sequence: the policy's answer, what it asked the
// shell for and what it logged ("" for nothing).
struct Step {
  std::string address;
  bool user;
  int atMs;  // on the policy's clock
  bool answer;
  Calls calls;
  std::string logged;
};

// Plays the steps in order against one policy, its clock at each step's time.
void play(const std::vector<Step>& steps, bool (BrowserPolicy::*decide)(const std::string&, bool)) {
  Recorder r;
  const auto t0 = std::chrono::steady_clock::now();
  int at = 0;
  BrowserActions a = r.actions();
  a.now = [&] { return t0 + std::chrono::milliseconds(at); };
  BrowserPolicy p("zephlora.app", std::move(a));
  for (const Step& s : steps) {
    SCOPED_TRACE(s.address + (s.user ? " (user)" : " (script)"));
    test::CaptureLog log;
    r.calls.clear();
    at = s.atMs;
    EXPECT_EQ((p.*decide)(s.address, s.user), s.answer);
    EXPECT_EQ(r.calls, s.calls);
    EXPECT_EQ(log.messages(), s.logged.empty() ? Calls{} : Calls{s.logged});
  }
}

// New windows as WebView2 reports them: only those the user asked for leave
// the program, at most one per gesture; the home host over http is not the
// main window's.
TEST(BrowserPolicy, NewWindowRequestsNeedAGesture) {
  const std::vector<Step> steps = {
      {"https://zephlora.app/watch/1", true, 0, true, {"navigate https://zephlora.app/watch/1"}, ""},
      {"https://example.com/a", true, 10, true, {"open https://example.com/a"}, ""},
      // The same click asking for a second window outside.
      {"https://example.com/b",
       true,
       500,
       true,
       {},
       "new window to https://example.com dropped: one gesture opens one window"},
      {"mailto:a@example.com", true, 1200, true, {"open mailto:a@example.com"}, ""},
      {"https://example.com/c",
       false,
       5000,
       true,
       {},
       "new window to https://example.com dropped: the user did not ask for it"},
      {"https://zephlora.app/x",
       false,
       6000,
       true,
       {},
       "new window to https://zephlora.app dropped: the user did not ask for it"},
      {"http://zephlora.app/plain", true, 7000, true, {"open http://zephlora.app/plain"}, ""},
      {"about:blank", true, 9000, false, {}, ""},
      {"about:blank", false, 9100, true, {}, "new window to about: dropped: the user did not ask for it"},
      {"https://zephlora.app/%zz", true, 9200, true, {}, ""},
  };
  play(steps, &BrowserPolicy::onNewWindowRequest);
}

// The main window stays on the home site over https; other places the user
// asked for go to the default browser, once per gesture.
TEST(BrowserPolicy, TopLevelNavigations) {
  const std::vector<Step> steps = {
      {"https://zephlora.app/", false, 0, true, {}, ""},
      {"https://login.zephlora.app/in", true, 10, true, {}, ""},
      {"https://example.com/x", true, 20, false, {"open https://example.com/x"}, ""},
      {"https://example.com/redirected",
       true,
       30,
       false,
       {},
       "navigation to https://example.com dropped: one gesture opens one window"},
      {"http://zephlora.app/", true, 2000, false, {"open http://zephlora.app/"}, ""},
      {"https://ads.example/",
       false,
       4000,
       false,
       {},
       "navigation to https://ads.example cancelled: the user did not ask for it"},
      {"mailto:a@example.com", true, 6000, false, {"open mailto:a@example.com"}, ""},
      {"file:///C:/x", true, 8000, false, {}, "navigation to file: cancelled"},
      {"search-ms:query=x", true, 8100, false, {}, "navigation to search-ms: cancelled"},
      {"data:text/html,x", false, 8200, false, {}, "navigation to data: cancelled"},
      {"https://zeph lora.app/", true, 8300, false, {}, "navigation to an address that does not parse cancelled"},
  };
  play(steps, &BrowserPolicy::onNavigation);
}

TEST(BrowserPolicy, DroppedMessagesAreLoggedOncePerOrigin) {
  Recorder r;
  BrowserPolicy p("zephlora.app", r.actions());
  test::CaptureLog log;
  for (const char* source : {"https://evil.example/a", "https://evil.example/b?x", "http://zephlora.app/",
                             "https://EVIL.example:443/c", "https://evil.example:8443/", "not an address", ""}) {
    p.onUntrustedMessage(source);
  }
  EXPECT_EQ(log.messages(), (Calls{"web messages from https://evil.example dropped: not the home site",
                                   "web messages from http://zephlora.app dropped: not the home site",
                                   "web messages from https://evil.example:8443 dropped: not the home site",
                                   "web messages from an address that does not parse dropped: not the home site"}));
  EXPECT_EQ(r.calls, Calls{});
}

TEST(BrowserPolicy, ProcessFailures) {
  const std::string question = "msg 52 Zephlora's web engine stopped unexpectedly.\n\nRestart Zephlora now?";
  struct Case {
    int32_t kind;
    int answer;
    Calls calls;
  };
  const Case cases[] = {
      {0, kIdYes, {question, "relaunch", "exit 1"}},
      {0, 7 /* IDNO */, {question, "exit 1"}},
      {0, 0 /* the box failed */, {question, "exit 1"}},
      {1, kIdYes, {"reload"}},
      {2, kIdYes, {}},  // a renderer that stopped responding
      {3, kIdYes, {}},
      {4, kIdYes, {}},
      {-1, kIdYes, {}},  // no details
      {INT32_MIN, kIdYes, {}},
  };
  for (const Case& c : cases) {
    test::CaptureLog log;
    Recorder r;
    r.answer = c.answer;
    std::vector<std::function<void()>> queued;
    BrowserActions a = r.actions();
    a.later = [&](std::function<void()> task) { queued.push_back(std::move(task)); };
    BrowserPolicy p("zephlora.app", std::move(a));
    p.onProcessFailed(c.kind);
    // Nothing modal inside the browser's event: the question comes after it.
    EXPECT_EQ(r.calls, c.kind == 1 ? Calls{"reload"} : Calls{}) << c.kind;
    EXPECT_EQ(queued.size(), c.kind == 0 ? 1u : 0u) << c.kind;
    for (auto& task : queued) task();
    EXPECT_EQ(r.calls, c.calls) << c.kind;
    EXPECT_EQ(log.messages(), Calls{"web engine process failed, kind " + std::to_string(c.kind)});
    const ProcessFailure f = processFailure(c.kind);
    EXPECT_EQ(f.askRestart, c.kind == 0);
    EXPECT_EQ(f.reload, c.kind == 1);
  }
}

// The browser process reported dead twice before the question shows: one
// question, one end.
TEST(BrowserPolicy, OneRestartQuestionForRepeatedFailures) {
  Recorder r;
  r.answer = 7;  // IDNO
  std::vector<std::function<void()>> queued;
  BrowserActions a = r.actions();
  a.later = [&](std::function<void()> task) { queued.push_back(std::move(task)); };
  BrowserPolicy p("zephlora.app", std::move(a));
  test::CaptureLog log;
  p.onProcessFailed(0);
  p.onProcessFailed(0);
  ASSERT_EQ(queued.size(), 1u);
  queued[0]();
  EXPECT_EQ(r.calls, (Calls{"msg 52 Zephlora's web engine stopped unexpectedly.\n\nRestart Zephlora now?", "exit 1"}));
  EXPECT_EQ(log.messages().size(), 2u) << "each report is logged";
}

}  // namespace
}  // namespace zp::app
