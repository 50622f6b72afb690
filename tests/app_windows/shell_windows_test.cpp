/*
 * Tests the Windows shell layer against real windows, message boxes, child processes and a library
 * on disk. A blocking box is opened on another thread or in a child, while the test thread finds
 * it, reads it and presses a button. Child starts this same executable with environment variables
 * that choose its part, then collects its report, exit code and log. The instance lock, the
 * environment and loaded libraries belong to the whole process, so the order of steps matters
 * within a test and between tests.
 */
#include "app/windows/shell_windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/runtime.h"
#include "webview2/loader/loader.h"
#include "base/win.h"
#include "support/testutil.h"
#include "support/ui_windows.h"

namespace zp::app::win {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Msg, CaptionFlagsAndAnswer) {
  struct Case {
    unsigned flags;
    test::ui::Icon icon;
    std::vector<int> buttons;
    int press;
  };
  const Case cases[] = {
      {kMbError, test::ui::Icon::Error, {IDOK}, IDOK},
      {kMbWarning, test::ui::Icon::Warning, {IDOK}, IDOK},
      {kMbQuestion, test::ui::Icon::Warning, {IDYES, IDNO}, IDYES},
      {kMbQuestion, test::ui::Icon::Warning, {IDYES, IDNO}, IDNO},
  };
  for (const Case& c : cases) {
    auto answer =
        std::async(std::launch::async, [&] { return msg("Zephlora's text \u2014 here.\n\nSecond part", c.flags); });
    const auto box = test::ui::waitForMessageBox(GetCurrentProcessId(), "Zephlora");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text, "Zephlora's text \u2014 here.\n\nSecond part");
    EXPECT_EQ(box->icon, c.icon);
    EXPECT_EQ(box->buttonIds(), c.buttons);
    ASSERT_TRUE(test::ui::press(*box, c.press));
    EXPECT_EQ(answer.get(), c.press);
  }
}

// A top-level window of the host's class, as a running instance shows it.
class HostLikeWindow {
 public:
  explicit HostLikeWindow(const wchar_t* title = L"Zephlora", DWORD show = SW_SHOWNORMAL) {
    // A class name can be registered once per process, so the static runs this for the first
    // window and later ones reuse it.
    static const ATOM cls = [] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = DefWindowProcW;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"webview";
      return RegisterClassW(&wc);
    }();
    (void)cls;
    hwnd = CreateWindowExW(0, L"webview", title, WS_OVERLAPPEDWINDOW, 100, 100, 640, 480, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
    ShowWindow(hwnd, show);
    pump();
  }
  ~HostLikeWindow() { DestroyWindow(hwnd); }
  static void pump() {
    // PeekMessageW also delivers calls sent from other threads and processes, which would
    // otherwise hang until this thread looks at its queue. It serves the windows of the calling
    // thread, so it must run on the thread that created them.
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  }
  HWND hwnd;
};

// Runs a child part of this program and serves this thread's windows while
// it runs (the child's calls on them are answered here).
struct Child {
  test::TempDir& dir;
  std::string out() const { return dir.str("child.out"); }

  void prepare(const std::string& mode) {
    // A report left by an earlier child would be taken for the new one's. The variables are set in
    // this process because a child inherits them, also one started by the code under test.
    fs::remove(toPath(out()));
    platform::setEnv("ZP_APP_TEST_CHILD", mode);
    platform::setEnv("ZP_APP_TEST_OUT", out());
    platform::setEnv("ZP_APP_TEST_DIR", dir.str());
  }
  // Clearing the mode is enough to end the child role, as main() looks at nothing else to choose
  // it. This also runs when an assertion leaves the test early.
  ~Child() { platform::unsetEnv("ZP_APP_TEST_CHILD"); }

  // Waits for the child's report, pumping messages; empty on timeout.
  std::string waitReport(std::chrono::seconds timeout = 60s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (fs::exists(toPath(out()))) return test::readFile(toPath(out()));
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
      HostLikeWindow::pump();
    }
    return "";
  }

  HANDLE start(const std::string& mode) {
    prepare(mode);
    const std::wstring exe = *ownPath();
    // CreateProcessW may write to the command line, so it gets a buffer of its own. The quotes
    // keep a path with spaces as one argument, and the child then counts argc - 1 = 0.
    std::wstring cmd = L"\"" + exe + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      return nullptr;
    CloseHandle(pi.hThread);
    // The caller owns this handle and gives it up to wait(), which closes it on both ways out.
    return pi.hProcess;
  }

  // The exit code, once the process has ended (pumping meanwhile); -1 on timeout.
  static long wait(HANDLE process, std::chrono::seconds timeout = 60s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // An arriving message gives WAIT_OBJECT_0 + 1 and a quiet 50 ms gives a timeout. Both mean the
    // process still runs, and either way the deadline gets checked.
    while (MsgWaitForMultipleObjects(1, &process, FALSE, 50, QS_ALLINPUT) != WAIT_OBJECT_0) {
      HostLikeWindow::pump();
      if (std::chrono::steady_clock::now() >= end) {
        TerminateProcess(process, 99);
        CloseHandle(process);
        return -1;
      }
    }
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    // Codes above 0x7FFFFFFF turn negative: 0xC0000005 becomes -1073741819, which is still
    // distinct from the -1 of a timeout.
    return static_cast<long>(code);
  }

  std::string run(const std::string& mode) {
    HANDLE p = start(mode);
    if (!p) return "";
    // The report is read first and the process waited for afterwards, so the child has ended and
    // closed its log by the time a test reads it.
    std::string r = waitReport();
    wait(p);
    return r;
  }
};

std::string logText(const test::TempDir& dir) { return test::readFile(dir.path() / "zephlora.log"); }

TEST(SingleInstance, HandOverRestartAnyway) {
  test::TempDir dir;
  // Takes the lock for this process; the next two blocks need it held when their children ask for
  // it.
  ASSERT_TRUE(singleInstance()) << "the suite is the first instance";
  ASSERT_NE(instanceMutex(), nullptr);

  {
    // A second instance restores the minimized window and ends.
    HostLikeWindow w(L"Zephlora", SW_SHOWMINIMIZED);
    ASSERT_TRUE(IsIconic(w.hwnd));
    Child c{dir};
    EXPECT_EQ(c.run("instance"), "second\nargs 0");
    HostLikeWindow::pump();
    EXPECT_FALSE(IsIconic(w.hwnd)) << "restored";
    EXPECT_TRUE(IsWindowVisible(w.hwnd));
    EXPECT_EQ(logText(dir), "") << "the hand-over logs nothing";
  }
  {
    // A window of another title is not the running instance: about three
    // seconds of looking, then the start goes on.
    HostLikeWindow w(L"Zephlora (closing)");
    Child c{dir};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.run("instance"), "first\nargs 0");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2500ms);
    EXPECT_NE(logText(dir).find(" another instance holds the lock but has no window; starting anyway\n"),
              std::string::npos)
        << logText(dir);
  }
  // The last block expects an empty log, and the line just checked would still be in it.
  fs::remove(dir.path() / "zephlora.log");
  {
    // Relaunch: the old window steps aside and lets go of the lock, so the
    // new process is the first instance at once.
    HostLikeWindow w;
    Child c{dir};
    // Only prepared, not started: relaunchWith starts the process itself, and it inherits the
    // variables.
    c.prepare("instance");
    relaunchWith(w.hwnd, *ownPath());
    EXPECT_EQ(instanceMutex(), nullptr);
    wchar_t title[64];
    GetWindowTextW(w.hwnd, title, 64);
    EXPECT_EQ(zp::win::narrow(title), "Zephlora (closing)");
    EXPECT_FALSE(IsWindowVisible(w.hwnd));
    EXPECT_EQ(c.waitReport(), "first\nargs 0") << "started with no arguments";
    EXPECT_EQ(logText(dir), "") << "no waiting for a window";
  }
}

TEST(OpenExternal, OpensAProgramThroughTheShell) {
  test::TempDir dir;
  Child c{dir};
  c.prepare("args");
  openExternal(zp::win::narrow(*ownPath()));
  EXPECT_EQ(c.waitReport(), "args 0");
  // A target that does not exist: silent.
  openExternal(dir.str("missing.exe"));
}

// A small library of ours, built beside the suite, stands in for the loader.
std::vector<unsigned char> probeLibrary() {
  const fs::path exe(*ownPath());
  const std::string s = test::readFile(exe.parent_path() / L"zp_probe_dll.dll");
  return {s.begin(), s.end()};
}

TEST(LoaderFromDisk, LoadsTheCopyUnderItsName) {
  test::TempDir dir;
  const auto image = probeLibrary();
  ASSERT_GT(image.size(), 1000u);
  // A library already loaded under this name would satisfy the lookup below and prove nothing.
  ASSERT_EQ(GetModuleHandleW(L"WebView2Loader.dll"), nullptr);
  test::CaptureLog log;
  loadLoaderFromDisk(dir.str(), image, webviewloader::LoadLoaderFile);
  EXPECT_TRUE(log.messages().empty()) << log.messages()[0];
  HMODULE m = GetModuleHandleW(L"WebView2Loader.dll");
  ASSERT_NE(m, nullptr) << "found by name afterwards";
  using Probe = int (*)();
  auto probe = reinterpret_cast<Probe>(reinterpret_cast<void*>(GetProcAddress(m, "zpProbe")));
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe(), 42);
  // Placing the same bytes again finds them on disk, which shows the first call wrote the whole
  // image.
  EXPECT_EQ(placeLoaderFile(dir.str(), image), LoaderFile::UpToDate);
}

TEST(LoaderFromDisk, ACopyThatDoesNotLoadIsLogged) {
  test::TempDir dir;
  // Only the two-byte DOS signature is right; what follows is not a valid image, so the file can
  // be written but not loaded.
  std::vector<unsigned char> junk(4096, 0x5a);
  junk[0] = 'M';
  junk[1] = 'Z';
  // Another folder and name, so the library loaded by the test above is not reused.
  test::CaptureLog log;
  loadLoaderFromDisk(dir.str(), junk, webviewloader::LoadLoaderFile);
  const auto m = log.messages();
  ASSERT_EQ(m.size(), 1u);
  const std::string head = "could not load " + loaderPath(dir.str()) + ": ";
  EXPECT_EQ(m[0].substr(0, head.size()), head) << m[0];
  EXPECT_GT(m[0].size(), head.size() + 4) << "the system's error is named";
}

TEST(CrashGuard, PanicOnTheUiThreadLogsShowsAndExitsTwo) {
  test::TempDir dir;
  Child c{dir};
  HANDLE p = c.start("panic");
  ASSERT_NE(p, nullptr);
  const auto box = test::ui::waitForMessageBox(GetProcessId(p), "Zephlora");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text,
            "Zephlora hit an unexpected error and has to close.\n\nboom in the start-up\n\n"
            "Details were saved to:\n" +
                dir.str("zephlora.log"));
  EXPECT_EQ(box->icon, test::ui::Icon::Error);
  EXPECT_EQ(box->buttonIds(), std::vector<int>{IDOK});
  // The entry is in the file before the box shows.
  const std::string log = logText(dir);
  const size_t at = log.find(" panic: boom in the start-up\n");
  ASSERT_NE(at, std::string::npos) << log;
  // The match begins at the space before the word, after 19 characters of date and time; an
  // earlier entry would push it further along.
  EXPECT_EQ(at, 19u) << "the first entry, dated";
  const std::string trace = log.substr(at);
  EXPECT_NE(trace.find("zp_app_windows_test.exe+0x"), std::string::npos) << trace;
  EXPECT_NE(trace.find("zpTestThrowDeep"), std::string::npos) << "symbolised: " << trace;
  EXPECT_EQ(trace.find("handled"), std::string::npos) << trace;
  ASSERT_TRUE(test::ui::press(*box, IDOK));
  EXPECT_EQ(Child::wait(p), 2);
}

TEST(FaultReport, AFaultOnAnotherThreadReachesTheLog) {
  struct Case {
    const char* mode;
    std::string head;
  };
  const Case cases[] = {
      {"fault-thread", "fatal: exception 0xC0000005 at 0x"},
      {"throw-thread", "fatal: uncaught exception on thread "},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    Child child{dir};
    HANDLE p = child.start(c.mode);
    ASSERT_NE(p, nullptr);
    const long code = Child::wait(p);
    EXPECT_NE(code, 0) << c.mode;
    // The child returns 0 if its thread ends without trouble, and wait() gives -1 for a hang, so
    // both are ruled out to show that the fault ended it.
    EXPECT_NE(code, -1) << c.mode << " timed out";
    const std::string log = logText(dir);
    EXPECT_EQ(log.substr(0, c.head.size()), c.head) << log;
    EXPECT_NE(log.find("zp_app_windows_test.exe+0x"), std::string::npos) << log;
    if (std::string(c.mode) == "throw-thread") {
      EXPECT_NE(log.find(": boom on a worker\n"), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace zp::app::win
