#include "app/external.h"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

extern char** environ;

namespace zp::app {

void openExternal(const std::string& target) {
  // An argument that reads as an option would change what the opener does.
  if (target.empty() || target[0] == '-') return;
  std::string opener = "xdg-open";
  std::string arg = target;
  char* argv[] = {opener.data(), arg.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, opener.c_str(), nullptr, nullptr, argv, environ) != 0) return;
  // Reaped on the side so that no zombie stays behind.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace zp::app
