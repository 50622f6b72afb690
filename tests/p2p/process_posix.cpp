// Child processes of the native tests (opentracker, aria2c), started with
// fork/exec and stopped by their process ids.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "p2p/fixtures.h"

namespace zp::p2p::test {

Child::Child(const std::vector<std::string>& argv, const std::string& logPath) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execvp(args[0], args.data());
    _exit(127);
  }
}

Child::~Child() { stop(); }

void Child::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    usleep(10000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

Tracker::Tracker(const std::vector<std::string>& hexes) {
  std::string list;
  for (const auto& h : hexes) list += h + "\n";
  // opentracker chroots into its folder and reads the whitelist there.
  writeFile(dir_.sub("whitelist"), list);
  for (int attempt = 0; attempt < 3 && !proc_; ++attempt) {
    port_ = freePort();
    const std::string p = std::to_string(port_);
    auto c = std::make_unique<Child>(std::vector<std::string>{"opentracker", "-i", "127.0.0.1", "-p", p, "-P", p, "-d",
                                                              dir_.path(), "-w", "whitelist"},
                                     dir_.sub("opentracker.log"));
    if (waitForPort(port_, std::chrono::seconds(5))) proc_ = std::move(c);
  }
  if (!proc_) throw std::runtime_error("opentracker did not start");
  if (!hexes.empty() && !whitelistLoaded(hexes.front()))
    throw std::runtime_error("opentracker did not load its whitelist");
}

// opentracker listens before it has read its whitelist, and turns away every
// announce until then; a client turned away backs off for longer than most
// tests wait. A peer that is listed and at once leaves again shows when the
// list is in force (leaving alone is never turned away).
bool Tracker::whitelistLoaded(const std::string& hex) const {
  std::string ih;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) ih += "%" + hex.substr(i, 2);
  const std::string base = announce() + "?info_hash=" + ih + "&peer_id=-ZP0000-whitelistchk&port=1&left=0&numwant=0";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    const Reply r = http(base + "&event=started");
    if (r.status == 200 && r.body.find("failure reason") == std::string::npos) {
      http(base + "&event=stopped");
      return true;
    }
    usleep(20000);
  }
  return false;
}

std::string Tracker::announce() const { return "http://127.0.0.1:" + std::to_string(port_) + "/announce"; }

}  // namespace zp::p2p::test
