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
// makes the browser's start fail, at the step ZP_TEST_FAIL_STAGE names
// ("envcall" by default, "envdone", "ctlcall", "ctldone": the environment or
// controller call itself, or its completion, or "script": the runtime
// refuses the bridge script); ZP_TEST_FAIL_VERSION (an HRESULT in hex) makes
// the runtime's version query fail; ZP_TEST_PANIC throws on the UI thread, for
// the crash guard, and ZP_TEST_FAULT raises a structured exception there
// ("access", "illegal" or "stack": an access violation, an illegal
// instruction, a stack overflow).
//
// With ZP_TEST_CALLS (a file) the program's calls of ShellExecuteW,
// DwmSetWindowAttribute and SetCurrentProcessExplicitAppUserModelID are
// recorded there, one line each, by patching the program's own imports
// before main runs, so the shipped code path runs unchanged up to the
// system's door:
//   ShellExecuteW owner=<hex> verb=<text> file=<text> params=<text> dir=<text> show=<n>
//   DwmSetWindowAttribute window=<hex> attribute=<n> value=<n> size=<n> visible=<0|1> answer=<hex>
//   SetCurrentProcessExplicitAppUserModelID id=<text> (then passed on)
// (a null text is written <null>). ShellExecuteW is not passed on: the shell
// would open the addresses, some of them public, in the host's browser.
// ZP_TEST_DWM chooses DwmSetWindowAttribute's answers: "missing" (the system
// lacks it), or "20=80070057,19=0" (an attribute listed gets that HRESULT;
// one not listed goes to the system's).
void loaderLoaded();

// Whether the streaming engine may use DHT and local peer discovery: never in
// the test build, so a test run keeps its traffic on the machine.
bool peerDiscovery();

// Once the page is bound: the window answers WM_COPYDATA commands (see
// the suite's send) by driving the stand-in on the UI thread; ZP_TEST_COMMAND
// is one such command run as the loop starts. "fault <kind>" raises one of
// ZP_TEST_FAULT's faults later, from a task of the loop, or "fault thread" an
// access violation on a thread of its own. The page's side: "postfrom
// <source> <message>", "pagenavigate <0|1> <address>" (1: the user asked for
// it; answers 1 when cancelled), "newwindowby <0|1> <address>",
// "permission <kind> <address>", "callandleave <address> <message>" (a call,
// then at once a new document there, before the reply can run). "apartment" answers the UI
// thread's COM apartment type as it was when the loader was in place, before
// the window (-1: none); "classicon" answers 1 when the window's class carries
// the program's icon group, large and small.
void hostReady(webview2::WebView& host);

}  // namespace zp::test::hooks
