// zephlora-headless as a program: it picks its data folder from the
// environment, answers each input line, and ends its log with the shutdown.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>

#include "base/json.h"
#include "support/testutil.h"
#include "webview/rpc.h"

namespace zp {
namespace {

TEST(HeadlessProgram, AnswersAndShutsDown) {
  test::TempDir dir;
  // Two valid calls and one line that is not JSON. No quit message follows: the end of the file is
  // what the host gets last.
  test::writeFile(dir.path() / "in",
                  "{\"id\":1,\"method\":\"zpPresence\",\"params\":[\"\"]}\n"
                  "{\"id\":2,\"method\":\"zpP2P\",\"params\":[\"stop\"]}\n"
                  "nonsense\n");
  const std::string cmd = "LOCALAPPDATA='" + dir.str("local") + "' '" ZP_HEADLESS_EXE "' <'" + dir.str("in") + "' >'" +
                          dir.str("out") + "'";
  // std::system returns a wait status, not an exit code, so WIFEXITED has to hold before
  // WEXITSTATUS means anything.
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::vector<std::string> kinds, scripts;
  std::istringstream out(test::readFile(dir.path() / "out"));
  for (std::string l; std::getline(out, l);) {
    const auto j = json::Json::parse(l);
    kinds.push_back(j.begin().key());
    scripts.push_back(j.begin().value().get<std::string>());
  }
  // The bad line yields no output line, which leaves two evals for three inputs. This has to be an
  // ASSERT because the checks below index into scripts.
  ASSERT_EQ(kinds, (std::vector<std::string>{"init", "init", "init", "init", "eval", "eval"}));
  EXPECT_EQ(scripts[0], webview::stubScript("zpP2P"));
  EXPECT_EQ(scripts[1], webview::stubScript("zpPresence"));
  EXPECT_EQ(scripts[2], webview::stubScript("zpDL"));
  EXPECT_EQ(scripts[4], "window._rpc[1].resolve(true); window._rpc[1] = undefined");
  EXPECT_EQ(scripts[5], "window._rpc[2].resolve(\"\"); window._rpc[2] = undefined");

  const std::string data = dir.str("local/Zephlora");
  std::istringstream logText(test::readFile(dir.path() / "local" / "Zephlora" / "zephlora.log"));
  std::vector<std::string> entries;
  // Drops the first 20 characters, so only the text after them is compared. A line shorter than
  // that makes substr throw and fails the test.
  for (std::string l; std::getline(logText, l);) entries.push_back(l.substr(20));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], "Zephlora headless host 1.3.0, data " + data);
  // Only the prefix is compared; the parser's own wording may follow it.
  EXPECT_EQ(entries[1].rfind("invalid RPC message: ", 0), 0u);
  EXPECT_EQ(entries[2], "closed normally");
}

}  // namespace
}  // namespace zp
