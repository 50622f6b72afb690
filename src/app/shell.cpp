/*
 * Builds the start-up and crash texts and runs the steps around the main sequence. When an
 * exception escapes, crashGuard gathers the fault, the stack and the dump's path in that order,
 * and reportPanic logs them before it shows the box. The box, the window search, the wait and the
 * dump are functions supplied by the caller, while setBrowserArguments sets the environment
 * variable through platform itself.
 */
#include "app/shell.h"

#include <exception>

#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/platform.h"

namespace zp::app {

std::string logPath(const std::string& dataDir) { return pathString(toPath(dataDir) / "zephlora.log"); }

std::string startupLine(std::string_view version, std::string_view runtimeVersion, const Error& err,
                        const std::string& dataDir) {
  return format("Zephlora for Windows %s, WebView2 runtime %q (err %v), data %s", version, runtimeVersion, err,
                dataDir);
}

std::string panicEntry(std::string_view fault, std::string_view stack) { return format("panic: %v\n%s", fault, stack); }

std::string panicText(std::string_view fault, const std::string& dataDir) {
  return format("Zephlora hit an unexpected error and has to close.\n\n%v\n\nDetails were saved to:\n%s", fault,
                logPath(dataDir));
}

void reportPanic(std::string_view fault, std::string_view stack, const std::string& dumpPath,
                 const std::string& dataDir, const ShellActions& shell) {
  log::print(panicEntry(fault, stack));
  if (!dumpPath.empty()) log::printf("crash dump saved to %s", dumpPath);
  // The log entry comes first, so it does not depend on the box being answered; without msg the
  // log is the only report.
  if (shell.msg) shell.msg(panicText(fault, dataDir), kMbError);
}

int crashGuard(const std::function<int()>& sequence, const std::string& dataDir,
               const std::function<std::string()>& stackTrace, const ShellActions& shell,
               const std::function<std::string()>& writeDump) {
  std::string fault;
  try {
    return sequence();
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  // The catch has already unwound the stack to this frame, so the useful frames are those saved at
  // the throw, as lastThrowStack returns them.
  const std::string stack = stackTrace ? stackTrace() : std::string();
  reportPanic(fault, stack, writeDump ? writeDump() : std::string(), dataDir, shell);
  return kExitPanic;
}

bool handOver(const std::function<bool()>& bringForward, const std::function<void()>& wait100ms) {
  // Each failed look is followed by a wait, the last one included: 30 looks at 100 ms make about 3
  // seconds before the answer is false.
  for (int i = 0; i < kHandOverTries; ++i) {
    if (bringForward()) return true;
    wait100ms();
  }
  log::print("another instance holds the lock but has no window; starting anyway");
  return false;
}

void setBrowserArguments() { platform::setEnv(std::string(kBrowserArgumentsVar), std::string(kBrowserArguments)); }

}  // namespace zp::app
