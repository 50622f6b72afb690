// Where the main window goes and how big it is: the default size, the
// placement remembered in window.dat, and borderless full-screen. The Win32
// calls sit behind WindowOps so the rules run (and are tested) anywhere.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace zp::app {

struct Rect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Point {
  int32_t X = 0, Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// The layout of WINDOWPLACEMENT, which is also window.dat's.
struct WindowPlacement {
  uint32_t Length = 44;
  uint32_t Flags = 0;
  uint32_t ShowCmd = 0;
  Point MinPosition;
  Point MaxPosition;
  Rect NormalPosition;
  friend bool operator==(const WindowPlacement&, const WindowPlacement&) = default;
};

struct MonitorInfo {
  Rect Monitor;  // the whole monitor, taskbar included
  Rect Work;
};

inline constexpr size_t kPlacementSize = 44;
inline constexpr uint32_t kShowNormal = 1, kShowMinimized = 2, kShowMaximized = 3;
inline constexpr intptr_t kOverlappedWindowBits = 0xCF0000;  // caption, system menu, frame, min/max boxes
inline constexpr uint32_t kEnterFullscreenPos = 0x224;       // SWP_NOZORDER | SWP_FRAMECHANGED | SWP_NOOWNERZORDER
inline constexpr uint32_t kLeaveFullscreenPos = 0x227;       // the same plus SWP_NOSIZE | SWP_NOMOVE

struct DefaultSize {
  int Width = 0, Height = 0;
  int MinWidth = 0, MinHeight = 0;
  bool Maximize = false;
  friend bool operator==(const DefaultSize&, const DefaultSize&) = default;
};

// From the primary work area (all zero when the system gave none) and the
// system DPI (0 when the system cannot tell).
DefaultSize defaultSize(const Rect& workArea, uint32_t dpi);

std::array<unsigned char, kPlacementSize> encodePlacement(const WindowPlacement& p);
// The record of exactly 44 bytes, as it stands; nothing for any other length.
std::optional<WindowPlacement> decodePlacement(std::span<const unsigned char> bytes);

// A saved record fit to be applied: Length 44, normal rectangle at least
// 200 x 150, shown normal unless saved maximized, no flags.
std::optional<WindowPlacement> placementToRestore(std::span<const unsigned char> bytes);

std::string placementPath(const std::string& dataDir);  // dataDir/window.dat
// The validated record from window.dat, or nothing when it is missing or unfit.
std::optional<WindowPlacement> readPlacementFile(const std::string& path);
// Creates or replaces the file; false when it could not be written.
bool writePlacementFile(const std::string& path, const WindowPlacement& p);

// Asks for the dark title bar through set (DwmSetWindowAttribute with a
// 32-bit 1, answering its HRESULT): attribute 20, and 19, the number earlier
// Windows 10 releases use, when 20 is refused.
inline constexpr uint32_t kDarkModeAttribute = 20, kDarkModeAttributeOld = 19;
void darkTitleBarWith(const std::function<int32_t(uint32_t attribute)>& set);

// What the rules need of a real window.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual intptr_t style() = 0;
  virtual void setStyle(intptr_t style) = 0;
  virtual bool getPlacement(WindowPlacement& p) = 0;
  virtual bool setPlacement(const WindowPlacement& p) = 0;
  virtual std::optional<MonitorInfo> nearestMonitor() = 0;  // none when the system gives no information
  virtual bool onSomeMonitor(const Rect& r) = 0;            // some monitor intersects r
  virtual void setPos(int x, int y, int width, int height, uint32_t flags) = 0;
  virtual void darkTitleBar() = 0;
};

// The window's placement between runs and its full-screen state. One per
// window, touched only on the UI thread.
class Geometry {
 public:
  Geometry(std::string dataDir, bool maximize) : path_(placementPath(dataDir)), maximize_(maximize) {}

  // Before the window is first shown: dark title bar, then the saved
  // placement, else maximized when the screen is small.
  void windowCreated(WindowOps& w);
  bool restorePlacement(WindowOps& w);
  // On the close request: the placement (the one before full-screen while in
  // it) goes to window.dat; a minimized window is saved as normal.
  void savePlacement(WindowOps& w);
  // Borderless over the whole monitor the window is on, and back.
  void setFullscreen(WindowOps& w, bool on);

  bool isFullscreen() const { return isFullscreen_; }

 private:
  std::string path_;
  bool maximize_;
  bool isFullscreen_ = false;
  intptr_t savedStyle_ = 0;
  WindowPlacement savedPlacement_;
};

}  // namespace zp::app
