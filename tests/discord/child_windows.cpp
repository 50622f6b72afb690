/*
 * Hands the program, its input and the time limit to runPiped and turns a non-empty error text
 * into a failed Result.
 */
#include "base/win.h"
#include "child.h"
#include "support/piped_windows.h"
#include "support/process_windows.h"

namespace zp::test {

Result<ChildRun> runChild(const std::string& exe, const std::string& input, std::chrono::milliseconds timeout) {
  PipedRun r = runPiped(win::wide(windowsPath(exe)), input, timeout);
  if (!r.error.empty()) return Error(r.error);
  return ChildRun{static_cast<int>(r.exitCode), std::move(r.out)};
}

}  // namespace zp::test
