// The suite's program doubles as the child process the tests start: with
// ZP_APP_TEST_CHILD set it plays one part of the program and reports to the
// file named by ZP_APP_TEST_OUT.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "app/windows/fault_windows.h"
#include "app/windows/shell_windows.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/win.h"
#include "support/testutil.h"

// Named and kept out of line, so the crash guard's stack shows it.
extern "C" __attribute__((noinline)) int zpTestThrowDeep(int depth) {
  if (depth == 0) throw std::runtime_error("boom in the start-up");
  return zpTestThrowDeep(depth - 1) + 1;
}

namespace {

void report(const std::string& text) {
  const std::string out = *zp::platform::getEnv("ZP_APP_TEST_OUT");
  // Whole or not at all: the test polls for the file.
  zp::test::writeFile(zp::toPath(out + ".tmp"), text);
  std::filesystem::rename(zp::toPath(out + ".tmp"), zp::toPath(out));
}

int child(const std::string& mode) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  LocalFree(argv);
  const std::string args = "args " + std::to_string(argc - 1);
  if (mode == "instance") {
    auto logFile = zp::log::startLog(*zp::platform::getEnv("ZP_APP_TEST_DIR"));
    const bool first = zp::app::win::singleInstance();
    report(std::string(first ? "first" : "second") + "\n" + args);
    return 0;
  }
  const std::string dir = zp::platform::getEnv("ZP_APP_TEST_DIR").value_or("");
  if (mode == "panic") {
    auto logFile = zp::log::startLog(dir);
    zp::app::win::installFaultReport(logFile);
    zp::app::win::recordThrowsOnThisThread();
    // Thrown and caught on the way, as ordinary code does; the guard reports the last one.
    try {
      throw std::logic_error("handled");
    } catch (const std::exception&) {
    }
    return zp::app::crashGuard([] { return zpTestThrowDeep(3); }, dir, zp::app::win::lastThrowStack,
                               zp::app::win::shellActions());
  }
  if (mode == "fault-thread" || mode == "throw-thread") {
    auto logFile = zp::log::startLog(dir);
    zp::app::win::installFaultReport(logFile);
    std::thread([&] {
      if (mode == "throw-thread") throw std::runtime_error("boom on a worker");
      *static_cast<volatile int*>(nullptr) = 1;
    }).join();
    return 0;
  }
  if (mode == "args") {
    report(args);
    return 0;
  }
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto mode = zp::platform::getEnv("ZP_APP_TEST_CHILD")) return child(*mode);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
