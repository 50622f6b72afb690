#include "support/ui_windows.h"

#include <algorithm>
#include <thread>

#include "base/win.h"

namespace zp::test::ui {

namespace {

std::string className(HWND h) {
  wchar_t buf[256];
  const int n = GetClassNameW(h, buf, 256);
  return zp::win::narrow(std::wstring_view(buf, n > 0 ? n : 0));
}

std::string windowText(HWND h) {
  const int len = GetWindowTextLengthW(h);
  std::wstring buf(static_cast<size_t>(len) + 1, L'\0');
  const int n = GetWindowTextW(h, buf.data(), len + 1);
  buf.resize(n > 0 ? n : 0);
  return zp::win::narrow(buf);
}

std::string withoutAccelerator(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      if (i + 1 < s.size() && s[i + 1] == '&') out.push_back('&'), ++i;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

Icon iconOf(HWND staticControl) {
  const HICON shown = reinterpret_cast<HICON>(SendMessageW(staticControl, STM_GETICON, 0, 0));
  if (!shown) return Icon::None;
  // Message boxes show the shared system icons.
  struct Known {
    LPCWSTR id;
    Icon icon;
  };
  for (const Known k : {Known{IDI_HAND, Icon::Error}, Known{IDI_EXCLAMATION, Icon::Warning},
                        Known{IDI_ASTERISK, Icon::Information}, Known{IDI_QUESTION, Icon::Question}})
    if (LoadIconW(nullptr, k.id) == shown) return k.icon;
  return Icon::Other;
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
    for (MessageBoxInfo& b : messageBoxes(pid))
      // A box is complete once its buttons exist.
      if ((caption.empty() || b.caption == caption) && !b.buttons.empty()) return std::move(b);
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool press(const MessageBoxInfo& box, int buttonId) {
  if (!box.hasButton(buttonId)) return false;
  HWND button = GetDlgItem(box.hwnd, buttonId);
  return PostMessageW(box.hwnd, WM_COMMAND, MAKEWPARAM(buttonId, BN_CLICKED), reinterpret_cast<LPARAM>(button)) != FALSE;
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
