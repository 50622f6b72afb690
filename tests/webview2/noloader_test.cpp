// The start-up row where no loader library can be had at all: this program
// carries no loader image and runs where no WebView2Loader.dll is found.
#include <gtest/gtest.h>

#include <windows.h>

#include "support/testutil.h"
#include "webview2/edge/chromium.h"
#include "webview2/webview.h"

namespace zp::test {
namespace {

TEST(NoLoaderTest, StartFailsWithTheLoaderErrorAndRecordsEFail) {
  ASSERT_EQ(GetModuleHandleW(L"WebView2Loader.dll"), nullptr);
  CaptureLog log;
  webview2::HostOptions o;
  o.DataPath = "C:\\zephlora-test-data";
  HWND created = nullptr;
  o.OnWindowCreated = [&](HWND h) { created = h; };
  EXPECT_FALSE(webview2::WebView::NewWithOptions(o));
  EXPECT_EQ(edge::LastStartError.load(), static_cast<int32_t>(E_FAIL));
  ASSERT_TRUE(created);
  EXPECT_FALSE(IsWindow(created));
  const auto m = log.messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].rfind("Error calling Webview2Loader: Unable to load WebView2Loader.dll from disk: ", 0), 0u) << m[0];
  EXPECT_NE(m[0].find(" -- or from memory: "), std::string::npos) << m[0];
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "the failed start ended the thread's loop";
}

}  // namespace
}  // namespace zp::test
