// The binding RPC end to end on the Windows host: a page message to a function
// of the real page bridge, and the reply run as a script in the browser.
#include <gtest/gtest.h>

#include <windows.h>

#include "app/page.h"
#include "base/win.h"
#include "desktop/bridge.h"
#include "fixture.h"
#include "support/fakehost.h"
#include "support/testutil.h"
#include "webview/rpc.h"

namespace zp::test {
namespace {

using webview2::WebView;
using RpcEndToEnd = HostTest;

TEST_F(RpcEndToEnd, PageCallsReachTheBridgeAndRepliesRunInTheBrowser) {
  auto w = WebView::NewWithOptions(options());
  ASSERT_TRUE(w);
  TempDir dir;
  int cleared = 0;
  desktop::Services svc;
  svc.dataDir = dir.str();
  svc.presenceClear = [&] {
    ++cleared;
    return true;
  };
  desktop::Bridge bridge(svc);
  app::bindPage(w->rpc(), *w, bridge);

  // The base script, a stub per bound name, then the bridge script.
  const auto inits = standin().records("init");
  ASSERT_EQ(inits.size(), 5u);
  EXPECT_EQ(win::narrow(inits[1]), webview::stubScript("zpP2P"));
  EXPECT_EQ(win::narrow(inits[2]), webview::stubScript("zpPresence"));
  EXPECT_EQ(win::narrow(inits[3]), webview::stubScript("zpDL"));
  EXPECT_EQ(win::narrow(inits[4]), bridge.desktopInit());

  struct Call {
    const wchar_t* message;
    std::string reply;
  } calls[] = {
      {LR"({"id":1,"method":"zpPresence","params":[""]})", resolved("1", "true")},
      {LR"({"id":2,"method":"zpP2P","params":["start"]})", rejected("2", webview::jsString(desktop::kNoStreaming))},
      {LR"({"id":3,"method":"zpDL","params":["list"]})", rejected("3", "\"function arguments mismatch\"")},
      {LR"({"id":4,"method":"zpNothing","params":[]})", resolved("4", "null")},
      {LR"({"id":5,"method":"zpP2P","params":[7]})", ""},  // rejected with the reader's text, checked below
  };
  for (const Call& c : calls) EXPECT_EQ(standin().StandinControl_PostWebMessage(c.message, 1), 1);
  EXPECT_EQ(cleared, 1);
  // Replies wait for the loop: none runs inside the message event.
  EXPECT_EQ(standin().StandinControl_RecordCount("exec"), 0);

  w->Dispatch([h = w->Window()] { PostMessageW(h, WM_CLOSE, 0, 0); });
  Watchdog dog(w->Window());
  w->Run();
  EXPECT_FALSE(dog.fired());
  const auto exec = standin().records("exec");
  ASSERT_EQ(exec.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(win::narrow(exec[i]), calls[i].reply) << i;
  EXPECT_EQ(win::narrow(exec[4]).rfind("window._rpc[5].reject(\"json: cannot unmarshal number", 0), 0u)
      << win::narrow(exec[4]);
  // Nothing is posted back to the page.
  EXPECT_EQ(standin().StandinControl_RecordCount("postback"), 0);
}

}  // namespace
}  // namespace zp::test
