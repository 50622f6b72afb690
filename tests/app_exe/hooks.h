// Hooks compiled into the test build of the program only (ZP_TEST_HOOKS):
// they let the end-to-end suite set up and drive the stand-in runtime inside
// the running program.
#pragma once

namespace zp::webview2 {
class WebView;
}

namespace zp::test::hooks {

// After the loader library is in place. ZP_TEST_NO_RUNTIME makes the stand-in
// report no installed runtime; ZP_TEST_FAIL_ENVIRONMENT (an HRESULT in hex)
// makes the browser's start fail; ZP_TEST_PANIC throws on the UI thread, for
// the crash guard.
void loaderLoaded();

// Once the page is bound: the window answers WM_COPYDATA commands (see
// the suite's send) by driving the stand-in on the UI thread; ZP_TEST_COMMAND
// is one such command run as the loop starts.
void hostReady(webview2::WebView& host);

}  // namespace zp::test::hooks
