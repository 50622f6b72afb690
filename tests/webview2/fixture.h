// Shared set-up of the Windows host suites: the single-threaded apartment on
// the test thread, a stand-in reset for each test, and helpers that run the
// real message loop with a watchdog so that a fault cannot hang the suite.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "standin.h"
#include "webview2/edge/chromium.h"
#include "webview2/webview.h"

namespace zp::test {

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin().StandinControl_Reset();
    edge::LastStartError.store(0);
    webview2::BeforeCloseHook = nullptr;
    drainThreadQueue();
  }
  void TearDown() override {
    webview2::BeforeCloseHook = nullptr;
    drainThreadQueue();
  }

  static webview2::HostOptions options() {
    webview2::HostOptions o;
    o.Title = "Zephlora test";
    o.CenterOnScreen = true;
    o.FocusOnActivate = true;
    o.DataPath = "C:\\zephlora-test-data";
    return o;
  }

  // Handles what is waiting for this thread; true when a WM_QUIT was among it.
  static bool drainThreadQueue() {
    bool quit = false;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        quit = true;
        continue;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    return quit;
  }

  // Pumps this thread's messages for a while (late completions, paints).
  static void pumpFor(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      drainThreadQueue();
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
  }
};

// Posts WM_CLOSE to the window if Run has not returned in time.
class Watchdog {
 public:
  explicit Watchdog(HWND hwnd, std::chrono::seconds limit = std::chrono::seconds(30))
      : t_([this, hwnd, limit] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            fired_ = true;
            PostMessageW(hwnd, WM_CLOSE, 0, 0);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  bool fired() const { return fired_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread t_;
};

}  // namespace zp::test
