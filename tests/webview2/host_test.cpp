// The host window and its loop on a real (Wine) window system: creation and
// placement, the window procedure, Run and Dispatch, SetSize.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "support/testutil.h"
#include "webview2/w32/w32.h"

namespace zp::test {
namespace {

using webview2::WebView;

// The apartment the program's UI thread enters at start-up.
class ApartmentEnv : public ::testing::Environment {
  void SetUp() override { w32::EnterApartment(); }
};
const auto* const kApartment = ::testing::AddGlobalTestEnvironment(new ApartmentEnv);

using WindowTest = HostTest;

SIZE outerSize(HWND h) {
  RECT r;
  GetWindowRect(h, &r);
  return {r.right - r.left, r.bottom - r.top};
}

SIZE clientSize(HWND h) {
  RECT r;
  GetClientRect(h, &r);
  return {r.right, r.bottom};
}

TEST_F(WindowTest, SizeDefaultsAndCentringOnThePrimaryScreen) {
  const int cx = GetSystemMetrics(SM_CXSCREEN), cy = GetSystemMetrics(SM_CYSCREEN);
  struct Case {
    unsigned w, h;
    bool center;
  } cases[] = {{0, 0, true}, {0, 0, false}, {800, 500, true}, {static_cast<unsigned>(cx) + 201, 300, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << (c.center ? " centred" : ""));
    auto o = options();
    o.Width = c.w;
    o.Height = c.h;
    o.CenterOnScreen = c.center;
    auto w = WebView::NewWithOptions(o);
    ASSERT_TRUE(w);
    RECT r;
    GetWindowRect(w->Window(), &r);
    const int wantW = c.w ? static_cast<int>(c.w) : 640, wantH = c.h ? static_cast<int>(c.h) : 480;
    if (wantW <= cx) {
      EXPECT_EQ(r.right - r.left, wantW);
      EXPECT_EQ(r.bottom - r.top, wantH);
    }
    if (c.center) {
      // floor((screen - size) / 2), negative for a window wider than the screen.
      const int free = cx - wantW;
      const int x = free >= 0 ? free / 2 : -((1 - free) / 2);
      EXPECT_EQ(r.left, x);
      EXPECT_EQ(r.top, (cy - wantH) / 2);
      if (wantW > cx) {
        EXPECT_EQ(r.left, -101);
      }
    }
    wchar_t cls[32] = {};
    GetClassNameW(w->Window(), cls, 32);
    EXPECT_STREQ(cls, L"webview");
    EXPECT_EQ(reinterpret_cast<HGDIOBJ>(GetClassLongPtrW(w->Window(), GCLP_HBRBACKGROUND)),
              GetStockObject(BLACK_BRUSH));
    // IconResource 0: the system's application icon, large and small.
    const HICON appIcon = LoadIconW(nullptr, IDI_APPLICATION);
    EXPECT_EQ(reinterpret_cast<HICON>(GetClassLongPtrW(w->Window(), GCLP_HICON)), appIcon);
    EXPECT_EQ(reinterpret_cast<HICON>(GetClassLongPtrW(w->Window(), GCLP_HICONSM)), appIcon);
    EXPECT_EQ(GetWindowLongPtrW(w->Window(), GWL_STYLE) & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW);
    EXPECT_TRUE(IsWindowVisible(w->Window()));
  }
}

TEST_F(WindowTest, OnWindowCreatedRunsBeforeShowAndBeforeTheBrowser) {
  auto o = options();
  bool called = false;
  o.OnWindowCreated = [&](HWND h) {
    called = true;
    EXPECT_TRUE(IsWindow(h));
    EXPECT_FALSE(IsWindowVisible(h));
    EXPECT_EQ(standin().StandinControl_Counter("environments"), 0);
  };
  auto w = WebView::NewWithOptions(o);
  ASSERT_TRUE(w);
  EXPECT_TRUE(called);
  // The browser fills the client area once it is ready.
  RECT bounds{}, client{};
  ASSERT_TRUE(standin().StandinControl_Bounds(&bounds));
  GetClientRect(w->Window(), &client);
  EXPECT_TRUE(EqualRect(&bounds, &client));
}

TEST_F(WindowTest, DispatchFromAnotherThreadRunsInOrderOnTheUiThread) {
  auto w = WebView::NewWithOptions(options());
  ASSERT_TRUE(w);
  Watchdog dog(w->Window());
  const DWORD ui = GetCurrentThreadId();
  std::vector<int> ran;
  bool offThread = false;
  bool beforeRun = false;
  bool running = false;
  // Queued before Run: waits for Run to take its wake-up.
  w->Dispatch([&] {
    beforeRun = running;
    ran.push_back(0);
  });
  EXPECT_TRUE(ran.empty());
  std::thread bg([&] {
    for (int i = 1; i <= 200; ++i)
      w->Dispatch([&, i] {
        offThread |= GetCurrentThreadId() != ui;
        ran.push_back(i);
      });
    // A task that queues another: the inner one runs in a later batch, last.
    w->Dispatch([&] {
      w->Dispatch([&] {
        ran.push_back(1000);
        PostMessageW(w->Window(), WM_CLOSE, 0, 0);
      });
      ran.push_back(999);
    });
  });
  running = true;
  w->Run();
  bg.join();
  EXPECT_FALSE(dog.fired());
  EXPECT_TRUE(beforeRun);
  EXPECT_FALSE(offThread);
  ASSERT_EQ(ran.size(), 203u);
  for (int i = 0; i <= 200; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], i);
  EXPECT_EQ(ran[201], 999);
  EXPECT_EQ(ran[202], 1000);
}

// A modal loop of the UI thread (here a message box) takes the thread's
// messages instead of Run: a task queued from another thread meanwhile runs
// there, while the box is still open, and its reply reaches the page.
TEST_F(WindowTest, DispatchRunsWhileAMessageBoxIsOpen) {
  auto w = WebView::NewWithOptions(options());
  ASSERT_TRUE(w);
  Watchdog dog(w->Window(), std::chrono::seconds(90));
  const wchar_t* const caption = L"Zephlora modal loop test";
  std::atomic<bool> ran{false}, boxWasOpen{false};
  std::thread bg([&] {
    HWND box = nullptr;
    for (int i = 0; i < 1200 && !box; ++i, Sleep(50)) box = FindWindowW(L"#32770", caption);
    if (!box) return;
    w->Dispatch([&, box] {
      boxWasOpen = IsWindow(box) != FALSE;
      ran = true;
      w->Eval("window._rpc[1].resolve(true); window._rpc[1] = undefined");
      PostMessageW(box, WM_COMMAND, IDOK, 0);
    });
    // A box the task never reached is closed here, so the case ends.
    for (int i = 0; i < 300 && IsWindow(box); ++i) Sleep(50);
    if (IsWindow(box)) PostMessageW(box, WM_COMMAND, IDOK, 0);
  });
  w->Dispatch([&] {
    MessageBoxW(w->Window(), L"A task is queued while this box is open.", caption, MB_OK);
    PostMessageW(w->Window(), WM_CLOSE, 0, 0);
  });
  w->Run();
  bg.join();
  EXPECT_FALSE(dog.fired());
  EXPECT_TRUE(ran);
  EXPECT_TRUE(boxWasOpen) << "the task waited until the box was closed";
  EXPECT_EQ(standin().records("exec"),
            std::vector<std::wstring>{L"window._rpc[1].resolve(true); window._rpc[1] = undefined"});
}

// The same while the window is being moved from the keyboard (the system's
// move loop): a task queued from another thread runs inside the loop.
TEST_F(WindowTest, DispatchRunsWhileTheWindowIsBeingMoved) {
  auto w = WebView::NewWithOptions(options());
  ASSERT_TRUE(w);
  const HWND h = w->Window();
  Watchdog dog(h, std::chrono::seconds(90));
  static std::atomic<bool> moving{false};
  moving = false;
  static WNDPROC hostProc = nullptr;
  hostProc = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(
      h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(+[](HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
        if (msg == WM_ENTERSIZEMOVE) moving = true;
        if (msg == WM_EXITSIZEMOVE) moving = false;
        return CallWindowProcW(hostProc, hwnd, msg, wp, lp);
      })));
  std::atomic<bool> ran{false}, ranWhileMoving{false};
  std::thread bg([&] {
    for (int i = 0; i < 1200 && !moving; ++i) Sleep(50);
    if (!moving) return;
    w->Dispatch([&] {
      ranWhileMoving = moving.load();
      ran = true;
      PostMessageW(h, WM_KEYDOWN, VK_RETURN, 0);  // ends the move
    });
    // A loop the task never reached is ended here, so the case ends.
    for (int i = 0; i < 300 && moving; ++i) Sleep(50);
    if (moving) PostMessageW(h, WM_KEYDOWN, VK_RETURN, 0);
  });
  w->Dispatch([&] {
    SendMessageW(h, WM_SYSCOMMAND, SC_MOVE, 0);  // returns when the move ends
    PostMessageW(h, WM_CLOSE, 0, 0);
  });
  w->Run();
  bg.join();
  EXPECT_FALSE(dog.fired());
  EXPECT_TRUE(ran);
  EXPECT_TRUE(ranWhileMoving) << "the task waited until the move had ended";
}

TEST_F(WindowTest, SystemCloseRunsTheHookOnceBeforeDestroyAndEndsRun) {
  auto w = WebView::NewWithOptions(options());
  ASSERT_TRUE(w);
  const HWND h = w->Window();
  Watchdog dog(h);
  int calls = 0;
  bool aliveAtHook = false;
  webview2::BeforeCloseHook = [&](HWND got) {
    ++calls;
    aliveAtHook = got == h && IsWindow(got);
  };
  w->Dispatch([h] { PostMessageW(h, WM_SYSCOMMAND, SC_CLOSE, 0); });
  w->Run();
  EXPECT_FALSE(dog.fired());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(aliveAtHook);
  EXPECT_FALSE(IsWindow(h));
}

// The loop lets the root window's dialog manager see keyboard input first: a
// Tab for a child that does not want it moves between controls instead of
// becoming a character; other keys are translated as usual.
TEST_F(WindowTest, RunHandsKeysToTheDialogManagerOfTheRootWindow) {
  auto w = WebView::NewWithOptions(options());
  ASSERT_TRUE(w);
  static std::wstring chars;
  chars.clear();
  WNDCLASSW wc{};
  wc.lpfnWndProc = [](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
    if (msg == WM_CHAR) chars += static_cast<wchar_t>(wp);
    return DefWindowProcW(h, msg, wp, lp);
  };
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"ZephloraKeyProbe";
  RegisterClassW(&wc);
  HWND child = CreateWindowExW(0, wc.lpszClassName, L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0, 0, 50, 50, w->Window(),
                               nullptr, wc.hInstance, nullptr);
  ASSERT_TRUE(child);
  Watchdog dog(w->Window());
  w->Dispatch([&] {
    PostMessageW(child, WM_KEYDOWN, VK_TAB, 0x000F0001);
    PostMessageW(child, WM_KEYDOWN, 'A', 0x001E0001);
    w->Dispatch([&] { PostMessageW(w->Window(), WM_CLOSE, 0, 0); });
  });
  w->Run();
  EXPECT_FALSE(dog.fired());
  EXPECT_EQ(chars, L"a");
}

TEST_F(WindowTest, MinimumHintChangesNothingNowAndBoundsDragging) {
  auto w = WebView::NewWithOptions(options());
  ASSERT_TRUE(w);
  const HWND h = w->Window();
  RECT before, after;
  GetWindowRect(h, &before);
  w->SetSize(500, 400, webview2::HintMinimum);
  GetWindowRect(h, &after);
  EXPECT_TRUE(EqualRect(&before, &after));

  MINMAXINFO mmi{};
  mmi.ptMaxTrackSize = {5000, 5000};
  SendMessageW(h, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
  EXPECT_EQ(mmi.ptMinTrackSize.x, 500);
  EXPECT_EQ(mmi.ptMinTrackSize.y, 400);
  EXPECT_EQ(mmi.ptMaxTrackSize.x, 5000);  // no maximum in force

  // What a drag of the border asks for is held at the minimum.
  SetWindowPos(h, nullptr, 0, 0, 200, 150, SWP_NOMOVE | SWP_NOZORDER);
  const SIZE s = outerSize(h);
  EXPECT_EQ(s.cx, 500);
  EXPECT_EQ(s.cy, 400);
  EXPECT_EQ(GetWindowLongPtrW(h, GWL_STYLE) & (WS_THICKFRAME | WS_MAXIMIZEBOX), WS_THICKFRAME | WS_MAXIMIZEBOX);
}

TEST_F(WindowTest, MaximumHintIsAppliedThroughGetMinMaxInfo) {
  auto w = WebView::NewWithOptions(options());
  ASSERT_TRUE(w);
  w->SetSize(900, 700, webview2::HintMaximum);
  MINMAXINFO mmi{};
  SendMessageW(w->Window(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
  EXPECT_EQ(mmi.ptMaxSize.x, 900);
  EXPECT_EQ(mmi.ptMaxTrackSize.y, 700);
  // A non-positive value is not in force.
  w->SetSize(0, 700, webview2::HintMaximum);
  mmi = {};
  SendMessageW(w->Window(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
  EXPECT_EQ(mmi.ptMaxSize.x, 0);
}

TEST_F(WindowTest, FixedAndResizableHintsSetTheClientAreaExactly) {
  auto w = WebView::NewWithOptions(options());
  ASSERT_TRUE(w);
  const HWND h = w->Window();
  struct Case {
    webview2::Hint hint;
    int width, height;
    bool sizable;
  } cases[] = {{webview2::HintFixedSize, 420, 310, false},
               {webview2::HintResizable, 530, 370, true},
               {webview2::HintFixedSize, 701, 333, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "hint " << c.hint << " " << c.width << "x" << c.height);
    RECT before;
    GetWindowRect(h, &before);
    w->SetSize(c.width, c.height, c.hint);
    const SIZE client = clientSize(h);
    EXPECT_EQ(client.cx, c.width);
    EXPECT_EQ(client.cy, c.height);
    RECT after;
    GetWindowRect(h, &after);
    EXPECT_EQ(after.left, before.left);
    EXPECT_EQ(after.top, before.top);
    EXPECT_EQ((GetWindowLongPtrW(h, GWL_STYLE) & (WS_THICKFRAME | WS_MAXIMIZEBOX)) != 0, c.sizable);
    RECT bounds{};
    standin().StandinControl_Bounds(&bounds);
    EXPECT_EQ(bounds.right, c.width);
    EXPECT_EQ(bounds.bottom, c.height);
  }
}

TEST_F(WindowTest, WindowMessagesReachTheBrowser) {
  auto w = WebView::NewWithOptions(options());
  ASSERT_TRUE(w);
  const HWND h = w->Window();
  // Showing activated the window before the browser existed; the focus asked
  // for then was applied once the controller came.
  EXPECT_GE(standin().StandinControl_Counter("focus"), 1);
  const long long notified = standin().StandinControl_Counter("notify");
  SetWindowPos(h, nullptr, 30, 40, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  EXPECT_GT(standin().StandinControl_Counter("notify"), notified);
  RECT dragged{30, 40, 670, 520};
  const long long beforeMoving = standin().StandinControl_Counter("notify");
  EXPECT_EQ(SendMessageW(h, WM_MOVING, WMSZ_LEFT, reinterpret_cast<LPARAM>(&dragged)), 0);
  EXPECT_EQ(standin().StandinControl_Counter("notify"), beforeMoving + 1);

  MoveWindow(h, 30, 40, 700, 520, TRUE);
  RECT bounds{}, client{};
  standin().StandinControl_Bounds(&bounds);
  GetClientRect(h, &client);
  EXPECT_TRUE(EqualRect(&bounds, &client));

  const long long focused = standin().StandinControl_Counter("focus");
  SendMessageW(h, WM_ACTIVATE, WA_CLICKACTIVE, 0);
  EXPECT_EQ(standin().StandinControl_Counter("focus"), focused + 1);
  EXPECT_EQ(standin().StandinControl_Counter("focusReason"), 0);  // programmatic
  SendMessageW(h, WM_ACTIVATE, WA_INACTIVE, 0);
  EXPECT_EQ(standin().StandinControl_Counter("focus"), focused + 1);

  // A click on the frame takes the keyboard focus back from the browser.
  ASSERT_TRUE(standin().StandinControl_View());
  SetFocus(standin().StandinControl_View());
  ASSERT_EQ(GetFocus(), standin().StandinControl_View());
  SendMessageW(h, WM_NCLBUTTONDOWN, HTNOWHERE, 0);
  EXPECT_EQ(GetFocus(), h);
}

TEST_F(WindowTest, NoFocusOnActivateWithoutTheOption) {
  auto o = options();
  o.FocusOnActivate = false;
  auto w = WebView::NewWithOptions(o);
  ASSERT_TRUE(w);
  const long long focused = standin().StandinControl_Counter("focus");
  EXPECT_EQ(focused, 0);
  SendMessageW(w->Window(), WM_ACTIVATE, WA_ACTIVE, 0);
  EXPECT_EQ(standin().StandinControl_Counter("focus"), focused);
}

TEST_F(WindowTest, AWindowOfTheClassWithoutAHostGetsDefaultProcessing) {
  // The class exists once a host has been made.
  ASSERT_TRUE(WebView::NewWithOptions(options()));
  drainThreadQueue();
  int hookCalls = 0;
  webview2::BeforeCloseHook = [&](HWND) { ++hookCalls; };
  HWND h = CreateWindowExW(0, L"webview", L"bare", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
  ASSERT_TRUE(h);
  SendMessageW(h, WM_CLOSE, 0, 0);  // the default procedure destroys it
  EXPECT_FALSE(IsWindow(h));
  EXPECT_EQ(hookCalls, 0);
  EXPECT_FALSE(drainThreadQueue()) << "WM_QUIT posted for a window without a host";
}

TEST_F(WindowTest, SettingsFollowEnableDevTools) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    standin().StandinControl_Reset();
    auto o = options();
    o.EnableDevTools = on;
    auto w = WebView::NewWithOptions(o);
    ASSERT_TRUE(w);
    EXPECT_EQ(standin().StandinControl_Setting(14), on ? 1 : 0);  // AreDefaultContextMenusEnabled
    EXPECT_EQ(standin().StandinControl_Setting(12), on ? 1 : 0);  // AreDevToolsEnabled
    EXPECT_EQ(standin().StandinControl_Setting(10), -1);          // nothing else touched
  }
}

// Settings that cannot be had or set are logged, one line each, and the host
// is made all the same; a failing setting does not keep the next from being tried.
TEST_F(WindowTest, SettingsFailuresAreLoggedAndTheHostStands) {
  struct Case {
    const char* name;
    HRESULT get, put;
    std::vector<std::string> lines;  // the start of each log line
    long long puts;
  } cases[] = {
      {"get_Settings fails", E_ACCESSDENIED, S_OK, {"get_Settings: "}, 0},
      {"both puts fail", S_OK, E_INVALIDARG, {"put_AreDefaultContextMenusEnabled: ", "put_AreDevToolsEnabled: "}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin().StandinControl_Reset();
    standin().StandinControl_FailSettings(c.get, c.put);
    CaptureLog log;
    auto w = WebView::NewWithOptions(options());
    ASSERT_TRUE(w);
    EXPECT_TRUE(IsWindowVisible(w->Window()));
    const auto m = log.messages();
    ASSERT_EQ(m.size(), c.lines.size());
    char status[32];
    std::snprintf(status, sizeof status, "(HRESULT 0x%08X)", static_cast<unsigned>(FAILED(c.get) ? c.get : c.put));
    for (size_t i = 0; i < m.size(); ++i) {
      EXPECT_EQ(m[i].rfind(c.lines[i], 0), 0u) << m[i];
      EXPECT_NE(m[i].find(status), std::string::npos) << m[i];
    }
    EXPECT_EQ(standin().StandinControl_Counter("settingPuts"), c.puts);
    standin().StandinControl_FailSettings(S_OK, S_OK);
  }
}

TEST_F(WindowTest, ApartmentFailureIsLoggedAndStartUpGoesOn) {
  CaptureLog log;
  HRESULT got = S_OK;
  std::thread t([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    got = w32::EnterApartment();
    CoUninitialize();
  });
  t.join();
  EXPECT_EQ(got, RPC_E_CHANGED_MODE);
  const auto m = log.messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0], "Warning: CoInitializeEx call failed: E=80010106");
}

}  // namespace
}  // namespace zp::test
