// UI automation for the Windows suites: finds message boxes (dialogs of
// class "#32770"), reads their caption, text, icon and buttons, and presses a
// button, as a user would.
#pragma once

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zp::test::ui {

enum class Icon { None, Error, Warning, Information, Question, Other };

struct Button {
  int id = 0;         // IDOK, IDYES, IDNO, ...
  std::string label;  // without the accelerator mark
};

struct MessageBoxInfo {
  HWND hwnd = nullptr;
  DWORD pid = 0;
  std::string caption;
  std::string text;
  Icon icon = Icon::None;
  std::vector<Button> buttons;  // in the box's order

  bool hasButton(int id) const;
  std::vector<int> buttonIds() const;
};

// The visible message boxes now, of one process (0: of any).
std::vector<MessageBoxInfo> messageBoxes(DWORD pid = 0);

// Waits for a message box of the process (0: any) with the caption (empty:
// any); nothing when none shows within the timeout.
std::optional<MessageBoxInfo> waitForMessageBox(DWORD pid, const std::string& caption,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Presses the button with this id; false when the box has none.
bool press(const MessageBoxInfo& box, int buttonId);

// Waits until the window is gone; false on timeout.
bool waitGone(HWND hwnd, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace zp::test::ui
