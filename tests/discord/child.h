// Runs a program of this build as a child process, feeding its standard input
// and collecting its standard output. The child inherits the environment.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace zp::test {

struct ChildRun {
  int exitCode = -1;
  std::string out;
};

// Writes input to the child, closes its input and reads its output until it
// ends. The child is killed when it runs longer than timeout.
Result<ChildRun> runChild(const std::string& exe, const std::string& input, std::chrono::milliseconds timeout);

}  // namespace zp::test
