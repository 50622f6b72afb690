// The browser embedding against the stand-in runtime: start-up and its
// failures, messages, permissions, keys, events, settings and references.
#include <gtest/gtest.h>

#include <windows.h>
#include <objidl.h>

#include <algorithm>
#include <string>
#include <thread>

#include "base/win.h"
#include "fixture.h"
#include "support/imports_windows.h"
#include "support/malloc_spy_windows.h"
#include "support/testutil.h"
#include "webview2/w32/w32.h"

namespace zp::test {
namespace {

using webview2::WebView;
using EmbedTest = HostTest;

constexpr HRESULT hr(uint32_t v) { return static_cast<HRESULT>(v); }

// Each failure of the start-up table: what the stand-in does, the log line and
// the recorded status. The window goes without ending the thread's loop.
TEST_F(EmbedTest, EveryStartFailureIsRecordedAndLeavesNoWindow) {
  struct Row {
    const char* name;
    std::function<void(Standin&)> arrange;
    std::string line;  // "" for none
    HRESULT status;
  } rows[] = {
      {"environment call refused", [](Standin& s) { s.StandinControl_FailEnvironmentCall(hr(0x80070005)); },
       "CreateCoreWebView2EnvironmentWithOptions failed: 80070005", hr(0x80070005)},
      {"no runtime installed", [](Standin& s) { s.StandinControl_SetVersion(nullptr); },
       "CreateCoreWebView2EnvironmentWithOptions failed: 80070002", hr(0x80070002)},
      {"environment completes with a failure",
       [](Standin& s) { s.StandinControl_CompleteEnvironment(hr(0x8007000E), 0); },
       "Creating environment failed with 8007000e", hr(0x8007000E)},
      {"environment completes with a failure and an object",
       [](Standin& s) { s.StandinControl_CompleteEnvironment(hr(0x80004004), 1); },
       "Creating environment failed with 80004004", hr(0x80004004)},
      {"environment completes without one", [](Standin& s) { s.StandinControl_CompleteEnvironment(S_OK, 0); },
       "Creating environment failed with 00000000", E_FAIL},
      {"controller completes with a failure",
       [](Standin& s) { s.StandinControl_CompleteController(hr(0x80070490), 0); },
       "Creating controller failed with 80070490", hr(0x80070490)},
      {"controller completes without one", [](Standin& s) { s.StandinControl_CompleteController(S_OK, 0); },
       "Creating controller failed with 00000000", E_FAIL},
      {"controller call refused", [](Standin& s) { s.StandinControl_FailControllerCall(E_INVALIDARG); },
       "Creating controller failed with 80070057", E_INVALIDARG},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    standin().StandinControl_Reset();
    edge::LastStartError.store(0);
    row.arrange(standin());
    CaptureLog log;
    HWND created = nullptr;
    auto o = options();
    o.OnWindowCreated = [&](HWND h) { created = h; };
    auto w = WebView::NewWithOptions(o);
    EXPECT_FALSE(w);
    EXPECT_EQ(static_cast<uint32_t>(edge::LastStartError.load()), static_cast<uint32_t>(row.status));
    ASSERT_TRUE(created);
    EXPECT_FALSE(IsWindow(created));
    EXPECT_FALSE(drainThreadQueue()) << "the failed start ended the thread's loop";
    const auto m = log.messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0], row.line);
    // Nothing of the runtime is held after a failed start.
    EXPECT_LE(standin().StandinControl_Refs("environment"), 0);
    EXPECT_LE(standin().StandinControl_Refs("controller"), 0);
    EXPECT_EQ(standin().StandinControl_Counter("overReleases"), 0);
  }
}

TEST_F(EmbedTest, ClosingTheWindowDuringCreationCancelsTheStart) {
  for (int32_t earlier : {0, static_cast<int32_t>(0x80000001)}) {
    SCOPED_TRACE(earlier);
    standin().StandinControl_Reset();
    edge::LastStartError.store(earlier);
    standin().StandinControl_DelayController(1);
    int hookCalls = 0;
    webview2::BeforeCloseHook = [&](HWND) { ++hookCalls; };
    CaptureLog log;
    auto o = options();
    HWND created = nullptr;
    o.OnWindowCreated = [&](HWND h) {
      created = h;
      PostMessageW(h, WM_CLOSE, 0, 0);
    };
    EXPECT_FALSE(WebView::NewWithOptions(o));
    EXPECT_EQ(static_cast<uint32_t>(edge::LastStartError.load()), earlier ? 0x80000001u : 0x800704C7u);
    EXPECT_EQ(hookCalls, 1);
    EXPECT_FALSE(IsWindow(created));
    EXPECT_TRUE(log.messages().empty());
    // The runtime answers late, once the window is gone: nothing takes it.
    pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(standin().StandinControl_Counter("controllers"), 1);
    EXPECT_EQ(standin().StandinControl_Refs("controller"), 0);
    EXPECT_EQ(standin().StandinControl_Counter("add:WebMessageReceived"), 0);
  }
}

TEST_F(EmbedTest, StartRegistersHandlersAndTheBaseScript) {
  auto w = WebView::NewWithOptions(options());
  ASSERT_TRUE(w);
  EXPECT_EQ(edge::LastStartError.load(), 0);
  for (const char* ev : {"add:WebMessageReceived", "add:PermissionRequested", "add:NavigationCompleted",
                         "add:NavigationStarting", "add:ContentLoading", "add:AcceleratorKeyPressed"}) {
    EXPECT_EQ(standin().StandinControl_Counter(ev), 1) << ev;
  }
  // Without a resource filter the runtime never raises it: not registered.
  EXPECT_EQ(standin().StandinControl_Counter("add:WebResourceRequested"), 0);
  const auto inits = standin().records("init");
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(win::narrow(inits[0]), "window.external={invoke:s=>window.chrome.webview.postMessage(s)}");
  EXPECT_EQ(standin().last("userdata"), L"C:\\zephlora-test-data");
  EXPECT_EQ(standin().records("unexpected"), std::vector<std::wstring>{});
}

// Closing removes every registration with its token before the controller
// closes, so the runtime holds none of the program's handlers, and each of
// them is freed once the runtime lets go of it.
TEST_F(EmbedTest, CloseRemovesEveryRegistrationAndFreesTheHandlers) {
  const long before = edge::liveHandlers();
  {
    auto w = WebView::NewWithOptions(options());
    ASSERT_TRUE(w);
    edge::Chromium* c = w->Chromium();
    ASSERT_TRUE(c->OnProcessFailed([](int32_t) {}));
    ASSERT_TRUE(c->OnNewWindow([](const std::string&, bool) { return true; }));
    ASSERT_TRUE(c->OnFullScreenChanged([](bool) {}));
    ASSERT_TRUE(w->StartAt("https://zephlora.app/"));
    EXPECT_EQ(standin().StandinControl_Registered(), 9);
    EXPECT_GT(edge::liveHandlers(), before);

    w->Dispatch([h = w->Window()] { PostMessageW(h, WM_CLOSE, 0, 0); });
    Watchdog dog(w->Window());
    w->Run();
    EXPECT_FALSE(dog.fired());
    // Closed with the window, before the host goes.
    EXPECT_EQ(standin().StandinControl_Counter("closes"), 1);
    EXPECT_EQ(standin().StandinControl_Counter("handlersAtClose"), 0);
    EXPECT_EQ(standin().StandinControl_Registered(), 0);
    for (const char* ev :
         {"WebMessageReceived", "PermissionRequested", "NavigationCompleted", "NavigationStarting", "ContentLoading",
          "AcceleratorKeyPressed", "ProcessFailed", "NewWindowRequested", "ContainsFullScreenElementChanged"}) {
      EXPECT_EQ(standin().StandinControl_Counter((std::string("remove:") + ev).c_str()), 1) << ev;
    }
    // An event raised now reaches nobody.
    EXPECT_EQ(standin().StandinControl_ProcessFailed(1), 0);
  }
  EXPECT_EQ(standin().StandinControl_Counter("handlersHeld"), 0);
  EXPECT_EQ(edge::liveHandlers(), before);
  EXPECT_EQ(standin().records("unexpected"), std::vector<std::wstring>{});
}

// A host that goes without its window having been closed (a failed start
// after creation, a test) closes the browser all the same.
TEST_F(EmbedTest, DestroyingTheHostClosesTheBrowser) {
  const long before = edge::liveHandlers();
  {
    auto w = WebView::NewWithOptions(options());
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Chromium()->OnProcessFailed([](int32_t) {}));
  }
  EXPECT_EQ(standin().StandinControl_Counter("closes"), 1);
  EXPECT_EQ(standin().StandinControl_Counter("handlersAtClose"), 0);
  // The scripts still being added hold their handlers until the runtime answers.
  pumpFor(std::chrono::milliseconds(200));
  EXPECT_EQ(standin().StandinControl_Counter("handlersHeld"), 0);
  EXPECT_EQ(edge::liveHandlers(), before);
  EXPECT_EQ(standin().records("unexpected"), std::vector<std::wstring>{});
}

// The program's path as GetModuleFileNameW gives it to the embedding while a
// case runs; empty for a path that cannot be read.
std::wstring gModulePath;

DWORD WINAPI fakeModuleFileName(HMODULE module, LPWSTR out, DWORD size) {
  if (module) return 0;
  if (gModulePath.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  // As Windows does: a short buffer gets the path cut and its full size back.
  const DWORD n = static_cast<DWORD>(std::min<size_t>(gModulePath.size(), size ? size - 1 : 0));
  std::copy_n(gModulePath.data(), n, out);
  if (size) out[n] = L'\0';
  if (n < gModulePath.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  return n;
}

TEST_F(EmbedTest, DataFolderDefaultsToTheProgramNameInAppData) {
  TempDir dir;
  EnvVar appData("AppData", dir.str());
  {
    auto o = options();
    o.DataPath.clear();
    auto w = WebView::NewWithOptions(o);
    ASSERT_TRUE(w);
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring name = exe;
    name = name.substr(name.find_last_of(L"\\/") + 1);
    EXPECT_EQ(standin().last("userdata"), win::wide(dir.str()) + L"\\" + name);
    EXPECT_NE(name.find(L".exe"), std::wstring::npos);
  }

  // The same through a stand-in for the path lookup, which this program's own
  // import slot points at while the cases run.
  void* real = nullptr;
  ASSERT_TRUE(patchImport("GetModuleFileNameW", reinterpret_cast<void*>(&fakeModuleFileName), &real));
  struct Restore {
    void* fn;
    ~Restore() { patchImport("GetModuleFileNameW", fn, nullptr); }
  } restore{real};
  const std::wstring deep = L"C:\\" + std::wstring(300, L'd') + L"\\Zephlora Player.exe";
  struct Row {
    const char* name;
    std::wstring path;
    std::wstring folder;  // "" when the start must fail
  } rows[] = {
      {"path longer than MAX_PATH", deep, L"Zephlora Player.exe"},
      {"path without a folder", L"bare.exe", L"bare.exe"},
      {"path cannot be read", L"", L""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    standin().StandinControl_Reset();
    gModulePath = row.path;
    // A failure before the runtime is asked must leave an earlier error as it was.
    edge::LastStartError.store(row.folder.empty() ? 0x12345 : 0);
    CaptureLog log;
    auto o = options();
    o.DataPath.clear();
    auto w = WebView::NewWithOptions(o);
    if (row.folder.empty()) {
      // Fails at once: nothing logged, no runtime asked, the last error kept.
      EXPECT_FALSE(w);
      EXPECT_TRUE(log.messages().empty());
      EXPECT_EQ(standin().StandinControl_Counter("environments"), 0);
      EXPECT_EQ(edge::LastStartError.load(), 0x12345);
    } else {
      ASSERT_TRUE(w);
      EXPECT_EQ(standin().last("userdata"), win::wide(dir.str()) + L"\\" + row.folder);
    }
  }
}

TEST_F(EmbedTest, NavigationScriptsAndEvaluationReachTheBrowser) {
  auto w = WebView::NewWithOptions(options());
  ASSERT_TRUE(w);
  w->Init("window.a = 'ü'");
  w->Navigate("https://zephlora.app/é?x=1");
  w->Eval("document.title = '\xF0\x9F\x8E\xAC'");
  w->Eval(std::string("with\0nul", 8));  // cannot be passed; nothing happens
  EXPECT_EQ(standin().last("init"), L"window.a = '\u00fc'");
  const auto exec = standin().records("exec");
  ASSERT_EQ(exec.size(), 1u);
  EXPECT_EQ(exec[0], L"document.title = '\U0001F3AC'");
  // The address is loaded once the runtime has accepted both scripts.
  EXPECT_EQ(standin().StandinControl_RecordCount("navigate"), 0);
  pumpFor(std::chrono::milliseconds(200));
  EXPECT_EQ(standin().last("navigate"), L"https://zephlora.app/\u00e9?x=1");
  EXPECT_EQ(standin().last("document"),
            std::wstring(L"window.external={invoke:s=>window.chrome.webview.postMessage(s)}") + L"\x1e" +
                L"window.a = '\u00fc'");
  w->Chromium()->Reload();
  EXPECT_EQ(standin().StandinControl_Counter("reload"), 1);
  EXPECT_FALSE(w->Chromium()->NotifyParentWindowPositionChanged());
}

// The first navigation waits until every document-start script has been
// accepted, so the first document runs them all; a script the runtime
// refuses fails the start with its status and nothing is loaded.
TEST_F(EmbedTest, FirstNavigationWaitsForEveryScript) {
  struct Case {
    const char* name;
    int fail;  // the script the runtime refuses, -1 none
    HRESULT status;
    bool started;
  } cases[] = {
      {"every script accepted", -1, S_OK, true},
      {"the base script refused", 0, E_ACCESSDENIED, false},
      {"the last script refused", 3, static_cast<HRESULT>(0x8007000E), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin().StandinControl_Reset();
    edge::LastStartError.store(0);
    standin().StandinControl_FailScript(c.fail, c.status);
    auto w = WebView::NewWithOptions(options());
    ASSERT_TRUE(w);
    for (const char* script : {"window.one = 1", "window.two = 2", "window.ZPDesktop = {}"}) w->Init(script);
    CaptureLog log;
    EXPECT_EQ(w->StartAt("https://zephlora.app/"), c.started);
    pumpFor(std::chrono::milliseconds(100));
    if (c.started) {
      EXPECT_EQ(edge::LastStartError.load(), 0);
      EXPECT_TRUE(log.messages().empty());
      ASSERT_EQ(standin().records("document").size(), 1u);
      const std::wstring doc = standin().records("document")[0];
      for (const wchar_t* part :
           {L"window.external=", L"window.one = 1", L"window.two = 2", L"window.ZPDesktop = {}"}) {
        EXPECT_NE(doc.find(part), std::wstring::npos) << win::narrow(part);
      }
    } else {
      EXPECT_EQ(static_cast<uint32_t>(edge::LastStartError.load()), static_cast<uint32_t>(c.status));
      char line[80];
      std::snprintf(line, sizeof line, "Adding a document-start script failed with %08x",
                    static_cast<unsigned>(c.status));
      EXPECT_EQ(log.messages(), std::vector<std::string>{line});
      EXPECT_EQ(standin().StandinControl_RecordCount("navigate"), 0) << "nothing is loaded";
    }
  }
}

// The window closed while the scripts are still being added: the start ends
// as cancelled and nothing is loaded.
TEST_F(EmbedTest, ClosingTheWindowWhileScriptsAreAddedCancelsTheStart) {
  auto w = WebView::NewWithOptions(options());
  ASSERT_TRUE(w);
  // The close comes before the runtime's answer to this script.
  PostMessageW(w->Window(), WM_CLOSE, 0, 0);
  w->Init("window.one = 1");
  EXPECT_FALSE(w->StartAt("https://zephlora.app/"));
  EXPECT_EQ(static_cast<uint32_t>(edge::LastStartError.load()), 0x800704C7u);
  pumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(standin().StandinControl_RecordCount("navigate"), 0);
}

// Each string the page posts reaches the callback once, and nothing goes
// back to the page.
TEST_F(EmbedTest, WebMessagesReachTheCallback) {
  auto w = WebView::NewWithOptions(options());
  ASSERT_TRUE(w);
  std::vector<std::string> got;
  w->Chromium()->MessageCallback = [&](const std::string& m) { got.push_back(m); };
  struct Case {
    const wchar_t* text;
    int asString;
    std::string want;
  } cases[] = {
      {L"hello", 1, "hello"},
      {L"caf\u00e9 \U0001F600", 1, "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {L"bad \xD800 half", 1, "bad \xEF\xBF\xBD half"},
      {L"", 1, ""},
      {L"{\"id\":1}", 0, ""},  // not a string: empty text
  };
  for (const Case& c : cases) {
    got.clear();
    EXPECT_EQ(standin().StandinControl_PostWebMessage(c.text, c.asString), 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want);
  }
  EXPECT_EQ(standin().StandinControl_RecordCount("postback"), 0);
  EXPECT_EQ(standin().StandinControl_Refs("args"), 0);
}

// A host that keeps the page's powers for documents under https://zephlora.app/.
webview2::HostOptions homeOnly(webview2::HostOptions o) {
  o.TrustedDocument = [](const std::string& uri) { return uri.rfind("https://zephlora.app/", 0) == 0; };
  o.TrustedDocumentCheck = "location.hostname===\"zephlora.app\"";
  return o;
}

// Web messages are taken only from trusted documents, the scripts run only
// where the check holds, and permissions are granted only to a trusted
// document while one is shown at the top.
TEST_F(EmbedTest, PowersOnlyForTrustedDocuments) {
  auto w = WebView::NewWithOptions(homeOnly(options()));
  ASSERT_TRUE(w);
  edge::Chromium* c = w->Chromium();
  w->Init("window.stub = 1");
  std::vector<std::string> got, untrusted;
  c->MessageCallback = [&](const std::string& m) { got.push_back(m); };
  c->OnUntrustedMessage = [&](const std::string& source) { untrusted.push_back(source); };
  ASSERT_TRUE(w->StartAt("https://zephlora.app/"));
  pumpFor(std::chrono::milliseconds(200));

  const auto inits = standin().records("init");
  ASSERT_EQ(inits.size(), 2u);
  EXPECT_EQ(inits[0],
            L"if(location.hostname===\"zephlora.app\"){\nwindow.external={invoke:s=>window.chrome.webview.postMessage("
            L"s)}\n}");
  EXPECT_EQ(inits[1], L"if(location.hostname===\"zephlora.app\"){\nwindow.stub = 1\n}");

  struct Message {
    const wchar_t* source;  // null: the document shown
    const wchar_t* text;
    bool taken;
  } messages[] = {
      {nullptr, L"a", true},
      {L"https://zephlora.app/other?x", L"b", true},
      {L"https://evil.example/", L"c", false},
      {L"http://zephlora.app/", L"d", false},
      {L"", L"e", false},
  };
  for (const Message& m : messages) EXPECT_EQ(standin().StandinControl_PostWebMessageFrom(m.source, m.text, 1), 1);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(untrusted, (std::vector<std::string>{"https://evil.example/", "http://zephlora.app/", ""}));

  EXPECT_EQ(standin().StandinControl_RequestPermissionFrom(6, L"https://zephlora.app/"), 1);
  EXPECT_EQ(standin().StandinControl_RequestPermissionFrom(6, L"https://evil.example/"), 0);
  EXPECT_EQ(standin().StandinControl_RequestPermissionFrom(2, L"https://zephlora.app/"), 0);  // camera: the default
  // Another site at the top: a frame of the home site there gets nothing.
  ASSERT_EQ(standin().StandinControl_PageNavigate(L"https://evil.example/", 1), 0);
  EXPECT_EQ(standin().StandinControl_RequestPermissionFrom(6, L"https://zephlora.app/"), 0);
  EXPECT_EQ(standin().StandinControl_Refs("args"), 0);
}

// A reply runs only in the document whose message it answers: a reply whose
// document has gone (a new one of the home site, or another site) is
// dropped. Work queued outside a message is not bound to a document.
TEST_F(EmbedTest, RepliesRunOnlyInTheDocumentThatCalled) {
  auto w = WebView::NewWithOptions(homeOnly(options()));
  ASSERT_TRUE(w);
  edge::Chromium* c = w->Chromium();
  c->MessageCallback = [&](const std::string& m) { w->Dispatch([&w, m] { w->Eval("reply to " + m); }); };
  ASSERT_TRUE(w->StartAt("https://zephlora.app/"));
  pumpFor(std::chrono::milliseconds(200));
  struct Case {
    const char* name;
    const wchar_t* meanwhile;  // where the page goes before the reply runs, or null
    bool replied;
  } cases[] = {
      {"the same document", nullptr, true},
      {"a new document of the home site", L"https://zephlora.app/next", false},
      {"a document of another site", L"https://evil.example/", false},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(standin().StandinControl_PageNavigate(L"https://zephlora.app/", 1), 0);
    const std::wstring text = L"call " + std::to_wstring(++n);
    const int before = standin().StandinControl_RecordCount("exec");
    ASSERT_EQ(standin().StandinControl_PostWebMessage(text.c_str(), 1), 1);
    if (k.meanwhile) {
      ASSERT_EQ(standin().StandinControl_PageNavigate(k.meanwhile, 1), 0);
    }
    pumpFor(std::chrono::milliseconds(100));
    if (k.replied) {
      EXPECT_EQ(standin().StandinControl_RecordCount("exec"), before + 1);
      EXPECT_EQ(standin().last("exec"), L"reply to " + text);
    } else {
      EXPECT_EQ(standin().StandinControl_RecordCount("exec"), before);
    }
  }
  std::thread([&] { w->Dispatch([&] { w->Eval("the program's own"); }); }).join();
  pumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(standin().last("exec"), L"the program's own");
}

// Each top-level navigation, the program's own and the page's, asks the
// callback, which may cancel it: the document stays.
TEST_F(EmbedTest, TopLevelNavigationsAskTheCallback) {
  auto w = WebView::NewWithOptions(options());
  ASSERT_TRUE(w);
  std::vector<std::pair<std::string, bool>> asked;
  w->Chromium()->NavigationStartingCallback = [&](const std::string& uri, bool user) {
    asked.emplace_back(uri, user);
    return uri.rfind("https://zephlora.app/", 0) == 0;
  };
  ASSERT_TRUE(w->StartAt("https://zephlora.app/"));
  pumpFor(std::chrono::milliseconds(200));
  EXPECT_EQ(standin().StandinControl_PageNavigate(L"https://evil.example/x", 1), 1);
  EXPECT_EQ(standin().StandinControl_PageNavigate(L"https://zephlora.app/b", 0), 0);
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, bool>>{{"https://zephlora.app/", false},
                                                              {"https://evil.example/x", true},
                                                              {"https://zephlora.app/b", false}}));
  EXPECT_EQ(standin().records("cancelled"), std::vector<std::wstring>{L"https://evil.example/x"});
  EXPECT_EQ(standin().records("document").size(), 2u);
  EXPECT_EQ(standin().StandinControl_Refs("args"), 0);
}

TEST_F(EmbedTest, NonStringMessageIsLoggedAsInvalidByTheRpc) {
  auto w = WebView::NewWithOptions(options());
  ASSERT_TRUE(w);
  CaptureLog log;
  standin().StandinControl_PostWebMessage(L"{\"id\":1,\"method\":\"x\"}", 0);
  const auto m = log.messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].rfind("invalid RPC message: ", 0), 0u) << m[0];
}

TEST_F(EmbedTest, PermissionsPerKindAndGlobal) {
  auto w = WebView::NewWithOptions(options());
  ASSERT_TRUE(w);
  edge::Chromium* c = w->Chromium();
  EXPECT_EQ(standin().StandinControl_RequestPermission(6), 1);  // clipboard read: allowed by the host
  EXPECT_EQ(standin().StandinControl_RequestPermission(2), 0);  // camera: the browser's own handling
  c->SetPermission(3, 2);
  EXPECT_EQ(standin().StandinControl_RequestPermission(3), 2);
  c->globalPermission = 2;
  for (int kind : {0, 2, 6}) EXPECT_EQ(standin().StandinControl_RequestPermission(kind), 2) << kind;
  c->globalPermission.reset();
  EXPECT_EQ(standin().StandinControl_RequestPermission(6), 1);
  EXPECT_EQ(standin().StandinControl_Refs("args"), 0);
}

TEST_F(EmbedTest, AcceleratorKeysOncePerPressAndKeyUpsNotHandled) {
  auto w = WebView::NewWithOptions(options());
  ASSERT_TRUE(w);
  edge::Chromium* c = w->Chromium();
  EXPECT_EQ(standin().StandinControl_PressKey(0, VK_F11, 0), -1) << "without a callback the event is untouched";
  EXPECT_EQ(standin().StandinControl_PressKey(1, VK_F11, 1), -1);

  std::vector<UINT> calls;
  bool answer = true;
  c->AcceleratorKeyCallback = [&](UINT vk) {
    calls.push_back(vk);
    return answer;
  };
  struct Case {
    int kind;
    bool wasDown;
    bool answer;
    int handled;
    bool called;
  } cases[] = {
      {0, false, true, 1, true},   // key down
      {0, true, true, 0, false},   // held: a repeat
      {0, true, true, 0, false},   // and another
      {1, false, true, 0, false},  // key up
      {2, false, true, 1, true},   // system key down
      {2, true, true, 0, false},   // its repeat
      {3, false, true, 0, false},  // system key up
      {0, false, false, 0, true},  // the callback declines
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << k.kind << (k.wasDown ? " repeat" : ""));
    calls.clear();
    answer = k.answer;
    EXPECT_EQ(standin().StandinControl_PressKey(k.kind, VK_F11, k.wasDown), k.handled);
    EXPECT_EQ(calls.size(), k.called ? 1u : 0u);
    if (k.called) {
      EXPECT_EQ(calls[0], static_cast<UINT>(VK_F11));
    }
  }
  EXPECT_EQ(standin().StandinControl_Refs("args"), 0);
}

TEST_F(EmbedTest, AddEventBeforeEmbedRegistersNothing) {
  edge::Chromium c;
  const long before = edge::liveHandlers();
  EXPECT_FALSE(c.addEvent(edge::events::ProcessFailed, [](edge::ICoreWebView2*, IUnknown*) { return S_OK; }));
  EXPECT_FALSE(c.OnNewWindow([](const std::string&, bool) { return true; }));
  EXPECT_EQ(edge::liveHandlers(), before);
  EXPECT_EQ(standin().StandinControl_Counter("add:ProcessFailed"), 0);
  EXPECT_EQ(standin().StandinControl_Counter("add:NewWindowRequested"), 0);
}

TEST_F(EmbedTest, SubscriptionsDeliverProcessFailureNewWindowAndFullScreen) {
  auto w = WebView::NewWithOptions(options());
  ASSERT_TRUE(w);
  edge::Chromium* c = w->Chromium();
  std::vector<int32_t> failures;
  std::vector<std::string> uris;
  std::vector<bool> users;
  bool openOurselves = true;
  std::vector<bool> fullScreen;
  ASSERT_TRUE(c->OnProcessFailed([&](int32_t k) { failures.push_back(k); }));
  ASSERT_TRUE(c->OnNewWindow([&](const std::string& u, bool user) {
    uris.push_back(u);
    users.push_back(user);
    return openOurselves;
  }));
  ASSERT_TRUE(c->OnFullScreenChanged([&](bool on) { fullScreen.push_back(on); }));
  EXPECT_EQ(standin().StandinControl_Counter("add:ProcessFailed"), 1);
  EXPECT_EQ(standin().StandinControl_Counter("add:NewWindowRequested"), 1);
  EXPECT_EQ(standin().StandinControl_Counter("add:ContainsFullScreenElementChanged"), 1);

  EXPECT_EQ(standin().StandinControl_ProcessFailed(1), 1);
  EXPECT_EQ(standin().StandinControl_ProcessFailed(0), 1);
  EXPECT_EQ(failures, (std::vector<int32_t>{1, 0}));

  EXPECT_EQ(standin().StandinControl_NewWindow(L"https://example.org/\u00e9"), 1);  // handled: cancelled
  openOurselves = false;
  EXPECT_EQ(standin().StandinControl_NewWindow(L"https://zephlora.app/x"), -1);  // the browser opens it
  EXPECT_EQ(standin().StandinControl_NewWindowBy(L"https://zephlora.app/y", 0), -1);
  EXPECT_EQ(uris, (std::vector<std::string>{"https://example.org/\xC3\xA9", "https://zephlora.app/x",
                                            "https://zephlora.app/y"}));
  EXPECT_EQ(users, (std::vector<bool>{true, true, false}));

  standin().StandinControl_FullScreen(1);
  standin().StandinControl_FullScreen(0);
  EXPECT_EQ(fullScreen, (std::vector<bool>{true, false}));
  EXPECT_EQ(standin().StandinControl_Refs("args"), 0);
}

TEST_F(EmbedTest, NavigationCompletedReachesItsCallback) {
  auto w = WebView::NewWithOptions(options());
  ASSERT_TRUE(w);
  edge::Chromium* c = w->Chromium();
  std::vector<edge::ICoreWebView2*> completed;
  c->NavigationCompletedCallback = [&](edge::ICoreWebView2* sender, IUnknown* args) {
    EXPECT_TRUE(args);
    completed.push_back(sender);
  };
  ASSERT_TRUE(w->StartAt("https://zephlora.app/watch"));
  EXPECT_TRUE(completed.empty()) << "completes later, from the loop";
  pumpFor(std::chrono::milliseconds(200));
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0], c->GetWebView());
  EXPECT_EQ(standin().StandinControl_Refs("args"), 0);
}

TEST_F(EmbedTest, SettingsWrappersAndController2) {
  auto w = WebView::NewWithOptions(options());
  ASSERT_TRUE(w);
  edge::Chromium* c = w->Chromium();
  {
    auto settings = c->GetSettings();
    ASSERT_TRUE(settings.ok());
    EXPECT_FALSE(edge::PutIsStatusBarEnabled(settings->get(), false));
    EXPECT_FALSE(edge::PutIsZoomControlEnabled(settings->get(), true));
    EXPECT_EQ(standin().StandinControl_Setting(10), 0);
    EXPECT_EQ(standin().StandinControl_Setting(18), 1);
    EXPECT_EQ(standin().StandinControl_Refs("settings"), 1);
  }
  EXPECT_EQ(standin().StandinControl_Refs("settings"), 0);
  {
    auto c2 = edge::GetICoreWebView2Controller2(c->GetController());
    ASSERT_TRUE(c2);
    EXPECT_FALSE(edge::PutDefaultBackgroundColor(c2.get(), edge::Color{0x00, 0x11, 0x22, 0x33}));
    EXPECT_EQ(standin().StandinControl_Counter("background"), 0x33221100);
    EXPECT_EQ(standin().StandinControl_Refs("controller"), 2);
  }
  EXPECT_EQ(standin().StandinControl_Refs("controller"), 1);
  standin().StandinControl_SupportController2(0);
  EXPECT_FALSE(edge::GetICoreWebView2Controller2(c->GetController()));
  EXPECT_EQ(standin().StandinControl_Refs("controller"), 1);
}

TEST_F(EmbedTest, ReferencesAreBalancedAndNoUnexpectedSlotIsCalled) {
  {
    auto w = WebView::NewWithOptions(options());
    ASSERT_TRUE(w);
    // The browser keeps one reference to each of its objects.
    EXPECT_EQ(standin().StandinControl_Refs("environment"), 1);
    EXPECT_EQ(standin().StandinControl_Refs("controller"), 1);
    EXPECT_EQ(standin().StandinControl_Refs("webview"), 1);
    EXPECT_EQ(standin().StandinControl_Refs("settings"), 0);
    ASSERT_TRUE(w->Chromium()->OnProcessFailed([](int32_t) {}));
    standin().StandinControl_PostWebMessage(L"x", 1);
    standin().StandinControl_RequestPermission(6);
    standin().StandinControl_PressKey(0, 'A', 0);
    standin().StandinControl_ProcessFailed(2);
    w->Dispatch([h = w->Window()] { PostMessageW(h, WM_CLOSE, 0, 0); });
    Watchdog dog(w->Window());
    w->Run();
    EXPECT_FALSE(dog.fired());
  }
  // The window is closed and the host gone: nothing is held any more.
  for (const char* o : {"environment", "controller", "webview", "settings", "args"})
    EXPECT_EQ(standin().StandinControl_Refs(o), 0) << o;
  EXPECT_EQ(standin().StandinControl_Counter("overReleases"), 0);
  EXPECT_EQ(standin().records("unexpected"), std::vector<std::wstring>{});
}

// Every string the runtime hands out (web messages, string or not, and the
// addresses of new windows, taken or left to the browser) is freed.
TEST_F(EmbedTest, StringsFromTheRuntimeAreFreed) {
  MallocSpy* spy = MallocSpy::install();
  ASSERT_TRUE(spy) << "no malloc spy";
  auto w = WebView::NewWithOptions(options());
  ASSERT_TRUE(w);
  edge::Chromium* c = w->Chromium();
  bool take = true;
  ASSERT_TRUE(c->OnNewWindow([&](const std::string&, bool) { return take; }));
  standin().StandinControl_PostWebMessage(L"hello", 1);
  standin().StandinControl_PostWebMessage(L"", 1);
  standin().StandinControl_PostWebMessage(L"{\"id\":1}", 0);
  standin().StandinControl_NewWindow(L"https://example.org/");
  take = false;
  standin().StandinControl_NewWindow(L"https://zephlora.app/");
  const auto strings = standin().strings();
  EXPECT_EQ(strings.size(), 4u);  // the message that is not a string comes as none
  for (size_t i = 0; i < strings.size(); ++i) EXPECT_FALSE(spy->alive(strings[i])) << "string " << i << " not freed";
}

// The runtime refuses a caller outside a single-threaded apartment; the start
// fails with its status like any refused environment call.
TEST_F(EmbedTest, StartOutsideASingleThreadedApartmentFails) {
  HRESULT recorded = S_OK;
  bool made = true;
  std::vector<std::string> lines;
  std::thread t([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
      CaptureLog log;
      made = WebView::NewWithOptions(options()) != nullptr;
      lines = log.messages();
    }
    recorded = edge::LastStartError.load();
    CoUninitialize();
  });
  t.join();
  EXPECT_FALSE(made);
  EXPECT_EQ(static_cast<uint32_t>(recorded), static_cast<uint32_t>(RPC_E_CHANGED_MODE));
  EXPECT_EQ(lines, std::vector<std::string>{"CreateCoreWebView2EnvironmentWithOptions failed: 80010106"});
}

// A handler answers for IUnknown and its own interface only, counts its
// references and is freed by the last Release.
TEST(EventHandlerTest, AnswersForItselfOnlyAndCountsItsReferences) {
  const long before = edge::liveHandlers();
  auto* h = new edge::eventHandler(edge::kProcessFailedHandlerIID);
  EXPECT_EQ(edge::liveHandlers(), before + 1);
  struct Case {
    const char* name;
    GUID iid;
    HRESULT want;
  } cases[] = {
      {"IUnknown", IID_IUnknown, S_OK},
      {"its own interface", edge::kProcessFailedHandlerIID, S_OK},
      {"another handler's interface", edge::kNewWindowRequestedHandlerIID, E_NOINTERFACE},
      {"IAgileObject", {0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}}, E_NOINTERFACE},
      {"IDispatch", IID_IDispatch, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(h->QueryInterface(c.iid, &out), c.want);
    if (c.want == S_OK) {
      EXPECT_EQ(out, static_cast<IUnknown*>(h));
      EXPECT_EQ(h->Release(), 1u) << "the answer carried a reference";
    } else {
      EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(h->QueryInterface(c.iid, nullptr), E_POINTER);
  }
  EXPECT_EQ(h->Invoke(nullptr, nullptr), S_OK) << "without a callback";
  h->fn = [](edge::ICoreWebView2*, IUnknown*) { return E_ABORT; };
  EXPECT_EQ(h->Invoke(nullptr, nullptr), E_ABORT);
  EXPECT_EQ(h->AddRef(), 2u);
  EXPECT_EQ(h->Release(), 1u);
  EXPECT_EQ(edge::liveHandlers(), before + 1);
  EXPECT_EQ(h->Release(), 0u);
  EXPECT_EQ(edge::liveHandlers(), before);
}

TEST(NewGUIDTest, AcceptsThreeFormsAndNothingElse) {
  const GUID want = {0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
  for (const char* good : {"{c979903e-d4ca-4228-92eb-47ee3fa96eab}", "c979903e-d4ca-4228-92eb-47ee3fa96eab",
                           "c979903ed4ca422892eb47ee3fa96eab", "{C979903E-D4CA-4228-92EB-47EE3FA96EAB}",
                           "C979903Ed4ca422892EB47ee3fa96EAB"}) {
    auto g = edge::NewGUID(good);
    ASSERT_TRUE(g) << good;
    EXPECT_TRUE(IsEqualGUID(*g, want)) << good;
  }
  for (const char* bad : {"", "{c979903e-d4ca-4228-92eb-47ee3fa96eab", "c979903e-d4ca-4228-92eb-47ee3fa96eab}",
                          "(c979903e-d4ca-4228-92eb-47ee3fa96eab)", "c979903ed4ca-4228-92eb-47ee3fa96eab-",
                          "c979903e-d4ca4-228-92eb-47ee3fa96eab", "c979903e-d4ca-4228-92eb-47ee3fa96eag",
                          "c979903ed4ca422892eb47ee3fa96ea", "c979903ed4ca422892eb47ee3fa96eab0",
                          "c979903e d4ca 4228 92eb 47ee3fa96eab", "{c979903ed4ca422892eb47ee3fa96eab}",
                          "+979903e-d4ca-4228-92eb-47ee3fa96eab", "0x79903ed4ca422892eb47ee3fa96eab"}) {
    EXPECT_FALSE(edge::NewGUID(bad)) << bad;
  }
  const auto other = edge::NewGUID("76eceacb-0462-4d94-ac83-423a6793775e");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Data1, 0x76eceacbu);
  EXPECT_EQ(other->Data2, 0x0462);
  EXPECT_EQ(other->Data3, 0x4d94);
  EXPECT_EQ(other->Data4[0], 0xac);
  EXPECT_EQ(other->Data4[7], 0x5e);
}

}  // namespace
}  // namespace zp::test
