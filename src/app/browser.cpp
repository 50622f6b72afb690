#include "app/browser.h"

#include "app/shell.h"
#include "base/format.h"
#include "base/log.h"

namespace zp::app {

FullscreenState::Step FullscreenState::pageChanged(bool containsFullscreenElement) {
  page_ = containsFullscreenElement;
  return {false, false, window()};
}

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
    case NewWindow::Drop:
      log::printf("new window dropped: %q", address);
      return true;
    case NewWindow::InPlace:
      if (a_.navigate) a_.navigate(address);
      return true;
    case NewWindow::External:
      if (a_.openExternal) a_.openExternal(address);
      return true;
    case NewWindow::BrowserDefault:
      return false;
  }
  return false;
}

void BrowserPolicy::onProcessFailed(int32_t kind) {
  const ProcessFailure f = processFailure(kind);
  log::print(f.logLine);
  if (f.askRestart) {
    if (a_.msg && a_.msg(std::string(kRestartQuestion), kMbQuestion) == kIdYes && a_.relaunch) a_.relaunch();
    if (a_.exit) a_.exit(kExitBrowserFailed);
    return;
  }
  if (f.reload && a_.reload) a_.reload();
}

}  // namespace zp::app
