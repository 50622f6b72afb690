// zephlora.exe end to end under Wine: the program's test build
// (zephlora_testhooks) runs as a child process with its own LOCALAPPDATA, on
// the stand-in runtime it carries, with the stand-in's controls reached
// through WM_COPYDATA to the window and the crash guard's trigger. The
// shipped program, with Microsoft's loader, has a suite of its own.
#include <winsock2.h>
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/browser.h"
#include "app/geometry.h"
#include "app/policy.h"
#include "app/runtime.h"
#include "app/shell.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/platform.h"
#include "base/settings.h"
#include "base/win.h"
#include "support/process_windows.h"
#include "support/testutil.h"
#include "support/ui_windows.h"

namespace zp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Child;
using test::windowsPath;

const std::string kTestProgram = windowsPath(ZP_TEST_PROGRAM);
const std::string kStandin = windowsPath(ZP_STANDIN);

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// An answer of a loopback HTTP server.
struct HttpAnswer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

// GET over a fresh connection to 127.0.0.1; nothing when no connection could
// be made (or no whole status line came back).
std::optional<HttpAnswer> httpGet(uint16_t port, const std::string& target, const std::string& origin = "") {
  static const bool started = [] {
    WSADATA wsa;
    return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  if (!started) return std::nullopt;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return std::nullopt;
  const DWORD limit = 20000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    closesocket(s);
    return std::nullopt;
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!origin.empty()) req += "Origin: " + origin + "\r\n";
  req += "Connection: close\r\n\r\n";
  send(s, req.data(), static_cast<int>(req.size()), 0);
  std::string in;
  char buf[4096];
  for (int n; (n = recv(s, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<size_t>(n));
  closesocket(s);
  const size_t end = in.find("\r\n\r\n");
  if (in.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return std::nullopt;
  return HttpAnswer{std::atoi(in.c_str() + 9), in.substr(0, end), in.substr(end + 4)};
}

// One recorded DwmSetWindowAttribute call of the test build (see hooks.h).
struct AttributeCall {
  uintptr_t window = 0;
  uint32_t attribute = 0;
  std::string value, size, visible, answer;
};

class Program : public ::testing::Test {
 protected:
  // The test build records its calls of the shell instead of making them (see
  // hooks.h), so no address the suite hands it leaves the machine.
  Program()
      : local_("LOCALAPPDATA", dir_.str()),
        reply_("ZP_TEST_REPLY", dir_.str("reply.txt")),
        calls_("ZP_TEST_CALLS", dir_.str("calls.txt")) {}

  // The recorded calls of one procedure, whole lines, in order.
  std::vector<std::string> calls(const std::string& procedure) const {
    std::vector<std::string> out;
    const fs::path file = toPath(dir_.str("calls.txt"));
    if (!fs::exists(file)) return out;
    std::istringstream in(test::readFile(file));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(procedure + " ", 0) == 0) out.push_back(line);
    }
    return out;
  }
  void forgetCalls() const { fs::remove(toPath(dir_.str("calls.txt"))); }
  // What openExternal hands the shell for a target: "open", no owner,
  // parameters or folder, SW_SHOWNORMAL.
  static std::string shellOpen(const std::string& target) {
    return "ShellExecuteW owner=0 verb=open file=" + target + " params=<null> dir=<null> show=1";
  }
  std::vector<AttributeCall> attributeCalls() const {
    std::vector<AttributeCall> out;
    for (const std::string& line : calls("DwmSetWindowAttribute")) {
      std::map<std::string, std::string> f;
      std::istringstream in(line.substr(line.find(' ') + 1));
      for (std::string field; in >> field;) {
        const size_t eq = field.find('=');
        if (eq != std::string::npos) f[field.substr(0, eq)] = field.substr(eq + 1);
      }
      out.push_back({static_cast<uintptr_t>(std::stoull(f["window"], nullptr, 16)),
                     static_cast<uint32_t>(std::stoul(f["attribute"])), f["value"], f["size"], f["visible"],
                     f["answer"]});
    }
    return out;
  }

  std::string dataDir() const { return dir_.str("Zephlora"); }
  fs::path data(const std::string& rel) const { return toPath(dataDir()) / toPath(rel); }
  std::string log() const { return fs::exists(data("zephlora.log")) ? test::readFile(data("zephlora.log")) : ""; }

  Child start(const std::string& exe, const std::map<std::string, std::string>& env = {}) {
    std::vector<std::unique_ptr<test::EnvVar>> vars;
    for (const auto& [k, v] : env) vars.push_back(std::make_unique<test::EnvVar>(k, v));
    return Child::start(toPath(exe));
  }

  // Closes the window as the user does and answers the exit code.
  // A close while the browser still starts cancels the start instead; the
  // window is visible well before that.
  static long close(Child& r, HWND w) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (send(w, "ready", 1000) != 1 && std::chrono::steady_clock::now() < end && IsWindow(w)) Sleep(50);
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

  // Posts one web message as the page does and answers the script that
  // settles it ("<none>" when none came).
  std::string callPage(HWND w, const std::string& message) {
    const long long before = send(w, "count exec");
    if (send(w, "post " + message) != 1) return "<none>";
    // The reply is evaluated from the message loop, after the call returned.
    long long n = before;
    for (int i = 0; i < 600 && n == before; ++i, Sleep(50)) n = send(w, "count exec");
    return n > before ? record(w, "exec", n - 1) : "<none>";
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
  test::EnvVar calls_;
};

std::string fileBytes(const fs::path& p) { return test::readFile(p); }

// The loader file: made on the first start, left alone when equal, repaired
// when changed; the start-up line and the clean close in the log.
TEST_F(Program, LoaderFileIsPlacedKeptAndRepaired) {
  const std::string image = fileBytes(toPath(kStandin));
  const fs::path loader = data("runtime/WebView2Loader.dll");
  {
    Child r = start(kTestProgram);
    HWND w = r.window();
    ASSERT_NE(w, nullptr) << log();
    ASSERT_TRUE(fs::exists(loader));
    EXPECT_EQ(fileBytes(loader), image);
    EXPECT_EQ(close(r, w), 0);
  }
  std::string text = log();
  EXPECT_TRUE(contains(
      text, " Zephlora for Windows 1.3.0, WebView2 runtime \"120.0.2210.61\" (err <nil>), data " + dataDir() + "\n"))
      << text;
  EXPECT_TRUE(contains(text, " closed normally\n")) << text;

  // Equal: not written again (its time stays).
  const auto written = fs::last_write_time(loader);
  std::this_thread::sleep_for(1100ms);
  {
    Child r = start(kTestProgram);
    HWND w = r.window();
    ASSERT_NE(w, nullptr) << log();
    EXPECT_EQ(fs::last_write_time(loader), written);
    EXPECT_EQ(close(r, w), 0);
  }

  // Changed, same size and shorter: put right before it is loaded.
  for (const std::string& bad : {std::string(image.size(), 'x'), image.substr(0, image.size() / 2)}) {
    test::writeFile(loader, bad);
    Child r = start(kTestProgram);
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

  Child r = start(kTestProgram);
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

  Child r = start(kTestProgram);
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
  Child first = start(kTestProgram);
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

  Child second = start(kTestProgram);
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
  Child r = start(kTestProgram);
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

// No runtime installed: the offer; Yes hands the download page to the shell,
// No opens nothing; either way the program ends with 0 and no window.
TEST_F(Program, MissingRuntimeOffersTheDownload) {
  const std::string page(settings::runtimeDownloadURL);
  ASSERT_FALSE(page.empty());
  struct Case {
    int answer;
    std::vector<std::string> shell;
  } cases[] = {
      {IDNO, {}},
      {IDYES, {shellOpen(page)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer == IDYES ? "yes" : "no");
    forgetCalls();
    Child r = start(kTestProgram, {{"ZP_TEST_NO_RUNTIME", "1"}});
    auto box = test::ui::waitForMessageBox(r.pid, "Zephlora", 60s);
    ASSERT_TRUE(box.has_value()) << log();
    EXPECT_EQ(box->text,
              "Zephlora needs the Microsoft Edge WebView2 Runtime, which is missing on this PC.\n\n"
              "It's free from Microsoft and takes a minute to install. Open the download page now?");
    EXPECT_EQ(box->buttonIds(), (std::vector<int>{IDYES, IDNO}));
    EXPECT_EQ(box->icon, test::ui::Icon::Warning);
    EXPECT_EQ(r.window(1s), nullptr);
    EXPECT_TRUE(calls("ShellExecuteW").empty()) << "nothing opens before the answer";
    ASSERT_TRUE(test::ui::press(*box, c.answer));
    EXPECT_EQ(r.wait(), 0);
    EXPECT_EQ(calls("ShellExecuteW"), c.shell);
  }
  EXPECT_TRUE(contains(log(), "WebView2 runtime \"\" (err <nil>)")) << log();
  EXPECT_FALSE(contains(log(), "closed normally"));
  EXPECT_FALSE(fs::exists(data("window.dat")));
}

// The browser fails to start, at each step it can fail at: every code gets
// the box of its group (or none), Yes in an offer hands the download page to
// the shell, and the program ends with 0.
TEST_F(Program, StartFailureExplainsByCode) {
  enum Group { Damaged, DataFolder, Abandoned, General };
  struct Case {
    uint32_t code;
    Group group;
    const char* stage;  // where the stand-in fails the start
    int answer;         // the button pressed; 0 where no box may show
  } cases[] = {
      {0x80070002, Damaged, "envcall", IDYES},    // ERROR_FILE_NOT_FOUND
      {0x80070003, Damaged, "envdone", IDNO},     // ERROR_PATH_NOT_FOUND
      {0x8007007E, Damaged, "ctlcall", IDNO},     // ERROR_MOD_NOT_FOUND
      {0x80070490, Damaged, "ctldone", IDYES},    // ERROR_NOT_FOUND
      {0x80070005, DataFolder, "envcall", IDOK},  // E_ACCESSDENIED
      {0x80070020, DataFolder, "envdone", IDOK},  // ERROR_SHARING_VIOLATION
      {0x800700AA, DataFolder, "ctlcall", IDOK},  // ERROR_BUSY
      {0x8007139F, DataFolder, "ctldone", IDOK},  // ERROR_INVALID_STATE
      {0x800704C7, Abandoned, "envcall", 0},      // ERROR_CANCELLED
      {0x80004005, General, "envdone", IDNO},     // E_FAIL
      {0x80070006, General, "ctlcall", IDYES},    // a Windows error of no group (ERROR_INVALID_HANDLE)
      {0x8000FFFF, General, "ctldone", IDNO},     // E_UNEXPECTED
      {0x80070005, DataFolder, "script", IDOK},   // the bridge script refused: the home page is not loaded
      {0x80004005, General, "script", IDYES},
  };
  const std::string logFile = pathString(data("zephlora.log"));
  const std::string page(settings::runtimeDownloadURL);
  for (const Case& c : cases) {
    const std::string hr = format("%08X", c.code);
    SCOPED_TRACE(hr + " at " + c.stage);
    forgetCalls();
    Child r = start(kTestProgram, {{"ZP_TEST_FAIL_ENVIRONMENT", hr}, {"ZP_TEST_FAIL_STAGE", c.stage}});
    std::string text;
    std::vector<int> buttons;
    switch (c.group) {
      case Damaged:
        text = format(
            "Microsoft Edge WebView2 looks damaged or incomplete on this PC (error 0x%s).\n\n"
            "Reinstalling it from Microsoft usually fixes this. Open the download page now?",
            hr);
        buttons = {IDYES, IDNO};
        break;
      case DataFolder:
        text = format(
            "Zephlora couldn't open its data folder (error 0x%s):\n%s\n\n"
            "Close any other Zephlora windows and try again. If it keeps happening, restart your PC, "
            "or check that your antivirus isn't blocking Zephlora.\n\nDetails: %s",
            hr, dataDir(), logFile);
        buttons = {IDOK};
        break;
      case General:
        text = format(
            "Zephlora couldn't start Microsoft Edge WebView2 (error 0x%s).\n\n"
            "Reinstalling the WebView2 Runtime usually fixes this. Open the download page now?"
            "\n\nDetails: %s",
            hr, logFile);
        buttons = {IDYES, IDNO};
        break;
      case Abandoned: break;
    }
    if (c.answer) {
      auto box = test::ui::waitForMessageBox(r.pid, "Zephlora", 60s);
      ASSERT_TRUE(box.has_value()) << log();
      EXPECT_EQ(box->text, text);
      EXPECT_EQ(box->buttonIds(), buttons);
      EXPECT_EQ(box->icon, test::ui::Icon::Warning);
      ASSERT_TRUE(test::ui::press(*box, c.answer));
    }
    // A box that should not show would hold the program: it then does not end.
    EXPECT_EQ(r.wait(), 0);
    EXPECT_EQ(calls("ShellExecuteW"),
              c.answer == IDYES ? std::vector<std::string>{shellOpen(page)} : std::vector<std::string>{});
    EXPECT_TRUE(contains(log(), " WebView2 failed to start: " + format("%08x", c.code) + "\n")) << log();
    if (std::string(c.stage) == "script") {
      EXPECT_TRUE(contains(log(), " Adding a document-start script failed with " + format("%08x", c.code) + "\n"))
          << log();
    }
  }
  EXPECT_FALSE(contains(log(), "closed normally"));
  EXPECT_FALSE(fs::exists(data("window.dat")));
}

// The page's calls go through the real bridge; each reply script settles its call.
TEST_F(Program, PageCallsReachTheBridgeAndSettle) {
  Child r = start(kTestProgram);
  HWND w = hooked(r);
  ASSERT_NE(w, nullptr) << log();
  ASSERT_GE(send(w, "count init"), 1) << "the bridge script is installed";
  EXPECT_TRUE(contains(record(w, "init", send(w, "count init") - 1), "ZPDesktop"));
  // The home page, the first document, runs the base script, the stubs and
  // the bridge, each only where the document is the home site's.
  for (int i = 0; i < 600 && send(w, "count document") < 1; ++i) Sleep(50);
  ASSERT_EQ(send(w, "count document"), 1);
  const std::string first = record(w, "document", 0);
  const std::string check = "if(" + app::homeDocumentCheck(settings::homeHost) + "){\n";
  for (long long i = 0, n = send(w, "count init"); i < n; ++i) {
    EXPECT_EQ(record(w, "init", i).rfind(check, 0), 0u) << i;
  }
  for (const char* part : {"window.external={invoke:", "var name = \"zpP2P\"", "var name = \"zpPresence\"",
                           "var name = \"zpDL\"", "ZPDesktop"}) {
    EXPECT_TRUE(contains(first, part)) << part;
  }
  EXPECT_EQ(record(w, "navigate", 0), settings::homeURL());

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
    const std::string script = callPage(w, c.call);
    EXPECT_EQ(script.rfind(c.settles, 0), 0u) << script;
    EXPECT_TRUE(contains(script, c.holds)) << script;
  }
  EXPECT_EQ(close(r, w), 0);
  EXPECT_TRUE(contains(log(), " closed normally\n"));
}

// The UI thread is a single-threaded apartment from the start, before any
// window could bring one with it: the browser's runtime needs it.
TEST_F(Program, UiThreadIsASingleThreadedApartment) {
  Child r = start(kTestProgram);
  HWND w = hooked(r);
  ASSERT_NE(w, nullptr) << log();
  const long long type = send(w, "apartment");
  EXPECT_TRUE(type == APTTYPE_STA || type == APTTYPE_MAINSTA) << "apartment type " << type;
  EXPECT_FALSE(contains(log(), "CoInitializeEx")) << log();
  EXPECT_EQ(close(r, w), 0);
}

// The window's class carries the program's own icon, large and small.
TEST_F(Program, WindowClassCarriesTheProgramIcon) {
  Child r = start(kTestProgram);
  HWND w = hooked(r);
  ASSERT_NE(w, nullptr) << log();
  EXPECT_EQ(send(w, "classicon"), 1);
  EXPECT_EQ(close(r, w), 0);
}

// New windows: the home site over https in place, other sites and mail to
// the shell with exactly their address, other schemes to the browser, an
// address that does not parse nowhere; and only what the user asked for, one
// window outside per gesture.
TEST_F(Program, NewWindowsFollowThePolicy) {
  const std::string home(settings::homeHost);
  ASSERT_EQ(home, "zephlora.app") << "the cases are written for the default home host";
  Child r = start(kTestProgram);
  HWND w = hooked(r);
  ASSERT_NE(w, nullptr) << log();
  enum Goes { InPlace, ToShell, ToBrowser, Nowhere };
  struct Case {
    std::string uri;
    Goes goes;
    bool user = true;          // the user asked for it
    bool sameGesture = false;  // right after the case before
  } cases[] = {
      {"https://zephlora.app/watch/1", InPlace},
      {"HTTPS://ZEPHLORA.APP/x", InPlace},
      {"HTTPS://ZEPHLORA.APP:8443/x", ToShell},  // not the home site's origin: the main window stays
      {"http://zephlora.app/plain", ToShell},    // the main window stays on https
      {"http://127.0.0.1:9/elsewhere?q=1#t", ToShell},
      {"https://www.zephlora.app/sub", ToShell},  // a subdomain is another site
      {"https://zephlora.app.invalid/", ToShell},
      {"https://zephlora.app.invalid/second", Nowhere, true, true},  // one gesture, one window
      {"mailto:someone@example.invalid", ToShell},
      {"MAILTO:Someone@Example.invalid?subject=hi", ToShell},
      {"about:blank", ToBrowser},
      {"blob:https://zephlora.app/1", ToBrowser},
      {"/relative", ToBrowser},
      {"https://zeph lora.app/", Nowhere},
      {"https://zephlora.app/%zz", Nowhere},
      {"http://[::1/", Nowhere},
      // Not asked for by the user: nothing at all.
      {"https://example.invalid/popup", Nowhere, false},
      {"https://zephlora.app/popup", Nowhere, false},
      {"about:blank", Nowhere, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri + (c.user ? "" : " (not asked for)"));
    forgetCalls();
    if (!c.sameGesture) std::this_thread::sleep_for(app::kGestureWindow + 100ms);
    const long long navigations = send(w, "count navigate");
    const long long answer = send(w, "newwindowby " + std::string(c.user ? "1 " : "0 ") + c.uri);
    if (c.goes == ToBrowser) {
      EXPECT_NE(answer, 1) << "left to the browser";
    } else {
      EXPECT_EQ(answer, 1) << "marked handled";
    }
    const long long after = send(w, "count navigate");
    EXPECT_EQ(after, navigations + (c.goes == InPlace ? 1 : 0));
    if (c.goes == InPlace) {
      EXPECT_EQ(record(w, "navigate", after - 1), c.uri);
    }
    EXPECT_EQ(calls("ShellExecuteW"),
              c.goes == ToShell ? std::vector<std::string>{shellOpen(c.uri)} : std::vector<std::string>{});
  }
  const std::string text = log();
  EXPECT_TRUE(contains(text, " new window to https://zephlora.app.invalid dropped: one gesture opens one window\n"))
      << text;
  EXPECT_TRUE(contains(text, " new window to https://example.invalid dropped: the user did not ask for it\n")) << text;
  EXPECT_EQ(close(r, w), 0);
}

// The main window stays on the home site over https: the page's own
// navigations elsewhere are cancelled, and those the user asked for that lead
// to a site or a mail program go to the shell.
TEST_F(Program, TopLevelNavigationsStayOnTheHomeSite) {
  Child r = start(kTestProgram);
  HWND w = hooked(r);
  ASSERT_NE(w, nullptr) << log();
  struct Case {
    std::string uri;
    bool user;
    bool cancelled;
    bool toShell;
  } cases[] = {
      {"https://zephlora.app/watch/2", true, false, false},
      {"https://account.zephlora.app/login", false, false, false},
      {"https://example.invalid/article", true, true, true},
      {"https://ads.example.invalid/", false, true, false},
      {"http://zephlora.app/", true, true, true},
      {"mailto:someone@example.invalid", true, true, true},
      {"file:///C:/Windows/win.ini", true, true, false},
      {"ms-msdt:/id%20PCWDiagnostic", true, true, false},
      {"search-ms:query=x", true, true, false},
      {"https://zephlora.app/", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    forgetCalls();
    std::this_thread::sleep_for(app::kGestureWindow + 100ms);
    EXPECT_EQ(send(w, std::string("pagenavigate ") + (c.user ? "1 " : "0 ") + c.uri), c.cancelled ? 1 : 0);
    EXPECT_EQ(calls("ShellExecuteW"),
              c.toShell ? std::vector<std::string>{shellOpen(c.uri)} : std::vector<std::string>{});
  }
  const std::string text = log();
  EXPECT_TRUE(contains(text, " navigation to https://ads.example.invalid cancelled: the user did not ask for it\n"))
      << text;
  EXPECT_TRUE(contains(text, " navigation to file: cancelled\n")) << text;
  EXPECT_EQ(close(r, w), 0);
}

// Only the home site's documents have the page's powers: a web message from
// another origin is dropped (logged once per origin) and gets no reply; a
// reply whose document has gone is dropped (the main window cannot reach
// another site at all here; the host's suite covers a reply then); the
// clipboard is read only by the home site.
TEST_F(Program, PowersOnlyForTheHomeSite) {
  Child r = start(kTestProgram);
  HWND w = hooked(r);
  ASSERT_NE(w, nullptr) << log();
  for (int i = 0; i < 600 && send(w, "count document") < 1; ++i) Sleep(50);
  const std::string call = R"({"id":41,"method":"zpDL","params":["list",""]})";
  // A reply comes for the home site, from a subdomain too.
  EXPECT_EQ(callPage(w, call).rfind("window._rpc[41].resolve(", 0), 0u);
  const long long before = send(w, "count exec");
  ASSERT_EQ(send(w, "postfrom https://www.zephlora.app/x " + call), 1);
  for (int i = 0; i < 200 && send(w, "count exec") == before; ++i) Sleep(50);
  EXPECT_EQ(send(w, "count exec"), before + 1);

  struct Case {
    const char* name;
    std::string command;
  } dropped[] = {
      {"from another site", "postfrom https://evil.example.invalid/a " + call},
      {"from it again", "postfrom https://evil.example.invalid/b " + call},
      {"from the home host over http", "postfrom http://zephlora.app/ " + call},
      {"answered after a new page of the home site", "callandleave https://zephlora.app/next " + call},
  };
  for (const Case& c : dropped) {
    SCOPED_TRACE(c.name);
    if (c.command.rfind("callandleave", 0) == 0) {
      ASSERT_EQ(send(w, "pagenavigate 1 https://zephlora.app/"), 0);
    }
    const long long n = send(w, "count exec");
    ASSERT_EQ(send(w, c.command), 1);
    Sleep(1000);  // time for a reply that should not come
    EXPECT_EQ(send(w, "count exec"), n);
  }
  const std::string text = log();
  const std::string line = " web messages from https://evil.example.invalid dropped: not the home site\n";
  EXPECT_EQ(text.find(line), text.rfind(line)) << "once per origin: " << text;
  EXPECT_TRUE(contains(text, line)) << text;
  EXPECT_TRUE(contains(text, " web messages from http://zephlora.app dropped: not the home site\n")) << text;

  ASSERT_EQ(send(w, "pagenavigate 1 https://zephlora.app/"), 0);
  EXPECT_EQ(send(w, "permission 6 https://zephlora.app/"), 1);          // clipboard read: allowed
  EXPECT_EQ(send(w, "permission 6 https://evil.example.invalid/"), 0);  // the browser's default
  EXPECT_EQ(send(w, "permission 2 https://zephlora.app/"), 0);          // camera: the default
  EXPECT_EQ(close(r, w), 0);
}

// The page starts the streaming engine through the exe: it gets the engine's
// loopback address, which serves its routes under their token; a second
// start answers the same address, stop closes the server and removes the
// cache, and closing the program stops a running engine.
TEST_F(Program, StreamingStartsThroughThePage) {
  Child r = start(kTestProgram);
  HWND w = hooked(r);
  ASSERT_NE(w, nullptr) << log();

  const std::regex started(R"re(^window\._rpc\[(\d+)\]\.resolve\("(http://127\.0\.0\.1:(\d+)/([0-9a-f]{16,}))"\))re");
  std::smatch m;
  const std::string first = callPage(w, R"({"id":21,"method":"zpP2P","params":["start"]})");
  ASSERT_TRUE(std::regex_search(first, m, started)) << first << log();
  EXPECT_EQ(m[1].str(), "21");
  const std::string base = m[2], token = m[4];
  const auto port = static_cast<uint16_t>(std::stoul(m[3]));
  EXPECT_TRUE(contains(log(), " p2p: engine on 127.0.0.1:" + std::to_string(port) + "\n")) << log();
  EXPECT_TRUE(fs::is_directory(data("p2p")));

  const std::string ih(40, 'a');
  struct Case {
    std::string target;
    int status;
    std::string body;  // a part of it
  } cases[] = {
      {"/" + token + "/status?ih=" + ih, 200, "\"known\":false"},
      {"/" + token + "/status?ih=nothex", 400, ""},
      {"/" + std::string(token.size(), '0') + "/status?ih=" + ih, 404, ""},  // not its token
      {"/status?ih=" + ih, 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto a = httpGet(port, c.target, "https://zephlora.app");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, c.status) << a->head;
    EXPECT_TRUE(contains(a->body, c.body)) << a->body;
    if (c.status == 200) {
      EXPECT_TRUE(contains(a->head, "Access-Control-Allow-Origin: https://zephlora.app")) << a->head;
    }
  }

  const std::string again = callPage(w, R"({"id":22,"method":"zpP2P","params":["start"]})");
  EXPECT_EQ(again.rfind("window._rpc[22].resolve(\"" + base + "\")", 0), 0u) << again;
  EXPECT_EQ(callPage(w, R"({"id":23,"method":"zpP2P","params":["stop"]})").rfind("window._rpc[23].resolve(\"\")", 0),
            0u);
  EXPECT_FALSE(httpGet(port, "/" + token + "/status?ih=" + ih).has_value()) << "the server is closed";
  EXPECT_FALSE(fs::exists(data("p2p")));

  // Started again and left running: the close stops it.
  const std::string third = callPage(w, R"({"id":24,"method":"zpP2P","params":["start"]})");
  ASSERT_TRUE(std::regex_search(third, m, started)) << third;
  EXPECT_NE(m[4].str(), token) << "a new engine, a new token";
  const auto port2 = static_cast<uint16_t>(std::stoul(m[3]));
  EXPECT_EQ(httpGet(port2, "/" + m[4].str() + "/status?ih=" + ih).value_or(HttpAnswer{}).status, 200);
  EXPECT_EQ(close(r, w), 0);
  const std::string text = log();
  const size_t stopped = text.rfind(" p2p: engine stopped, cache removed\n");
  ASSERT_NE(stopped, std::string::npos) << text;
  EXPECT_LT(stopped, text.rfind(" closed normally\n"));
  EXPECT_FALSE(fs::exists(data("p2p")));
}

// The dark title bar is asked for on the program's own window before it is
// first shown: attribute 20 with a 32-bit 1, and 19 only when 20 is refused.
TEST_F(Program, DarkTitleBarOnTheWindow) {
  struct Case {
    std::string answers;  // ZP_TEST_DWM
    std::vector<uint32_t> attributes;
  } cases[] = {
      {"20=0", {20}},
      {"20=80070057", {20, 19}},              // refused: 19 goes to the system
      {"20=80070057,19=80070057", {20, 19}},  // both refused: the default title bar stays
      {"missing", {}},                        // a system without the call
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers);
    forgetCalls();
    Child r = start(kTestProgram, {{"ZP_TEST_DWM", c.answers}});
    HWND w = r.window();
    ASSERT_NE(w, nullptr) << log();
    const std::vector<AttributeCall> made = attributeCalls();
    ASSERT_EQ(made.size(), c.attributes.size());
    for (size_t i = 0; i < made.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(made[i].window, reinterpret_cast<uintptr_t>(w));
      EXPECT_EQ(made[i].attribute, c.attributes[i]);
      EXPECT_EQ(made[i].value, "1");
      EXPECT_EQ(made[i].size, "4");
      EXPECT_EQ(made[i].visible, "0") << "asked for before the window shows";
    }
    EXPECT_EQ(close(r, w), 0);
  }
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
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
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

  // The question comes after the browser's event has returned: the event
  // itself answers at once.
  EXPECT_GE(send(w, "failed 0"), 1);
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
  EXPECT_GE(send(w, "failed 0"), 1);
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

// The crash dumps in the data folder, oldest first by name.
std::vector<std::string> dumpsIn(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::is_directory(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(pathString(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

// The dump a log line names: there, a minidump, in the crash folder.
void expectDumpNamedIn(const std::string& text, const fs::path& folder) {
  const std::regex line(R"(crash dump saved to (.*\\crashes\\zephlora-\d{8}-\d{6}-\d+\.dmp)\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, line)) << text;
  const fs::path dump = toPath(m[1].str());
  EXPECT_EQ(dump.parent_path(), folder);
  ASSERT_TRUE(fs::exists(dump)) << m[1].str();
  EXPECT_EQ(test::readFile(dump).substr(0, 4), "MDMP");
}

// A crash shows its box (or ends) once its dump is written; Wine's dbghelp
// reads the test build's debug information for it, which takes it tens of
// seconds on a busy machine.
constexpr auto kCrashWait = 240s;

// A C++ fault on the UI thread: the panic entry with the stack, the box naming
// the log, a dump, exit code 2.
TEST_F(Program, CrashGuard) {
  Child r = start(kTestProgram, {{"ZP_TEST_PANIC", "1"}});
  auto box = test::ui::waitForMessageBox(r.pid, "Zephlora", kCrashWait);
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
  expectDumpNamedIn(text, data("crashes"));
}

// Structured exceptions on the UI thread, at start-up and later from the
// loop, end in the crash guard as a C++ fault does: the panic entry with the
// fault and the stack at it, a dump, the error box, exit code 2. The crash
// folder keeps the newest five dumps.
TEST_F(Program, StructuredFaultsEndInTheCrashGuard) {
  struct Case {
    const char* name;
    std::string startFault;  // ZP_TEST_FAULT, or empty
    std::string command;     // a command once the loop runs, or empty
    std::string fault;       // how the fault begins
    std::string frame;       // a function the stack must name
  } cases[] = {
      {"access violation at start-up", "access", "", "exception 0xC0000005 (access violation writing 0x0) at ",
       "zpTestFault"},
      {"illegal instruction at start-up", "illegal", "", "exception 0xC000001D (illegal instruction) at ",
       "zpTestFault"},
      {"stack overflow at start-up", "stack", "", "exception 0xC00000FD (stack overflow) at ", "zpTestOverflow"},
      {"access violation from the loop", "", "fault access", "exception 0xC0000005 (access violation writing 0x0) at ",
       "zpTestFault"},
  };
  // Older dumps: after each crash only the newest five are left.
  fs::create_directories(data("crashes"));
  for (int i = 0; i < 6; ++i) {
    const fs::path old = data("crashes/zephlora-2020010" + std::to_string(i + 1) + "-000000-1.dmp");
    test::writeFile(old, "MDMP old");
    fs::last_write_time(old, fs::last_write_time(old) - std::chrono::hours(24 * (10 - i)));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(data("zephlora.log"));
    const std::vector<std::string> before = dumpsIn(data("crashes"));
    std::map<std::string, std::string> env;
    if (!c.startFault.empty()) env["ZP_TEST_FAULT"] = c.startFault;
    Child r = start(kTestProgram, env);
    if (!c.command.empty()) {
      HWND w = hooked(r);
      ASSERT_NE(w, nullptr) << log();
      EXPECT_EQ(send(w, c.command), 1);
    }
    auto box = test::ui::waitForMessageBox(r.pid, "Zephlora", kCrashWait);
    ASSERT_TRUE(box.has_value()) << log();
    const std::string text = log();
    const size_t at = text.find(" panic: " + c.fault);
    ASSERT_NE(at, std::string::npos) << text;
    const std::string fault = text.substr(at + 8, text.find('\n', at) - at - 8);
    EXPECT_TRUE(contains(fault, "zephlora_testhooks.exe+0x")) << fault;
    EXPECT_EQ(box->text, app::panicText(fault, dataDir()));
    EXPECT_EQ(box->icon, test::ui::Icon::Error);
    EXPECT_EQ(box->buttonIds(), std::vector<int>{IDOK});
    EXPECT_TRUE(contains(text.substr(at), c.frame)) << text;
    expectDumpNamedIn(text, data("crashes"));
    ASSERT_TRUE(test::ui::press(*box, IDOK));
    EXPECT_EQ(r.wait(), 2);
    EXPECT_FALSE(contains(log(), "closed normally"));

    const std::vector<std::string> after = dumpsIn(data("crashes"));
    ASSERT_EQ(after.size(), 5u);
    // The oldest went; the new one stays.
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 4),
              std::vector<std::string>(before.end() - 4, before.end()));
  }
}

// A fault on another thread is not the guard's: the process ends with the
// fault, and the fatal report in the log names its dump.
TEST_F(Program, FaultOnAnotherThreadLeavesItsDump) {
  Child r = start(kTestProgram);
  HWND w = hooked(r);
  ASSERT_NE(w, nullptr) << log();
  EXPECT_EQ(send(w, "fault thread"), 1);
  EXPECT_EQ(static_cast<uint32_t>(r.wait(kCrashWait)), 0xC0000005u);
  const std::string text = log();
  EXPECT_TRUE(contains(text, "fatal: exception 0xC0000005 at 0x")) << text;
  EXPECT_TRUE(contains(text, "zpTestFault")) << text;
  expectDumpNamedIn(text, data("crashes"));
}

// The browser as the program leaves it: the black background and the
// settings of the shell's policy; the rest at the browser's defaults.
TEST_F(Program, BrowserSettingsAsApplied) {
  Child r = start(kTestProgram);
  HWND w = hooked(r);
  ASSERT_NE(w, nullptr) << log();
  EXPECT_EQ(send(w, "counter background"), 0x000000FF) << "opaque black: alpha 255, red, green and blue 0";
  struct Setting {
    const char* name;
    int putSlot;
    int value;
  } settings[] = {
      {"IsStatusBarEnabled", 10, 0}, {"IsZoomControlEnabled", 18, 1},          {"AreDefaultContextMenusEnabled", 14, 1},
      {"AreDevToolsEnabled", 12, 0}, {"AreDefaultScriptDialogsEnabled", 8, 1}, {"IsWebMessageEnabled", 6, 1},
      {"IsScriptEnabled", 4, 1},
  };
  for (const Setting& st : settings)
    EXPECT_EQ(send(w, "settingvalue " + std::to_string(st.putSlot)), st.value) << st.name;
  EXPECT_EQ(close(r, w), 0);
}

// A runtime version query that fails (rather than finding no runtime) is
// logged and the start goes on: the browser's start decides.
TEST_F(Program, FailingVersionQueryLetsTheStartGoOn) {
  Child r = start(kTestProgram, {{"ZP_TEST_FAIL_VERSION", "80004005"}});
  HWND w = hooked(r);
  ASSERT_NE(w, nullptr) << log();
  EXPECT_TRUE(contains(log(),
                       " Zephlora for Windows 1.3.0, WebView2 runtime \"\" (err "
                       "GetAvailableCoreWebView2BrowserVersionString returned HRESULT 0x80004005), data " +
                           dataDir() + "\n"))
      << log();
  EXPECT_EQ(close(r, w), 0);
  EXPECT_TRUE(contains(log(), " closed normally\n"));
}

// The program's windows are grouped under the taskbar identity
// "Zephlora.App", set once at start-up.
TEST_F(Program, TaskbarIdentity) {
  Child r = start(kTestProgram);
  HWND w = hooked(r);
  ASSERT_NE(w, nullptr) << log();
  EXPECT_EQ(calls("SetCurrentProcessExplicitAppUserModelID"),
            std::vector<std::string>{"SetCurrentProcessExplicitAppUserModelID id=Zephlora.App"});
  EXPECT_EQ(close(r, w), 0);
}

}  // namespace
}  // namespace zp
