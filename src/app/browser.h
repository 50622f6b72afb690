// What the shell does with the browser's events: full-screen from the page
// and from F11, requests for new windows, dead browser processes. The browser
// wrapper calls these on the UI thread; they act through BrowserActions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <optional>
#include <set>
#include <string_view>

#include "app/policy.h"

namespace zp::app {

inline constexpr uint32_t kVkF11 = 0x7A;
// Run when F11 ends full-screen, so a page element in full-screen leaves it too.
inline constexpr std::string_view kExitFullscreenScript =
    "document.fullscreenElement&&document.exitFullscreen().catch(()=>{})";
inline constexpr std::string_view kRestartQuestion =
    "Zephlora's web engine stopped unexpectedly.\n\nRestart Zephlora now?";
// Requests to open something outside within this long of the last one handed
// out count as the same user gesture, which opens at most one.
inline constexpr std::chrono::milliseconds kGestureWindow{1000};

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
  // Runs a task after the browser's event handler has returned (the host's
  // Dispatch); a modal box inside the handler would re-enter the browser.
  // Empty: at once.
  std::function<void(std::function<void()>)> later;
  // The clock of the gesture rule; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class BrowserPolicy {
 public:
  BrowserPolicy(std::string homeHost, BrowserActions actions)
      : homeHost_(std::move(homeHost)), a_(std::move(actions)) {}

  void onFullScreenChanged(bool containsFullscreenElement);
  // True when the key was the shell's and the browser must not see it.
  bool onAcceleratorKey(uint32_t virtualKey);
  // True when the request is handled and the browser must open no window.
  bool onNewWindow(const std::string& address);
  // The same for a request that says whether the user asked for it: one the
  // user did not ask for is dropped (handled, logged); one that would open the
  // default browser does so at most once per gesture; the home host over http
  // is another site here, since the main window stays on https.
  bool onNewWindowRequest(const std::string& address, bool userInitiated);
  // A top-level navigation of the main window: true lets it go on (the home
  // site over https). Any other is cancelled; one the user asked for that
  // leads to another site or a mail program goes to the default browser, at
  // most once per gesture.
  bool onNavigation(const std::string& address, bool userInitiated);
  // A web message from a document that is not the home site's was dropped:
  // logged once per origin.
  void onUntrustedMessage(const std::string& source);
  void onProcessFailed(int32_t kind);

  const FullscreenState& fullscreen() const { return fs_; }

 private:
  void apply(const FullscreenState::Step& s);
  // Opens the address outside when no other request of the same gesture did.
  void openOutside(const std::string& address, std::string_view what);

  std::string homeHost_;
  BrowserActions a_;
  FullscreenState fs_;
  bool asking_ = false;  // the restart question is on its way
  std::optional<std::chrono::steady_clock::time_point> lastOutside_;
  std::set<std::string> untrusted_;  // origins whose messages were dropped
};

}  // namespace zp::app
