#include "app/shell.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "base/platform.h"
#include "support/testutil.h"

namespace zp::app {
namespace {

TEST(ShellTexts, StartupLine) {
  EXPECT_EQ(startupLine("1.3.0", "120.0.2210.91", Error(), "C:\\Users\\a\\AppData\\Local\\Zephlora"),
            "Zephlora for Windows 1.3.0, WebView2 runtime \"120.0.2210.91\" (err <nil>), "
            "data C:\\Users\\a\\AppData\\Local\\Zephlora");
  EXPECT_EQ(startupLine("1.3.0", "", Error("no loader"), "D"),
            "Zephlora for Windows 1.3.0, WebView2 runtime \"\" (err no loader), data D");
  // The version comes from the registry or the loader: quoted with escapes.
  EXPECT_EQ(startupLine("1.3.0", "1\"\n", Error(), "D"),
            "Zephlora for Windows 1.3.0, WebView2 runtime \"1\\\"\\n\" (err <nil>), data D");
}

TEST(ShellTexts, CrashGuard) {
  test::TempDir dir;
  EXPECT_EQ(panicEntry("boom", "main\n\tapp.cpp:10\n"), "panic: boom\nmain\n\tapp.cpp:10\n");
  EXPECT_EQ(panicText("vector::_M_range_check", dir.str()),
            "Zephlora hit an unexpected error and has to close.\n\nvector::_M_range_check\n\nDetails were saved to:\n" +
                logPath(dir.str()));
  EXPECT_EQ(test::fs::path(logPath(dir.str())), dir.path() / "zephlora.log");
}

TEST(CrashGuard, LogsShowsAndEndsWithTwo) {
  test::TempDir dir;
  struct Case {
    const char* what;
    std::function<int()> sequence;
    int code;
    std::string fault;  // empty: no panic
  };
  const Case cases[] = {
      {"ordinary end", [] { return kExitOk; }, 0, ""},
      {"another code passes through", [] { return 7; }, 7, ""},
      {"standard exception", []() -> int { return std::vector<int>().at(3); }, 2,
       "vector::_M_range_check: __n (which is 3) >= this->size() (which is 0)"},
      {"runtime error", []() -> int { throw std::runtime_error("bad state"); }, 2, "bad state"},
      {"something else thrown", []() -> int { throw 42; }, 2, "unknown exception"},
  };
  for (const Case& c : cases) {
    test::CaptureLog log;
    std::vector<std::pair<std::string, unsigned>> boxes;
    ShellActions shell{[&](const std::string& text, unsigned flags) {
                         boxes.emplace_back(text, flags);
                         return 1;
                       },
                       nullptr};
    const int got = crashGuard(
        c.sequence, dir.str(), [] { return std::string("main\n\tstartup\n"); }, shell);
    EXPECT_EQ(got, c.code) << c.what;
    if (c.fault.empty()) {
      EXPECT_TRUE(log.messages().empty()) << c.what;
      EXPECT_TRUE(boxes.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(log.entries().size(), 1u) << c.what << ": one entry, several lines";
    // Dated once, and no second line feed after the trace's own.
    EXPECT_EQ(log.entries()[0].substr(20), "panic: " + c.fault + "\nmain\n\tstartup\n") << c.what;
    ASSERT_EQ(boxes.size(), 1u) << c.what;
    EXPECT_EQ(boxes[0].first, panicText(c.fault, dir.str())) << c.what;
    EXPECT_EQ(boxes[0].second, 16u) << c.what;
  }
}

TEST(HandOver, LooksThirtyTimesThenStartsAnyway) {
  struct Case {
    int foundOnTry;  // 0: never
    bool want;
    int looks, waits;
  };
  for (const Case c : {Case{1, true, 1, 0}, Case{2, true, 2, 1}, Case{30, true, 30, 29}, Case{0, false, 30, 30}}) {
    test::CaptureLog log;
    int looks = 0, waits = 0;
    const bool got = handOver([&] { return ++looks == c.foundOnTry; }, [&] { ++waits; });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(looks, c.looks);
    EXPECT_EQ(waits, c.waits);
    if (c.want) EXPECT_TRUE(log.messages().empty());
    else
      EXPECT_EQ(log.messages(),
                std::vector<std::string>{"another instance holds the lock but has no window; starting anyway"});
  }
}

TEST(BrowserArguments, ReplaceAnInheritedValue) {
  test::EnvVar inherited("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "--remote-debugging-port=9222");
  setBrowserArguments();
  EXPECT_EQ(platform::getEnv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"), "--autoplay-policy=no-user-gesture-required");
}

}  // namespace
}  // namespace zp::app
