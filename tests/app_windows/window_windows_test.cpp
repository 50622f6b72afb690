/*
 * Drives Geometry through Win32Window on real windows and compares the frame, style and placement
 * that Windows reports before and after. One test goes into full-screen, saves there and comes
 * back; the others save a placement or write one by hand, then let windowCreated apply it to a
 * window not yet shown. Messages are pumped after a change, so that the window has handled it
 * before it is measured.
 */
#include <gtest/gtest.h>

#include "app/geometry.h"
#include "app/windows/shell_windows.h"
#include "support/testutil.h"

// Found by argument lookup on RECT, which lives in the global namespace.
inline bool operator==(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
// Lets a failed comparison print the edges, for example (120,80)-(920,680) for the default window.
inline std::ostream& operator<<(std::ostream& o, const RECT& r) {
  return o << "(" << r.left << "," << r.top << ")-(" << r.right << "," << r.bottom << ")";
}

namespace zp::app::win {
namespace {

namespace fs = std::filesystem;

class PlainWindow {
 public:
  PlainWindow(int x = 120, int y = 80, int w = 800, int h = 600) {
    static const ATOM cls = [] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = DefWindowProcW;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"zp-plain";
      return RegisterClassW(&wc);
    }();
    (void)cls;
    hwnd = CreateWindowExW(0, L"zp-plain", L"plain", WS_OVERLAPPEDWINDOW, x, y, w, h, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
  }
  ~PlainWindow() { DestroyWindow(hwnd); }
  void show(int cmd) {
    ShowWindow(hwnd, cmd);
    pump();
  }
  static void pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  }
  RECT rect() const {
    RECT r{};
    GetWindowRect(hwnd, &r);
    return r;
  }
  RECT normalRect() const {
    WINDOWPLACEMENT wp{};
    // GetWindowPlacement needs the length filled in. The rectangle it gives is the restored one
    // even while the window is maximized or minimized, which rect() cannot tell.
    wp.length = sizeof wp;
    GetWindowPlacement(hwnd, &wp);
    return wp.rcNormalPosition;
  }
  HWND hwnd;
};

TEST(Win32Fullscreen, CoversTheMonitorAndRestoresTheFrame) {
  test::TempDir dir;
  PlainWindow w;
  w.show(SW_SHOWNORMAL);
  const RECT before = w.rect();
  const LONG_PTR style = GetWindowLongPtrW(w.hwnd, GWL_STYLE);
  Geometry g(dir.str(), false);
  Win32Window ops(w.hwnd);

  g.setFullscreen(ops, true);
  PlainWindow::pump();
  EXPECT_TRUE(g.isFullscreen());
  // 0xCF0000 is WS_OVERLAPPEDWINDOW, the caption, border and button bits that full-screen must
  // take off.
  EXPECT_EQ(GetWindowLongPtrW(w.hwnd, GWL_STYLE) & 0xCF0000, 0);
  EXPECT_EQ(GetWindowLongPtrW(w.hwnd, GWL_STYLE) & WS_VISIBLE, WS_VISIBLE);
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(w.hwnd, MONITOR_DEFAULTTONEAREST), &mi));
  EXPECT_EQ(w.rect(), mi.rcMonitor) << "the whole monitor, taskbar included";

  // Closing in full-screen saves the window as it was before.
  g.savePlacement(ops);
  const auto saved = readPlacementFile(placementPath(dir.str()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ShowCmd, kShowNormal);
  EXPECT_EQ((RECT{saved->NormalPosition.Left, saved->NormalPosition.Top, saved->NormalPosition.Right,
                  saved->NormalPosition.Bottom}),
            before);

  g.setFullscreen(ops, false);
  PlainWindow::pump();
  EXPECT_FALSE(g.isFullscreen());
  EXPECT_EQ(GetWindowLongPtrW(w.hwnd, GWL_STYLE), style);
  EXPECT_EQ(w.rect(), before);
}

TEST(Win32Placement, SavedAndRestoredAcrossWindows) {
  struct Case {
    const char* what;
    int show;
    bool zoomedAfter;
    // A minimized window is stored as normal, so the next start does not come up as an icon.
    uint32_t savedShowCmd;
  };
  const Case cases[] = {
      {"normal", SW_SHOWNORMAL, false, kShowNormal},
      {"maximized", SW_SHOWMAXIMIZED, true, kShowMaximized},
      {"minimized", SW_SHOWMINIMIZED, false, kShowNormal},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    RECT normal;
    {
      PlainWindow w(150, 90, 700, 500);
      // Shown normally first, so that the rectangle is read before maximizing or minimizing
      // changes what rect() returns.
      w.show(SW_SHOWNORMAL);
      normal = w.rect();
      w.show(c.show);
      Win32Window ops(w.hwnd);
      Geometry(dir.str(), false).savePlacement(ops);
    }
    const auto saved = decodePlacement(std::span<const unsigned char>(
        reinterpret_cast<const unsigned char*>(test::readFile(dir.path() / "window.dat").data()), 44));
    ASSERT_EQ(fs::file_size(dir.path() / "window.dat"), 44u) << c.what;
    ASSERT_TRUE(saved);
    // 44 is the size of WINDOWPLACEMENT: three 4-byte fields, two 8-byte points and a 16-byte
    // rectangle.
    EXPECT_EQ(saved->Length, 44u);
    EXPECT_EQ(saved->ShowCmd, c.savedShowCmd) << c.what;

    // The default place and size, 120,80 and 800 by 600, differ from the saved 150,90 and 700 by
    // 500, so a match has to come from the file.
    PlainWindow next;  // created elsewhere, not shown yet
    Win32Window ops(next.hwnd);
    Geometry(dir.str(), /*maximize=*/false).windowCreated(ops);
    PlainWindow::pump();
    EXPECT_EQ(next.normalRect(), normal) << c.what;
    EXPECT_EQ(IsZoomed(next.hwnd) != FALSE, c.zoomedAfter) << c.what;
    EXPECT_FALSE(IsIconic(next.hwnd)) << c.what;
  }
}

TEST(Win32Placement, OffEveryMonitorFallsBackToTheSuggestion) {
  test::TempDir dir;
  WindowPlacement p;
  p.ShowCmd = kShowNormal;
  p.NormalPosition = {30000, 30000, 31000, 31000};
  ASSERT_TRUE(writePlacementFile(placementPath(dir.str()), p));
  PlainWindow w(150, 90, 700, 500);
  const RECT created = w.rect();
  Win32Window ops(w.hwnd);
  // The file says normal and the suggestion says maximize, so a zoomed window shows that the
  // file's state was set aside along with its position.
  Geometry(dir.str(), /*maximize=*/true).windowCreated(ops);
  PlainWindow::pump();
  EXPECT_TRUE(IsZoomed(w.hwnd));
  EXPECT_EQ(w.normalRect(), created) << "the default size stays the restored size";
}

}  // namespace
}  // namespace zp::app::win
