// Handlers and readers wait with stop tokens; their stop_callback is often
// destroyed while a stop request runs it on another thread (the server's
// close, a client that leaves). That destructor must return once the callback
// ends: in the MinGW build it used to miss the wake-up now and then and wait
// for ever.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

namespace zp {
namespace {

TEST(StopCallback, DestroyedWhileItRunsElsewhereReturns) {
  constexpr int kRounds = 20000;
  std::atomic<int> done{0};

  // A missed wake-up never ends; fail the run instead of hanging it.
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock l(m);
    for (int last = -1; !cv.wait_for(l, std::chrono::seconds(20), [&] { return finished; });) {
      const int now = done.load();
      if (now == last) {
        std::fprintf(stderr, "stop_callback's destructor never returned (round %d)\n", now);
        std::_Exit(1);
      }
      last = now;
    }
  });

  std::atomic<std::stop_source*> pending{nullptr};
  std::atomic<int> sink{0};
  std::thread requester([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::stop_source* s;
      while (!(s = pending.exchange(nullptr))) std::this_thread::yield();
      s->request_stop();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    std::stop_source src;
    std::atomic<bool> running{false};
    // Callbacks of varying length move the destructor's wait across the
    // moment the callback ends.
    const int spin = (i * 7919) % 5000;
    {
      std::stop_callback cb(src.get_token(), [&] {
        running = true;
        for (int k = 0; k < spin; ++k) sink.fetch_add(1, std::memory_order_relaxed);
      });
      pending = &src;
      while (!running) {
      }
    }
    done = i + 1;
  }
  requester.join();
  {
    std::lock_guard l(m);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
}

}  // namespace
}  // namespace zp
