// zephlora.exe end to end under Wine: the program runs as a child process
// with its own LOCALAPPDATA, on the stand-in runtime it carries. The shipped
// program is used wherever nothing inside it has to be driven; the test build
// (zephlora_testhooks) adds the stand-in's controls, reached through
// WM_COPYDATA to the window, and the crash guard's trigger.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/browser.h"
#include "app/geometry.h"
#include "app/runtime.h"
#include "app/shell.h"
#include "base/format.h"
#include "base/platform.h"
#include "base/win.h"
#include "support/testutil.h"
#include "support/ui_windows.h"

namespace zp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The build's paths are the host's; Wine shows its root as drive Z:.
std::string windowsPath(std::string p) {
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}
const std::string kProgram = windowsPath(ZP_PROGRAM);
const std::string kTestProgram = windowsPath(ZP_TEST_PROGRAM);
const std::string kStandin = windowsPath(ZP_STANDIN);

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// One run of the program, a child process of the suite.
struct Child {
  HANDLE process = nullptr;
  DWORD pid = 0;

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept : process(std::exchange(o.process, nullptr)), pid(o.pid) {}
  ~Child() {
    if (process) {
      // A run the test did not see end: stop it, by its own handle.
      if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) TerminateProcess(process, 99);
      CloseHandle(process);
    }
  }

  // The exit code; -1 when it did not end in time (it is then stopped).
  long wait(std::chrono::seconds timeout = 60s) {
    if (WaitForSingleObject(process, static_cast<DWORD>(timeout / 1ms)) != WAIT_OBJECT_0) {
      TerminateProcess(process, 99);
      WaitForSingleObject(process, 10000);
      return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return static_cast<long>(code);
  }
  bool running() const { return WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

  // The program's visible main window, once it shows; null on timeout or exit.
  HWND window(std::chrono::seconds timeout = 60s) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end && running()) {
      struct Find {
        DWORD pid;
        HWND found;
      } f{pid, nullptr};
      EnumWindows(
          [](HWND h, LPARAM lp) -> BOOL {
            auto* f = reinterpret_cast<Find*>(lp);
            DWORD owner = 0;
            GetWindowThreadProcessId(h, &owner);
            wchar_t cls[32] = {};
            GetClassNameW(h, cls, 32);
            if (owner == f->pid && std::wstring(cls) == L"webview" && IsWindowVisible(h)) {
              f->found = h;
              return FALSE;
            }
            return TRUE;
          },
          reinterpret_cast<LPARAM>(&f));
      if (f.found) return f.found;
      Sleep(100);
    }
    return nullptr;
  }
};

class Program : public ::testing::Test {
 protected:
  // Links for the shell reach the host's browser through Wine's winebrowser:
  // every address the suite hands the shell is on loopback or under .invalid,
  // so nothing leaves the machine.
  Program() : local_("LOCALAPPDATA", dir_.str()), reply_("ZP_TEST_REPLY", dir_.str("reply.txt")) {}

  std::string dataDir() const { return dir_.str("Zephlora"); }
  fs::path data(const std::string& rel) const { return toPath(dataDir()) / toPath(rel); }
  std::string log() const { return fs::exists(data("zephlora.log")) ? test::readFile(data("zephlora.log")) : ""; }

  Child start(const std::string& exe, const std::map<std::string, std::string>& env = {}) {
    std::vector<std::unique_ptr<test::EnvVar>> vars;
    for (const auto& [k, v] : env) vars.push_back(std::make_unique<test::EnvVar>(k, v));
    const std::wstring path = win::wide(exe);
    std::wstring cmd = L"\"" + path + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    Child r;
    if (CreateProcessW(path.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      CloseHandle(pi.hThread);
      r.process = pi.hProcess;
      r.pid = pi.dwProcessId;
    }
    return r;
  }

  // Closes the window as the user does and answers the exit code.
  static long close(Child& r, HWND w) {
    PostMessageW(w, WM_CLOSE, 0, 0);
    return r.wait();
  }

  // A command for the test build's hooks; its numeric answer (-2000 when the
  // window did not answer in time).
  static long long send(HWND w, const std::string& cmd, UINT timeoutMs = 30000) {
    COPYDATASTRUCT cd{0x5A50, static_cast<DWORD>(cmd.size()), const_cast<char*>(cmd.data())};
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(w, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cd), SMTO_NORMAL, timeoutMs, &result)) {
      return -2000;
    }
    return static_cast<long long>(static_cast<LRESULT>(result));
  }
  std::string record(HWND w, const std::string& list, long long index) {
    fs::remove(toPath(dir_.str("reply.txt")));
    if (send(w, "record " + list + " " + std::to_string(index)) < 0) return "<none>";
    return test::readFile(toPath(dir_.str("reply.txt")));
  }

  // The test build's window once its hooks answer (they are installed after
  // the window shows, before the home page is asked for); null on timeout.
  static HWND hooked(const Child& r) {
    HWND w = r.window();
    for (int i = 0; w && i < 600; ++i, Sleep(100)) {
      if (send(w, "count navigate") >= 1) return w;
    }
    return nullptr;
  }

  static WINDOWPLACEMENT placement(HWND w) {
    WINDOWPLACEMENT p{};
    p.length = sizeof p;
    GetWindowPlacement(w, &p);
    return p;
  }

  test::TempDir dir_;
  test::EnvVar local_;
  test::EnvVar reply_;
};

std::string fileBytes(const fs::path& p) { return test::readFile(p); }

// The loader file: made on the first start, left alone when equal, repaired
// when changed; the start-up line and the clean close in the log.
TEST_F(Program, LoaderFileIsPlacedKeptAndRepaired) {
  const std::string image = fileBytes(toPath(kStandin));
  const fs::path loader = data("runtime/WebView2Loader.dll");
  {
    Child r = start(kProgram);
    HWND w = r.window();
    ASSERT_NE(w, nullptr) << log();
    ASSERT_TRUE(fs::exists(loader));
    EXPECT_EQ(fileBytes(loader), image);
    EXPECT_EQ(close(r, w), 0);
  }
  std::string text = log();
  EXPECT_TRUE(contains(text, " Zephlora for Windows 1.3.0, WebView2 runtime \"120.0.2210.61\" (err <nil>), data " +
                                 dataDir() + "\n"))
      << text;
  EXPECT_TRUE(contains(text, " closed normally\n")) << text;

  // Equal: not written again (its time stays).
  const auto written = fs::last_write_time(loader);
  std::this_thread::sleep_for(1100ms);
  {
    Child r = start(kProgram);
    HWND w = r.window();
    ASSERT_NE(w, nullptr) << log();
    EXPECT_EQ(fs::last_write_time(loader), written);
    EXPECT_EQ(close(r, w), 0);
  }

  // Changed, same size and shorter: put right before it is loaded.
  for (const std::string& bad : {std::string(image.size(), 'x'), image.substr(0, image.size() / 2)}) {
    test::writeFile(loader, bad);
    Child r = start(kProgram);
    HWND w = r.window();
    ASSERT_NE(w, nullptr) << log();
    EXPECT_EQ(fileBytes(loader), image);
    EXPECT_EQ(close(r, w), 0);
  }
  text = log();
  EXPECT_FALSE(contains(text, "using the built-in loader")) << text;
}

// Closing saves the placement; the next start shows the window where it was.
TEST_F(Program, PlacementIsSavedAndRestored) {
  app::WindowPlacement saved;
  saved.ShowCmd = app::kShowNormal;
  saved.NormalPosition = {90, 70, 890, 670};
  fs::create_directories(toPath(dataDir()));
  ASSERT_TRUE(app::writePlacementFile(app::placementPath(dataDir()), saved));

  Child r = start(kProgram);
  HWND w = r.window();
  ASSERT_NE(w, nullptr) << log();
  const WINDOWPLACEMENT p = placement(w);
  EXPECT_EQ(p.showCmd, static_cast<UINT>(SW_SHOWNORMAL));
  EXPECT_EQ(p.rcNormalPosition.left, 90);
  EXPECT_EQ(p.rcNormalPosition.top, 70);
  EXPECT_EQ(p.rcNormalPosition.right, 890);
  EXPECT_EQ(p.rcNormalPosition.bottom, 670);

  // Moved by the user, then closed: the new place is what is kept.
  ASSERT_TRUE(SetWindowPos(w, nullptr, 120, 110, 700, 500, SWP_NOZORDER | SWP_NOACTIVATE));
  const WINDOWPLACEMENT moved = placement(w);
  EXPECT_EQ(close(r, w), 0);

  const auto kept = app::readPlacementFile(app::placementPath(dataDir()));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(fs::file_size(data("window.dat")), 44u);
  EXPECT_EQ(kept->NormalPosition, (app::Rect{moved.rcNormalPosition.left, moved.rcNormalPosition.top,
                                              moved.rcNormalPosition.right, moved.rcNormalPosition.bottom}));
  EXPECT_EQ(kept->ShowCmd, app::kShowNormal);
  EXPECT_TRUE(contains(log(), " closed normally\n"));
}

// Saved maximized: shown maximized, the normal place kept for later.
TEST_F(Program, MaximizedPlacementIsRestored) {
  app::WindowPlacement saved;
  saved.ShowCmd = app::kShowMaximized;
  saved.NormalPosition = {160, 120, 1120, 720};
  fs::create_directories(toPath(dataDir()));
  ASSERT_TRUE(app::writePlacementFile(app::placementPath(dataDir()), saved));

  Child r = start(kProgram);
  HWND w = r.window();
  ASSERT_NE(w, nullptr) << log();
  EXPECT_TRUE(IsZoomed(w));
  const WINDOWPLACEMENT p = placement(w);
  EXPECT_EQ(p.showCmd, static_cast<UINT>(SW_SHOWMAXIMIZED));
  // (Wine answers another process with the maximized rectangle as the normal
  // one, so the normal place is checked where the program itself reads it.)
  EXPECT_EQ(close(r, w), 0);
  const auto kept = app::readPlacementFile(app::placementPath(dataDir()));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->ShowCmd, app::kShowMaximized);
  EXPECT_EQ(kept->NormalPosition, saved.NormalPosition);
}

// A second start raises the first window (restoring it when minimized) and
// ends with 0, having changed no file but the log.
TEST_F(Program, SecondInstanceBringsTheFirstForward) {
  Child first = start(kProgram);
  HWND w = first.window();
  ASSERT_NE(w, nullptr) << log();
  ShowWindow(w, SW_MINIMIZE);
  ASSERT_TRUE(IsIconic(w));

  auto snapshot = [&] {
    std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> files;
    for (const auto& e : fs::recursive_directory_iterator(toPath(dataDir()))) {
      if (e.is_regular_file() && e.path().filename() != "zephlora.log") {
        files[pathString(e.path())] = {e.file_size(), e.last_write_time()};
      }
    }
    return files;
  };
  const auto before = snapshot();
  const std::string logBefore = log();

  Child second = start(kProgram);
  EXPECT_EQ(second.wait(), 0);
  EXPECT_FALSE(IsIconic(w));
  EXPECT_TRUE(first.running());
  EXPECT_EQ(snapshot(), before);
  const std::string text = log();
  EXPECT_EQ(text, logBefore);  // the hand-over itself logs nothing

  EXPECT_EQ(close(first, w), 0);
}

// The lock is held but no window shows (an instance still starting, or one
// that hangs): after about three seconds of looking, the program runs anyway.
TEST_F(Program, HeldLockWithoutWindowStartsAnyway) {
  HANDLE lock = CreateMutexW(nullptr, FALSE, L"Local\\Zephlora.SingleInstance");
  ASSERT_NE(lock, nullptr);
  const auto started = std::chrono::steady_clock::now();
  Child r = start(kProgram);
  HWND w = r.window();
  const auto waited = std::chrono::steady_clock::now() - started;
  CloseHandle(lock);
  ASSERT_NE(w, nullptr) << log();
  EXPECT_GE(waited, 2900ms);
  const std::string text = log();
  const size_t line = text.find(" another instance holds the lock but has no window; starting anyway\n");
  ASSERT_NE(line, std::string::npos) << text;
  EXPECT_LT(line, text.find("Zephlora for Windows")) << "it comes before the runtime check";
  EXPECT_EQ(close(r, w), 0);
}

// No runtime installed: the offer, and No ends the program with 0 and no window.
TEST_F(Program, MissingRuntimeOffersTheDownload) {
  Child r = start(kTestProgram, {{"ZP_TEST_NO_RUNTIME", "1"}});
  auto box = test::ui::waitForMessageBox(r.pid, "Zephlora", 60s);
  ASSERT_TRUE(box.has_value()) << log();
  EXPECT_EQ(box->text, std::string(app::kMissingRuntimeText));
  EXPECT_EQ(box->buttonIds(), (std::vector<int>{IDYES, IDNO}));
  EXPECT_EQ(box->icon, test::ui::Icon::Warning);
  EXPECT_EQ(r.window(1s), nullptr);
  ASSERT_TRUE(test::ui::press(*box, IDNO));
  EXPECT_EQ(r.wait(), 0);
  EXPECT_TRUE(contains(log(), "WebView2 runtime \"\" (err <nil>)")) << log();
  EXPECT_FALSE(fs::exists(data("window.dat")));
}

// The browser fails to start: by its code, the box the user gets (or none).
TEST_F(Program, StartFailureExplainsByCode) {
  struct Case {
    const char* hr;
    uint32_t code;
    int answer;  // 0: no box
  } cases[] = {
      {"80070002", 0x80070002, IDNO},  // damaged runtime: the offer
      {"80070005", 0x80070005, IDOK},  // data folder in use
      {"800704C7", 0x800704C7, 0},     // abandoned: nothing shown
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hr);
    Child r = start(kTestProgram, {{"ZP_TEST_FAIL_ENVIRONMENT", c.hr}});
    const auto expected = app::startFailedBox(c.code, dataDir());
    if (c.answer) {
      auto box = test::ui::waitForMessageBox(r.pid, "Zephlora", 60s);
      ASSERT_TRUE(box.has_value()) << log();
      ASSERT_TRUE(expected.has_value());
      EXPECT_EQ(box->text, expected->text);
      EXPECT_TRUE(box->hasButton(c.answer));
      ASSERT_TRUE(test::ui::press(*box, c.answer));
    }
    EXPECT_EQ(r.wait(), 0);
    EXPECT_TRUE(contains(log(), "WebView2 failed to start: " + format("%08x", c.code))) << log();
    EXPECT_FALSE(contains(log(), "closed normally"));
  }
}

// The page's calls go through the real bridge; each reply script settles its call.
TEST_F(Program, PageCallsReachTheBridgeAndSettle) {
  Child r = start(kTestProgram);
  HWND w = hooked(r);
  ASSERT_NE(w, nullptr) << log();
  ASSERT_GE(send(w, "count init"), 1) << "the bridge script is installed";
  EXPECT_TRUE(contains(record(w, "init", send(w, "count init") - 1), "ZPDesktop"));

  struct Case {
    std::string call;
    std::string settles;  // the start of the reply script
    std::string holds;
  } cases[] = {
      {R"({"id":11,"method":"zpDL","params":["list",""]})", "window._rpc[11].resolve(", "[]"},
      {R"({"id":12,"method":"zpDL","params":["url","no-such-id"]})", "window._rpc[12].reject(", ""},
      {R"({"id":13,"method":"zpPresence","params":[""]})", "window._rpc[13].resolve(true)", ""},
      {R"({"id":14,"method":"zpP2P","params":["stop"]})", "window._rpc[14].resolve(\"\")", ""},
      {R"({"id":15,"method":"zpPresence","params":["{not json"]})", "window._rpc[15].reject(", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const long long before = send(w, "count exec");
    ASSERT_EQ(send(w, "post " + c.call), 1);
    // The reply is evaluated from the message loop, after the call returned.
    long long n = before;
    for (int i = 0; i < 200 && n == before; ++i, Sleep(50)) n = send(w, "count exec");
    ASSERT_GT(n, before);
    const std::string script = record(w, "exec", n - 1);
    EXPECT_EQ(script.rfind(c.settles, 0), 0u) << script;
    EXPECT_TRUE(contains(script, c.holds)) << script;
  }
  EXPECT_EQ(close(r, w), 0);
  EXPECT_TRUE(contains(log(), " closed normally\n"));
}

// New windows: the home host in place, other hosts and mail to the shell,
// other schemes to the browser.
TEST_F(Program, NewWindowsFollowThePolicy) {
  Child r = start(kTestProgram);
  HWND w = hooked(r);
  ASSERT_NE(w, nullptr) << log();
  struct Case {
    std::string uri;
    int handled;  // as put into the request; -1 untouched
    bool inPlace;
  } cases[] = {
      {"https://zephlora.app/watch/1", 1, true},
      {"HTTPS://ZEPHLORA.APP:8443/x", 1, true},
      {"http://127.0.0.1:9/elsewhere", 1, false},
      {"mailto:someone@example.invalid", 1, false},
      {"about:blank", 0, false},
      {"blob:https://zephlora.app/1", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const long long navigations = send(w, "count navigate");
    const long long answer = send(w, "newwindow " + c.uri);
    if (c.handled) EXPECT_EQ(answer, 1);
    else EXPECT_NE(answer, 1);
    const long long after = send(w, "count navigate");
    EXPECT_EQ(after, navigations + (c.inPlace ? 1 : 0));
    if (c.inPlace) EXPECT_EQ(record(w, "navigate", after - 1), c.uri);
  }
  EXPECT_EQ(close(r, w), 0);
}

// F11 and the page's full-screen cover the monitor and come back exactly;
// closing in full-screen keeps the placement from before it.
TEST_F(Program, FullScreenAndBack) {
  Child r = start(kTestProgram);
  HWND w = hooked(r);
  ASSERT_NE(w, nullptr) << log();
  // On a small screen the window starts maximized; full-screen comes back to
  // whatever the window was, so start from a plain normal window.
  ShowWindow(w, SW_RESTORE);
  const WINDOWPLACEMENT normal = placement(w);
  ASSERT_EQ(normal.showCmd, static_cast<UINT>(SW_SHOWNORMAL));
  const LONG_PTR style = GetWindowLongPtrW(w, GWL_STYLE);
  MONITORINFO mi{sizeof mi};
  GetMonitorInfoW(MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST), &mi);

  auto isFull = [&] {
    RECT rc{};
    GetWindowRect(w, &rc);
    return (GetWindowLongPtrW(w, GWL_STYLE) & WS_OVERLAPPEDWINDOW) == 0 && EqualRect(&rc, &mi.rcMonitor);
  };
  auto isBack = [&] {
    const WINDOWPLACEMENT p = placement(w);
    return GetWindowLongPtrW(w, GWL_STYLE) == style && EqualRect(&p.rcNormalPosition, &normal.rcNormalPosition);
  };

  EXPECT_EQ(send(w, "key 122"), 1);  // F11 is the shell's
  EXPECT_TRUE(isFull());
  EXPECT_EQ(send(w, "key 122"), 1);
  EXPECT_TRUE(isBack());
  EXPECT_NE(send(w, "key 65"), 1);  // other keys are the browser's

  EXPECT_GE(send(w, "fullscreen 1"), 1);
  EXPECT_TRUE(isFull());
  const long long scripts = send(w, "count exec");
  EXPECT_EQ(send(w, "key 122"), 1);  // F11 while the page is full-screen: stays, no exit script
  EXPECT_TRUE(isFull());
  EXPECT_EQ(send(w, "count exec"), scripts);
  EXPECT_EQ(send(w, "key 122"), 1);  // and again: leaves, the page too
  EXPECT_TRUE(isBack());
  ASSERT_EQ(send(w, "count exec"), scripts + 1);
  EXPECT_EQ(record(w, "exec", scripts), std::string(app::kExitFullscreenScript));
  EXPECT_GE(send(w, "fullscreen 0"), 1);
  EXPECT_TRUE(isBack());

  EXPECT_GE(send(w, "fullscreen 1"), 1);
  EXPECT_TRUE(isFull());
  EXPECT_EQ(close(r, w), 0);
  const auto kept = app::readPlacementFile(app::placementPath(dataDir()));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->NormalPosition, (app::Rect{normal.rcNormalPosition.left, normal.rcNormalPosition.top,
                                              normal.rcNormalPosition.right, normal.rcNormalPosition.bottom}));
}

// A dead renderer reloads; a dead browser process asks to restart and ends with 1.
TEST_F(Program, ProcessFailures) {
  Child r = start(kTestProgram);
  HWND w = hooked(r);
  ASSERT_NE(w, nullptr) << log();

  const long long reloads = send(w, "counter reload");
  EXPECT_GE(send(w, "failed 1"), 1);
  EXPECT_EQ(send(w, "counter reload"), reloads + 1);
  EXPECT_GE(send(w, "failed 2"), 1);  // nothing beyond the log line
  EXPECT_EQ(send(w, "counter reload"), reloads + 1);
  EXPECT_TRUE(r.running());

  // The question keeps the window's thread busy: do not wait for the answer.
  send(w, "failed 0", 500);
  auto box = test::ui::waitForMessageBox(r.pid, "Zephlora", 60s);
  ASSERT_TRUE(box.has_value()) << log();
  EXPECT_EQ(box->text, std::string(app::kRestartQuestion));
  EXPECT_EQ(box->buttonIds(), (std::vector<int>{IDYES, IDNO}));
  ASSERT_TRUE(test::ui::press(*box, IDNO));
  EXPECT_EQ(r.wait(), 1);

  const std::string text = log();
  for (const char* line : {"web engine process failed, kind 1\n", "web engine process failed, kind 2\n",
                           "web engine process failed, kind 0\n"}) {
    EXPECT_TRUE(contains(text, line)) << line << text;
  }
  EXPECT_FALSE(contains(text, "closed normally"));
  EXPECT_FALSE(fs::exists(data("window.dat")));  // this path saves no placement
}

// Yes starts a new instance, which becomes the first while the old one ends.
TEST_F(Program, RestartAfterBrowserFailure) {
  Child r = start(kTestProgram);
  HWND w = hooked(r);
  ASSERT_NE(w, nullptr) << log();
  send(w, "failed 0", 500);
  auto box = test::ui::waitForMessageBox(r.pid, "Zephlora", 60s);
  ASSERT_TRUE(box.has_value()) << log();
  ASSERT_TRUE(test::ui::press(*box, IDYES));
  EXPECT_EQ(r.wait(), 1);

  // The new instance shows its own window titled "Zephlora".
  HWND fresh = nullptr;
  for (int i = 0; i < 600 && !fresh; ++i, Sleep(100)) fresh = FindWindowW(L"webview", L"Zephlora");
  ASSERT_NE(fresh, nullptr) << log();
  DWORD pid = 0;
  GetWindowThreadProcessId(fresh, &pid);
  EXPECT_NE(pid, r.pid);
  HANDLE p = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  ASSERT_NE(p, nullptr);
  PostMessageW(fresh, WM_CLOSE, 0, 0);
  EXPECT_EQ(WaitForSingleObject(p, 60000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(p, &code);
  CloseHandle(p);
  EXPECT_EQ(code, 0u);
  const std::string text = log();
  EXPECT_EQ(text.find("another instance holds the lock"), std::string::npos) << text;
  EXPECT_TRUE(contains(text, " closed normally\n"));
}

// A fault on the UI thread: the panic entry with the stack, the box naming
// the log, exit code 2.
TEST_F(Program, CrashGuard) {
  Child r = start(kTestProgram, {{"ZP_TEST_PANIC", "1"}});
  auto box = test::ui::waitForMessageBox(r.pid, "Zephlora", 60s);
  ASSERT_TRUE(box.has_value()) << log();
  EXPECT_EQ(box->text, app::panicText("test fault on the UI thread", dataDir()));
  EXPECT_EQ(box->icon, test::ui::Icon::Error);
  ASSERT_TRUE(test::ui::press(*box, IDOK));
  EXPECT_EQ(r.wait(), 2);
  const std::string text = log();
  const size_t at = text.find(" panic: test fault on the UI thread\n");
  ASSERT_NE(at, std::string::npos) << text;
  // The stack follows, naming where the fault was thrown.
  EXPECT_TRUE(contains(text.substr(at), "loaderLoaded")) << text;
}

}  // namespace
}  // namespace zp
