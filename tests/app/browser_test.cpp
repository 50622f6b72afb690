#include "app/browser.h"

#include <gtest/gtest.h>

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
    BrowserPolicy p("zephlora.app", r.actions());
    p.onProcessFailed(c.kind);
    EXPECT_EQ(r.calls, c.calls) << c.kind;
    EXPECT_EQ(log.messages(), Calls{"web engine process failed, kind " + std::to_string(c.kind)});
    const ProcessFailure f = processFailure(c.kind);
    EXPECT_EQ(f.askRestart, c.kind == 0);
    EXPECT_EQ(f.reload, c.kind == 1);
  }
}

}  // namespace
}  // namespace zp::app
