/*
 * Reads message boxes with plain window calls, so a box of another process can be inspected as
 * well as one of the test's own. messageBoxes first collects the visible dialog windows and then
 * turns each into a snapshot of caption, text, icon and buttons; waitForMessageBox repeats that
 * until a snapshot matches. press and waitGone act on the window handle that a snapshot carries,
 * so the usual order is to wait for a box, press a button, and wait until its window is gone. A
 * snapshot is not updated when the box changes later.
 */
#include "support/ui_windows.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/win.h"

namespace zp::test::ui {

namespace {

std::string className(HWND h) {
  wchar_t buf[256];
  const int n = GetClassNameW(h, buf, 256);
  // n does not count the terminator and is 0 on failure, which gives an empty view instead of
  // reading the unset buffer.
  return zp::win::narrow(std::wstring_view(buf, n > 0 ? n : 0));
}

std::string windowText(HWND h) {
  // The reported length leaves out the terminator, hence the extra character. The text may change
  // before it is read, so the buffer is cut to the count really copied.
  const int len = GetWindowTextLengthW(h);
  std::wstring buf(static_cast<size_t>(len) + 1, L'\0');
  const int n = GetWindowTextW(h, buf.data(), len + 1);
  buf.resize(n > 0 ? n : 0);
  return zp::win::narrow(buf);
}

// A single mark is dropped and a doubled one stands for a literal ampersand: "&Yes" gives "Yes"
// and "A&&B" gives "A&B".
std::string withoutAccelerator(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      // The comma keeps both steps under the if: the second mark of the pair is skipped only when
      // it has been written out.
      if (i + 1 < s.size() && s[i + 1] == '&') out.push_back('&'), ++i;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

struct KnownIcon {
  LPCWSTR id;
  Icon icon;
};
const KnownIcon kKnownIcons[] = {{IDI_HAND, Icon::Error},
                                 {IDI_EXCLAMATION, Icon::Warning},
                                 {IDI_ASTERISK, Icon::Information},
                                 {IDI_QUESTION, Icon::Question}};

// 32-bit pixels of a w x h area drawn by paint into a fresh bitmap.
template <class Paint>
std::vector<uint32_t> pixels(int w, int h, Paint paint) {
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  // The bitmap takes its colour format from the screen, because a new memory context holds a
  // one-pixel monochrome bitmap and would give a monochrome one.
  HBITMAP bmp = CreateCompatibleBitmap(screen, w, h);
  HGDIOBJ old = SelectObject(mem, bmp);
  paint(mem, screen);
  // GetDIBits requires that the bitmap is not selected into a device context, so it is taken out
  // before the read.
  SelectObject(mem, old);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  // A negative height asks for rows from the top down, so out[0] is the top left pixel. At 32 bits
  // a pixel the rows need no padding and w * h elements hold them all.
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  std::vector<uint32_t> out(static_cast<size_t>(w) * h);
  GetDIBits(mem, bmp, 0, h, out.data(), &bi, DIB_RGB_COLORS);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return out;
}

// The largest difference in any of the three colour bytes; the top byte is ignored. For 0x102030
// and 0x10205A only the lowest byte differs, 48 against 90, so the result is 42.
int distance(uint32_t a, uint32_t b) {
  int d = 0;
  for (int shift = 0; shift < 24; shift += 8)
    d = std::max(d, std::abs(static_cast<int>((a >> shift) & 255) - static_cast<int>((b >> shift) & 255)));
  return d;
}

// Which system icon the box shows. Within one process the icon handles are
// the shared ones; a box of another process is told by what the screen
// shows, compared with each system icon drawn on the same background.
Icon iconOf(HWND staticControl) {
  const HICON shown = reinterpret_cast<HICON>(SendMessageW(staticControl, STM_GETICON, 0, 0));
  if (!shown || !IsWindowVisible(staticControl)) return Icon::None;
  for (const KnownIcon& k : kKnownIcons)
    if (LoadIconW(nullptr, k.id) == shown) return k.icon;
  RECT rc{};
  GetWindowRect(staticControl, &rc);
  const int w = rc.right - rc.left, h = rc.bottom - rc.top;
  if (w <= 0 || h <= 0) return Icon::Other;
  Icon best = Icon::Other;
  for (int attempt = 0; attempt < 20 && best == Icon::Other; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // not painted yet
    const auto seen =
        pixels(w, h, [&](HDC mem, HDC screen) { BitBlt(mem, 0, 0, w, h, screen, rc.left, rc.top, SRCCOPY); });
    // The top left pixel is taken as the colour behind the icon, and each candidate is drawn on it
    // so that transparent parts compare equal.
    const uint32_t background = seen[0];
    // A 32 x 32 icon has 1024 pixels, so the limit starts at 103 and a candidate with 102
    // differing pixels can still match.
    size_t fewest = seen.size() / 10 + 1;  // at most 10 % of the pixels may differ
    for (const KnownIcon& k : kKnownIcons) {
      const auto drawn = pixels(w, h, [&](HDC mem, HDC) {
        // A pixel read from the bitmap has red in its third byte, while RGB() puts red in the
        // lowest, so the channels are taken apart and passed in order.
        HBRUSH b = CreateSolidBrush(RGB((background >> 16) & 255, (background >> 8) & 255, background & 255));
        RECT all{0, 0, w, h};
        FillRect(mem, &all, b);
        DeleteObject(b);
        DrawIconEx(mem, 0, 0, LoadIconW(nullptr, k.id), 0, 0, 0, nullptr, DI_NORMAL | DI_DEFAULTSIZE);
      });
      size_t differ = 0;
      for (size_t i = 0; i < seen.size(); ++i) differ += distance(seen[i], drawn[i]) > 40;
      // Each match lowers the limit, so the closest icon wins, and on a tie the one earlier in the
      // table stays.
      if (differ < fewest) {
        fewest = differ;
        best = k.icon;
      }
    }
  }
  return best;
}

MessageBoxInfo describe(HWND box) {
  MessageBoxInfo info;
  info.hwnd = box;
  GetWindowThreadProcessId(box, &info.pid);
  info.caption = windowText(box);
  for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    const std::string cls = className(child);
    const LONG style = GetWindowLongW(child, GWL_STYLE);
    if (_stricmp(cls.c_str(), "Static") == 0) {
      if ((style & SS_TYPEMASK) == SS_ICON) {
        info.icon = iconOf(child);
      } else {
        const std::string t = windowText(child);
        // A box may have several text controls; the non-empty ones are joined with line feeds in
        // window order.
        if (!t.empty()) info.text += info.text.empty() ? t : "\n" + t;
      }
    } else if (_stricmp(cls.c_str(), "Button") == 0 && IsWindowVisible(child)) {
      info.buttons.push_back({GetDlgCtrlID(child), withoutAccelerator(windowText(child))});
    }
  }
  return info;
}

}  // namespace

bool MessageBoxInfo::hasButton(int id) const {
  return std::any_of(buttons.begin(), buttons.end(), [id](const Button& b) { return b.id == id; });
}

std::vector<int> MessageBoxInfo::buttonIds() const {
  std::vector<int> ids;
  for (const Button& b : buttons) ids.push_back(b.id);
  return ids;
}

std::vector<MessageBoxInfo> messageBoxes(DWORD pid) {
  std::vector<HWND> found;
  EnumWindows(
      [](HWND h, LPARAM lp) -> BOOL {
        if (IsWindowVisible(h) && className(h) == "#32770") reinterpret_cast<std::vector<HWND>*>(lp)->push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  std::vector<MessageBoxInfo> out;
  for (HWND h : found) {
    MessageBoxInfo info = describe(h);
    if (pid == 0 || info.pid == pid) out.push_back(std::move(info));
  }
  return out;
}

std::optional<MessageBoxInfo> waitForMessageBox(DWORD pid, const std::string& caption,
                                                std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The list lives until the loop ends, so the matching element can be moved out of it.
    for (MessageBoxInfo& b : messageBoxes(pid))
      // A box is complete once its buttons exist.
      if ((caption.empty() || b.caption == caption) && !b.buttons.empty()) return std::move(b);
    // The time is checked after a search, so even a zero timeout looks once.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool press(const MessageBoxInfo& box, int buttonId) {
  if (!box.hasButton(buttonId)) return false;
  HWND button = GetDlgItem(box.hwnd, buttonId);
  // Posted rather than sent, so the caller does not block while the box handles it. True means
  // only that the message was queued; waitGone tells when the box has closed.
  return PostMessageW(box.hwnd, WM_COMMAND, MAKEWPARAM(buttonId, BN_CLICKED), reinterpret_cast<LPARAM>(button)) !=
         FALSE;
}

bool waitGone(HWND hwnd, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (IsWindow(hwnd)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace zp::test::ui
