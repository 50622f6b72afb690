// The shell's Windows services: message boxes, the Windows shell, the
// single-instance lock with its hand-over, starting a fresh instance, and the
// main window's geometry calls.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "app/geometry.h"
#include "app/shell.h"

namespace zp::app::win {

// MessageBoxW with no owner, the caption "Zephlora" and MB_SETFOREGROUND added.
int msg(const std::string& text, unsigned flags);
// ShellExecuteW "open" with no owner, parameters or folder; failures are silent.
void openExternal(const std::string& target);
ShellActions shellActions();

// Groups the program's windows under one taskbar button ("Zephlora.App"); the
// result is ignored.
void setAppUserModelID();

// Takes "Local\Zephlora.SingleInstance". False when another instance's window
// was brought to the front and this process is to end.
bool singleInstance();
// The handle singleInstance keeps until the process ends (none when it got none).
HANDLE instanceMutex();

// Hides the window under another title, lets go of the lock and starts the
// program again, not waiting for it. The caller ends the process next.
void relaunch(HWND window);
// The same with a given program; relaunch uses the running one's own path.
void relaunchWith(HWND window, const std::wstring& exePath);

// The running program's own path; nothing when the system cannot tell.
std::optional<std::wstring> ownPath();

// The work area of the primary monitor and the system DPI, as defaultSize wants them.
DefaultSize defaultSize();

// The rules' window seam over a real window.
class Win32Window : public WindowOps {
 public:
  explicit Win32Window(HWND hwnd) : hwnd_(hwnd) {}
  intptr_t style() override;
  void setStyle(intptr_t style) override;
  bool getPlacement(WindowPlacement& p) override;
  bool setPlacement(const WindowPlacement& p) override;
  std::optional<MonitorInfo> nearestMonitor() override;
  bool onSomeMonitor(const Rect& r) override;
  void setPos(int x, int y, int width, int height, uint32_t flags) override;
  void darkTitleBar() override;

 private:
  HWND hwnd_;
};

}  // namespace zp::app::win
