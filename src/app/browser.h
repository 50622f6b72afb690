// What the shell does with the browser's events: full-screen from the page
// and from F11, requests for new windows, dead browser processes. The browser
// wrapper calls these on the UI thread; they act through BrowserActions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/policy.h"

namespace zp::app {

inline constexpr uint32_t kVkF11 = 0x7A;
// Run when F11 ends full-screen, so a page element in full-screen leaves it too.
inline constexpr std::string_view kExitFullscreenScript =
    "document.fullscreenElement&&document.exitFullscreen().catch(()=>{})";
inline constexpr std::string_view kRestartQuestion =
    "Zephlora's web engine stopped unexpectedly.\n\nRestart Zephlora now?";

// The window is full-screen while the page shows an element in full-screen
// or the user pressed F11 to get there.
class FullscreenState {
 public:
  struct Step {
    bool handled = false;     // the key press is the shell's (F11)
    bool exitScript = false;  // run kExitFullscreenScript in the page
    bool window = false;      // the window's full-screen state to apply
  };
  Step pageChanged(bool containsFullscreenElement);
  Step key(uint32_t virtualKey);

  bool page() const { return page_; }
  bool byKey() const { return key_; }
  bool window() const { return page_ || key_; }

 private:
  bool page_ = false;
  bool key_ = false;
};

// A process failure as the browser reports it (-1 when it gave no kind).
struct ProcessFailure {
  std::string logLine;
  bool askRestart = false;  // the browser process died: ask, then end with kExitBrowserFailed
  bool reload = false;      // the page's renderer died
};
ProcessFailure processFailure(int32_t kind);

struct BrowserActions {
  std::function<void(const std::string&)> navigate;
  std::function<void(const std::string&)> eval;
  std::function<void()> reload;
  std::function<void(const std::string&)> openExternal;
  std::function<void(bool)> setFullscreen;
  std::function<int(const std::string& text, unsigned flags)> msg;
  std::function<void()> relaunch;
  std::function<void(int code)> exit;  // ends the process at once
};

class BrowserPolicy {
 public:
  BrowserPolicy(std::string homeHost, BrowserActions actions) : homeHost_(std::move(homeHost)), a_(std::move(actions)) {}

  void onFullScreenChanged(bool containsFullscreenElement);
  // True when the key was the shell's and the browser must not see it.
  bool onAcceleratorKey(uint32_t virtualKey);
  // True when the request is handled and the browser must open no window.
  bool onNewWindow(const std::string& address);
  void onProcessFailed(int32_t kind);

  const FullscreenState& fullscreen() const { return fs_; }

 private:
  void apply(const FullscreenState::Step& s);

  std::string homeHost_;
  BrowserActions a_;
  FullscreenState fs_;
};

}  // namespace zp::app
