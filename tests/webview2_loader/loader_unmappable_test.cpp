// Neither a usable WebView2Loader on disk nor a carried image that loads, from
// a second copy or from memory: both functions report the combined error,
// each naming its own call's disk failure and the one second-copy and
// in-memory failures, which are not attempted again.
#include <gtest/gtest.h>

#include <string>

#include "webview2/loader/loader.h"
#include "webview2/loader/loader_internal.h"
#include "webview2_loader/util.h"

namespace zp::webviewloader {

// This program carries an image that is no image at all.
std::span<const unsigned char> LoaderImage() {
  static const unsigned char bytes[] = {'M', 'Z', ' ', 'n', 'o', 't', ' ', 'a', ' ', 'D', 'L', 'L'};
  return bytes;
}

namespace {

constexpr char kMemoryError[] = " -- or from memory: truncated image: 12 bytes, not even a DOS header";

// "Unable to load ... from disk: <disk error starting with diskPrefix> -- or from memory: ...".
void expectCombined(const Error& err, const std::string& diskPrefix) {
  ASSERT_TRUE(err);
  const std::string& m = err.message();
  const std::string head = "Unable to load WebView2Loader.dll from disk: " + diskPrefix;
  EXPECT_EQ(m.rfind(head, 0), 0u) << m;
  ASSERT_GE(m.size(), head.size() + sizeof kMemoryError - 1) << m;
  EXPECT_EQ(m.substr(m.size() - (sizeof kMemoryError - 1)), kMemoryError) << m;
  // The system's text of the disk failure and the second copy's sit between the two.
  EXPECT_NE(m.find("; second copy: loading "), std::string::npos) << m;
}

TEST(LoaderNeither, BothCallsReportTheCombinedError) {
  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE(call);
    auto v = GetInstalledVersion();
    EXPECT_EQ(v.value(), "");
    expectCombined(v.error(), "LoadLibrary WebView2Loader: ");
    auto [hr, err] = CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(hr, 0);
    expectCombined(err, "LoadLibrary WebView2Loader: ");
  }
  EXPECT_TRUE(detail::memoryAttempted());
  EXPECT_EQ(detail::memoryModule(), nullptr);

  // Now a WebView2Loader without the functions is found: the disk error of
  // this call says so, the in-memory one is the same as before.
  ASSERT_TRUE(AddDllDirectory((loadertest::exeDir() + L"\\nofunc").c_str()));
  for (int call = 3; call <= 4; ++call) {
    SCOPED_TRACE(call);
    auto v = GetInstalledVersion();
    expectCombined(v.error(), "GetProcAddress GetAvailableCoreWebView2BrowserVersionString: ");
    auto [hr, err] = CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(hr, 0);
    expectCombined(err, "GetProcAddress CreateCoreWebView2EnvironmentWithOptions: ");
  }
}

}  // namespace
}  // namespace zp::webviewloader
