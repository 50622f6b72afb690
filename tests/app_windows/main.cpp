// The suite's program doubles as the child process the tests start: with
// ZP_APP_TEST_CHILD set it plays one part of the program and reports to the
// file named by ZP_APP_TEST_OUT.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "app/windows/shell_windows.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/win.h"
#include "support/testutil.h"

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
