// GetInstalledVersion and CreateCoreWebView2EnvironmentWithOptions with the
// fixture as WebView2Loader: found in a folder the program added
// (LoaderDisk), already loaded by full path (LoaderPreloaded), or nowhere on
// disk, so the carried copy is written to the temporary folder
// (LoaderSecondCopy) or, where that cannot be done, mapped (LoaderMemory).
// The loader's state lasts as long as the process, so CTest runs each suite
// in a process of its own.
#include "webview2/loader/loader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "webview2/loader/loader_internal.h"
#include "webview2/loader/memory_module.h"
#include "support/malloc_spy_windows.h"
#include "support/testutil.h"
#include "webview2_loader/util.h"

namespace zp::webviewloader {
namespace {

namespace fs = std::filesystem;
using test::MallocSpy;

using loadertest::envNumber;
using loadertest::exeDir;
using loadertest::setEnv;

// The suites below must not share a process; a run of the whole program
// skips all but the first that starts.
bool ownProcess(const char* suite) {
  static const std::string first = suite;
  return first == suite;
}
#define ZP_OWN_PROCESS()                                                             \
  if (!ownProcess(::testing::UnitTest::GetInstance()->current_test_suite()->name())) \
  GTEST_SKIP() << "needs a process of its own (ctest runs it with --gtest_filter=<suite>.*)"

using ArgsFn = int (*)(void**);
using VersionStringFn = void* (*)();

// The HRESULT rules of GetInstalledVersion, with the fixture returning each
// status, and the string it hands out freed whatever the status.
void checkVersionRules(const std::string& where, VersionStringFn lastString) {
  MallocSpy& spy = *MallocSpy::install();
  struct Case {
    const wchar_t* hr;
    const char* version;
    const char* error;
  } cases[] = {
      {L"0", nullptr, nullptr},
      {L"80070002", "", nullptr},  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND): no runtime
      {L"80010002", "", nullptr},  // only the low 16 bits count
      {L"80004005", nullptr, "GetAvailableCoreWebView2BrowserVersionString returned HRESULT 0x80004005"},
      {L"1", nullptr, "GetAvailableCoreWebView2BrowserVersionString returned HRESULT 0x1"},
      {L"8007000E", nullptr, "GetAvailableCoreWebView2BrowserVersionString returned HRESULT 0x8007000E"},
  };
  for (const Case& c : cases) {
    setEnv(L"ZP_FIXTURE_VERSION_HR", c.hr);
    auto v = GetInstalledVersion();
    const std::string hr = loadertest::narrow(c.hr);
    if (c.error) {
      ASSERT_FALSE(v.ok()) << hr;
      EXPECT_EQ(v.error().message(), c.error);
      EXPECT_EQ(v.value(), "") << hr;
    } else {
      ASSERT_TRUE(v.ok()) << hr << ": " << v.error().message();
      EXPECT_EQ(v.value(), c.version ? c.version : "100.0.1185.36 (" + where + ")") << hr;
    }
    EXPECT_TRUE(spy.freed(lastString())) << hr << ": the version string was not freed";
  }
  setEnv(L"ZP_FIXTURE_VERSION_HR", nullptr);
}

// CreateCoreWebView2EnvironmentWithOptions passes its four arguments through
// and returns the function's status with no error.
void checkCreate(ArgsFn lastArgs) {
  static const wchar_t browser[] = L"C:\\browser", data[] = L"C:\\data";
  int options = 0, handler = 0;
  void* got[4] = {};
  const int calls = lastArgs(got);
  auto [hr, err] = CreateCoreWebView2EnvironmentWithOptions(browser, data, &options, &handler);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(hr, 0);
  EXPECT_EQ(lastArgs(got), calls + 1);
  EXPECT_EQ(got[0], browser);
  EXPECT_EQ(got[1], data);
  EXPECT_EQ(got[2], &options);
  EXPECT_EQ(got[3], &handler);

  setEnv(L"ZP_FIXTURE_CREATE_HR", L"80070005");
  auto [denied, err2] = CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, nullptr);
  setEnv(L"ZP_FIXTURE_CREATE_HR", nullptr);
  EXPECT_FALSE(err2) << "a failing status is no error of the loader";
  EXPECT_EQ(static_cast<uint32_t>(denied), 0x80070005u);
  EXPECT_EQ(lastArgs(got), calls + 2);
  EXPECT_EQ(got[0], nullptr);
  EXPECT_EQ(got[3], nullptr);
}

template <class F>
F diskProc(const char* name) {
  HMODULE h = GetModuleHandleW(L"WebView2Loader");
  EXPECT_TRUE(h) << "WebView2Loader is not loaded";
  return h ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(h, name))) : nullptr;
}

template <class F>
F memoryProc(const char* name) {
  const pe::MemoryModule* m = detail::memoryModule();
  EXPECT_TRUE(m) << "nothing was mapped";
  if (!m) return nullptr;
  auto p = m->proc(name);
  EXPECT_TRUE(p.ok()) << p.error().message();
  return p.ok() ? reinterpret_cast<F>(p.value()) : nullptr;
}

TEST(LoaderDisk, UsesTheLibraryOnTheSearchPath) {
  ZP_OWN_PROCESS();
  ASSERT_TRUE(AddDllDirectory((exeDir() + L"\\disk").c_str()));
  auto v = GetInstalledVersion();
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v.value(), "100.0.1185.36 (disk)");
  checkVersionRules("disk", diskProc<VersionStringFn>("fixture_last_version_string"));
  checkCreate(diskProc<ArgsFn>("fixture_last_create_args"));
  EXPECT_FALSE(detail::memoryAttempted());
  EXPECT_EQ(envNumber(L"ZP_FIXTURE_ATTACHES"), 1) << "only the library on disk was loaded";
}

TEST(LoaderPreloaded, ReusesTheLoadedCopyAndMapsNothing) {
  ZP_OWN_PROCESS();
  // As the shell does: loaded by full path from a folder not on the search path.
  HMODULE pre = LoadLibraryW((exeDir() + L"\\disk\\WebView2Loader.dll").c_str());
  ASSERT_TRUE(pre);
  auto v = GetInstalledVersion();
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v.value(), "100.0.1185.36 (disk)");
  checkCreate(reinterpret_cast<ArgsFn>(reinterpret_cast<void*>(GetProcAddress(pre, "fixture_last_create_args"))));
  EXPECT_EQ(GetModuleHandleW(L"WebView2Loader"), pre);
  EXPECT_FALSE(detail::memoryAttempted());
  EXPECT_EQ(envNumber(L"ZP_FIXTURE_ATTACHES"), 1);
}

// Several first callers at once, all answered with the same version.
void askFromManyThreadsAtOnce(const std::string& version) {
  constexpr int kThreads = 6;
  std::latch start(kThreads);
  std::vector<Result<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = GetInstalledVersion();
    });
  for (auto& t : threads) t.join();
  for (const auto& v : got) {
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v.value(), version);
  }
}

// No library on disk: the carried copy is written once, to a new folder in
// the temporary folder, and loaded from there for concurrent first callers.
TEST(LoaderSecondCopy, WritesTheCarriedCopyOnceForConcurrentFirstCallers) {
  ZP_OWN_PROCESS();
  ASSERT_FALSE(GetModuleHandleW(L"WebView2Loader"));
  test::TempDir tmp;
  test::EnvVar tmpVar("TMP", tmp.str()), tempVar("TEMP", tmp.str());
  // The fixture's helper library, which the copy imports, lives beside this program.
  ASSERT_TRUE(AddDllDirectory(exeDir().c_str()));
  askFromManyThreadsAtOnce("100.0.1185.36 (disk)");
  EXPECT_TRUE(detail::secondCopyAttempted());
  EXPECT_FALSE(detail::memoryAttempted());
  EXPECT_EQ(envNumber(L"ZP_FIXTURE_ATTACHES"), 1) << "loaded more than once";
  const fs::path copy = toPath(detail::secondCopyPath());
  EXPECT_EQ(copy.filename(), "WebView2Loader.dll");
  EXPECT_EQ(copy.parent_path().parent_path(), tmp.path()) << detail::secondCopyPath();
  const auto image = LoaderImage();
  EXPECT_EQ(test::readFile(copy), std::string(image.begin(), image.end()));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
  checkCreate(reinterpret_cast<ArgsFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(copy.wstring().c_str()), "fixture_last_create_args"))));
}

// Nothing on disk and no temporary folder to write to: the carried copy is
// mapped once, for concurrent first callers too.
TEST(LoaderMemory, MapsTheCarriedCopyOnceForConcurrentFirstCallers) {
  ZP_OWN_PROCESS();
  ASSERT_FALSE(GetModuleHandleW(L"WebView2Loader"));
  test::TempDir tmp;
  const std::string gone = tmp.str("no-such-folder");
  test::EnvVar tmpVar("TMP", gone), tempVar("TEMP", gone);
  askFromManyThreadsAtOnce("100.0.1185.36 (memory)");
  EXPECT_TRUE(detail::secondCopyAttempted());
  EXPECT_TRUE(detail::memoryAttempted());
  EXPECT_EQ(envNumber(L"ZP_FIXTURE_ATTACHES"), 1) << "mapped more than once";

  checkVersionRules("memory", memoryProc<VersionStringFn>("fixture_last_version_string"));
  checkCreate(memoryProc<ArgsFn>("fixture_last_create_args"));
  EXPECT_EQ(envNumber(L"ZP_FIXTURE_ATTACHES"), 1);

  // The disk is tried again on every call: once the library can be found,
  // it is the one used, and nothing is mapped again.
  ASSERT_TRUE(AddDllDirectory((exeDir() + L"\\disk").c_str()));
  auto v = GetInstalledVersion();
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v.value(), "100.0.1185.36 (disk)");
  EXPECT_EQ(envNumber(L"ZP_FIXTURE_ATTACHES"), 2);
  checkCreate(diskProc<ArgsFn>("fixture_last_create_args"));
}

}  // namespace
}  // namespace zp::webviewloader
