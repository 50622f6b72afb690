// The headless host (ZP_HEADLESS) as a child process that the page's web
// messages reach on its standard input, with the scripts it evaluates read
// back from its standard output.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/json.h"

namespace zp::test {

// How the host settled one call.
struct Answer {
  bool ok = false;     // resolved rather than rejected
  json::Json value;    // the value it settled with (null when unreadable)
  std::string text;    // the value, when it is a string
  std::string script;  // the whole script that settled it ("" when the host ended first)
};

class Headless {
 public:
  // The host with LOCALAPPDATA and HOME in `localAppData` and no proxy, so a
  // test's loopback traffic stays on loopback.
  explicit Headless(const std::string& localAppData) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    const std::string home = localAppData + "/home";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      setenv("LOCALAPPDATA", localAppData.c_str(), 1);
      setenv("HOME", home.c_str(), 1);
      for (const char* v :
           {"XDG_CONFIG_HOME", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
        unsetenv(v);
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
    if (pid_ > 0) kill9();
    close(out_);
  }
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  // Calls `method` with `params` (a JSON array) as the page would, and waits
  // for the script that settles it.
  Answer call(const std::string& method, const json::Json& params) {
    const int id = ++next_;
    const std::string line = json::Json{{"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
    EXPECT_EQ(write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    const std::string want = "window._rpc[" + std::to_string(id) + "].";
    for (;;) {
      const std::string got = readLine();
      if (got.empty()) return {};
      auto j = json::read(got);
      if (!j.ok() || !j->contains("eval")) continue;
      Answer a;
      a.script = (*j)["eval"].get<std::string>();
      if (a.script.rfind(want, 0) != 0) continue;
      a.ok = a.script.compare(want.size(), 7, "resolve") == 0;
      const size_t open = a.script.find('(');
      const size_t close = a.script.rfind("); window._rpc[");
      if (open != std::string::npos && close != std::string::npos && close > open) {
        auto v = json::read(a.script.substr(open + 1, close - open - 1));
        if (v.ok()) a.value = *v;
        if (a.value.is_string()) a.text = a.value.get<std::string>();
      }
      return a;
    }
  }

  // Ends the input as the window's closing does; returns the exit status.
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

  void kill9() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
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
  int next_ = 0;
};

}  // namespace zp::test
