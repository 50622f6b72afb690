// zpP2P through the headless host: the page's start, stop and a wrongly
// cased command, as web messages on its standard input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "base/paths.h"
#include "p2p/fixtures.h"

namespace zp::p2p {
namespace {

namespace fs = std::filesystem;

class Headless {
 public:
  explicit Headless(const std::string& localAppData) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      setenv("LOCALAPPDATA", localAppData.c_str(), 1);
      execl(ZP_HEADLESS, ZP_HEADLESS, nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Headless() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }

  // Sends zpP2P(cmd) as call number id and returns the script that settles it.
  std::string call(int id, const std::string& cmd) {
    const std::string msg =
        "{\"id\":" + std::to_string(id) + ",\"method\":\"zpP2P\",\"params\":[\"" + cmd + "\"]}\n";
    EXPECT_EQ(write(in_, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
    const std::string want = "window._rpc[" + std::to_string(id) + "].";
    for (;;) {
      std::string line = readLine();
      if (line.empty()) return "";
      if (line.find(want) != std::string::npos) return line;
    }
  }

  // Ends the input; returns the exit status.
  int finish() {
    close(in_);
    in_ = -1;
    while (!readLine().empty()) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string readLine() {
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

// The value a line like {"eval":"window._rpc[1].resolve(\"...\"); ..."} resolves with.
std::string resolved(const std::string& line) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"(resolve\(\\"([^\\]*)\\"\))"))) return "<" + line + ">";
  return m[1];
}

TEST(HeadlessP2P, StartStopAndWrongCase) {
  test::TempDir d;
  const fs::path cache = toPath(d.path()) / "Zephlora" / "p2p";
  Headless h(d.path());

  const std::string base = resolved(h.call(1, "start"));
  EXPECT_TRUE(std::regex_match(base, std::regex(R"(http://127\.0\.0\.1:\d+/[0-9a-f]{32})"))) << base;
  EXPECT_TRUE(fs::is_directory(cache));
  EXPECT_EQ(resolved(h.call(2, "start")), base);
  EXPECT_EQ(resolved(h.call(3, "Start")), "");
  EXPECT_EQ(test::http(base + "/status?ih=" + std::string(40, 'a')).body, "{\"known\":false}\n");

  EXPECT_EQ(resolved(h.call(4, "stop")), "");
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_NE(test::http(base + "/status?ih=" + std::string(40, 'a')).status, 200);
  EXPECT_EQ(resolved(h.call(5, "Start")), "");
  EXPECT_FALSE(fs::exists(cache)) << "a wrongly cased command started an engine";
  EXPECT_EQ(resolved(h.call(6, "stop")), "");

  const std::string again = resolved(h.call(7, "start"));
  EXPECT_TRUE(std::regex_match(again, std::regex(R"(http://127\.0\.0\.1:\d+/[0-9a-f]{32})"))) << again;
  EXPECT_NE(again, base);
  EXPECT_EQ(test::http(again + "/status?ih=" + std::string(40, 'b')).status, 200);

  // The end of input shuts down, which stops the engine.
  EXPECT_EQ(h.finish(), 0);
  EXPECT_FALSE(fs::exists(cache));
  const std::string log = test::readFile(pathString(toPath(d.path()) / "Zephlora" / "zephlora.log"));
  size_t engines = 0;
  for (size_t at = log.find("p2p: engine on "); at != std::string::npos; at = log.find("p2p: engine on ", at + 1)) ++engines;
  EXPECT_EQ(engines, 2u);
}

}  // namespace
}  // namespace zp::p2p
