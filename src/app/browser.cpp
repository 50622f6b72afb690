/*
 * Decides how the shell answers browser events and carries the answer out through the callbacks in
 * BrowserActions. Full-screen events go through FullscreenState, whose Step is then applied to the
 * page and the window. Addresses are sorted by newWindowAction or navigationAction, and what leads
 * outside from onNewWindowRequest or onNavigation shares one time stamp, so a click that raises
 * both events opens one window. Callbacks are tested before use; an empty one is skipped or
 * replaced by a default.
 */
#include "app/browser.h"

#include "app/shell.h"
#include "base/format.h"
#include "base/log.h"

namespace zp::app {

// Leaves key_ alone, so a page element that ends its full-screen does not shrink a window the user
// enlarged with F11.
FullscreenState::Step FullscreenState::pageChanged(bool containsFullscreenElement) {
  page_ = containsFullscreenElement;
  return {false, false, window()};
}

// Only key_ decides the direction. With a video already in full-screen, the first F11 just sets
// key_ and the window stays as it is; the second clears both flags, so window() is false at once,
// without waiting for the page to report its exit.
FullscreenState::Step FullscreenState::key(uint32_t virtualKey) {
  if (virtualKey != kVkF11) return {false, false, window()};
  const bool wasOn = key_;
  key_ = !key_;
  Step s{true, false, false};
  if (wasOn) {
    // F11 ends full-screen: in the window and in the page.
    page_ = false;
    s.exitScript = true;
  }
  s.window = window();
  return s;
}

// Kinds other than 0 and 1, -1 included, are only logged.
ProcessFailure processFailure(int32_t kind) {
  ProcessFailure f;
  f.logLine = format("web engine process failed, kind %d", kind);
  f.askRestart = kind == 0;  // COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED
  f.reload = kind == 1;      // COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED
  return f;
}

void BrowserPolicy::apply(const FullscreenState::Step& s) {
  if (s.exitScript && a_.eval) a_.eval(std::string(kExitFullscreenScript));
  if (a_.setFullscreen) a_.setFullscreen(s.window);
}

void BrowserPolicy::onFullScreenChanged(bool containsFullscreenElement) {
  apply(fs_.pageChanged(containsFullscreenElement));
}

bool BrowserPolicy::onAcceleratorKey(uint32_t virtualKey) {
  if (virtualKey != kVkF11) return false;
  apply(fs_.key(virtualKey));
  return true;
}

bool BrowserPolicy::onNewWindow(const std::string& address) {
  switch (newWindowAction(address, homeHost_)) {
    case NewWindow::Drop: log::printf("new window dropped: %q", address); return true;
    case NewWindow::InPlace:
      if (a_.navigate) a_.navigate(address);
      return true;
    case NewWindow::External:
      if (a_.openExternal) a_.openExternal(address);
      return true;
    case NewWindow::BrowserDefault: return false;
  }
  return false;
}

namespace {

// The address's origin for the log (never its path or query).
std::string where(const std::string& address) {
  std::string origin = originOf(address);
  return origin.empty() ? "an address that does not parse" : origin;
}

}  // namespace

// The gesture is timed from the last address let through; a dropped one does not extend it. After
// an opening at 0 ms, a request at 600 ms is dropped and one at 1000 ms opens.
void BrowserPolicy::openOutside(const std::string& address, std::string_view what) {
  const auto now = a_.now ? a_.now() : std::chrono::steady_clock::now();
  if (lastOutside_ && now - *lastOutside_ < kGestureWindow) {
    log::printf("%s to %s dropped: one gesture opens one window", what, where(address));
    return;
  }
  lastOutside_ = now;
  if (a_.openExternal) a_.openExternal(address);
}

bool BrowserPolicy::onNewWindowRequest(const std::string& address, bool userInitiated) {
  if (!userInitiated) {
    log::printf("new window to %s dropped: the user did not ask for it", where(address));
    return true;
  }
  switch (newWindowAction(address, homeHost_)) {
    case NewWindow::Drop: return true;
    case NewWindow::InPlace:
      if (isHomeDocument(address, homeHost_)) {
        if (a_.navigate) a_.navigate(address);
      } else {
        openOutside(address, "new window");
      }
      return true;
    case NewWindow::External: openOutside(address, "new window"); return true;
    case NewWindow::BrowserDefault: return false;
  }
  return false;
}

// The result has the opposite sense to the new-window methods: true lets the browser proceed,
// false cancels.
bool BrowserPolicy::onNavigation(const std::string& address, bool userInitiated) {
  switch (navigationAction(address, homeHost_)) {
    case Navigation::Allow: return true;
    case Navigation::External:
      if (userInitiated) {
        openOutside(address, "navigation");
      } else {
        log::printf("navigation to %s cancelled: the user did not ask for it", where(address));
      }
      return false;
    case Navigation::Drop: log::printf("navigation to %s cancelled", where(address)); return false;
  }
  return false;
}

// Addresses that do not parse share one entry in the set, so together they are logged once.
void BrowserPolicy::onUntrustedMessage(const std::string& source) {
  const std::string origin = where(source);
  if (untrusted_.insert(origin).second) log::printf("web messages from %s dropped: not the home site", origin);
}

void BrowserPolicy::onProcessFailed(int32_t kind) {
  const ProcessFailure f = processFailure(kind);
  log::print(f.logLine);
  if (f.askRestart) {
    if (asking_) return;  // one question; the process ends after it
    asking_ = true;
    // The callbacks are copied into the task, which may run after this method has returned.
    // Relaunch comes before exit because exit ends the process, and exit follows whatever the
    // answer is.
    auto ask = [msg = a_.msg, relaunch = a_.relaunch, exit = a_.exit] {
      if (msg && msg(std::string(kRestartQuestion), kMbQuestion) == kIdYes && relaunch) relaunch();
      if (exit) exit(kExitBrowserFailed);
    };
    if (a_.later) {
      a_.later(std::move(ask));
    } else {
      ask();
    }
    return;
  }
  if (f.reload && a_.reload) a_.reload();
}

}  // namespace zp::app
