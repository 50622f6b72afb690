// The server's limits under a hostile or careless local client: floods of
// connections that never finish a request or that idle after one, the idle
// limit between requests, and what a client beyond the cap gets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/client.h"
#include "net/http.h"

namespace zp::net {
namespace {

using testing::Client;
using namespace std::chrono_literals;

// A value of /proc/self/status ("Threads", "VmRSS" in kB).
long procStatus(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// Waits until pred holds, for at most limit.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A bare blocking connection; -1 when the connect failed.
int dial(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class Gate {
 public:
  void open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::seconds limit = 30s) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

Handler ok() {
  return [](Request&, Response& w) {
    w.setHeader("Content-Length", "2");
    w.write("ok");
  };
}

std::unique_ptr<Server> listenOrDie(Handler h, Limits l = {}) {
  auto s = Server::listen(std::move(h), l);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return std::move(s.value());
}

struct FloodCase {
  const char* name;
  // What each flooding connection sends, by its number, before it goes quiet.
  std::string (*send)(int i);
};

// 10,000 connections from one local client that keeps every one of them
// open: the server keeps answering real requests between them, never holds
// more than its cap of connections or threads, and lets everything go once
// the flood ends.
TEST(Flood, ManyConnectionsThatGoQuiet) {
  const FloodCase cases[] = {
      {"silent or a partial request",
       [](int i) { return i % 2 ? std::string("GET / HTTP/1.1\r\nHo") : std::string(); }},
      {"one request, then idle and never reading",
       [](int) { return std::string("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); }},
  };
  constexpr int kFlood = 10000;
  constexpr int kEvery = 250;  // a real request after this many flooding connections
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < kFlood + 1000 && rl.rlim_max > rl.rlim_cur) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, kFlood + 1000);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  ASSERT_GE(rl.rlim_cur, static_cast<rlim_t>(kFlood + 200)) << "too few descriptors for the flood";

  for (const auto& fc : cases) {
    SCOPED_TRACE(fc.name);
    auto srv = listenOrDie(ok());
    const Limits lim;
    const long threads0 = procStatus("Threads");
    const long rss0 = procStatus("VmRSS");
    std::vector<int> fds;
    fds.reserve(kFlood);
    size_t maxConns = 0, maxBusy = 0;
    long maxThreads = 0, maxRss = 0;
    int answered = 0, asked = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kFlood; ++i) {
      const int fd = dial(srv->port());
      if (fd < 0) {
        ADD_FAILURE() << "connect " << i << ": " << std::strerror(errno);
        break;
      }
      fds.push_back(fd);
      const std::string data = fc.send(i);
      if (!data.empty()) (void)!::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      maxConns = std::max(maxConns, srv->connections());
      maxBusy = std::max(maxBusy, srv->busyThreads());
      if (i % kEvery == kEvery - 1) {
        maxThreads = std::max(maxThreads, procStatus("Threads"));
        maxRss = std::max(maxRss, procStatus("VmRSS"));
        ++asked;
        Client real(srv->port());
        auto r = real.connected() ? real.request("GET", "/real") : std::nullopt;
        if (r && r->status == 200 && r->body == "ok") ++answered;
      }
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(answered, asked) << "real requests went unanswered during the flood";
    EXPECT_LE(maxConns, lim.maxConns);
    EXPECT_LE(maxBusy, lim.maxConns);
    // The I/O thread and one thread per busy connection at most, plus a few
    // request threads that have finished but are still exiting (detached,
    // they leave the kernel's count a moment after the server's).
    constexpr long kExiting = 8;
    EXPECT_LE(maxThreads - threads0, static_cast<long>(lim.maxConns) + 1 + kExiting);

    for (int fd : fds) ::close(fd);
    EXPECT_TRUE(eventually([&] { return srv->connections() == 0 && srv->busyThreads() == 0; }))
        << srv->connections() << " connections and " << srv->busyThreads() << " busy threads left after the flood";
    EXPECT_TRUE(eventually([&] { return procStatus("Threads") <= threads0; }))
        << procStatus("Threads") << " threads, " << threads0 << " before the flood";
    const long rss1 = procStatus("VmRSS");
    // Still answering after it.
    Client after(srv->port());
    auto r = after.request("GET", "/after");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
    std::cout << "[ flood ] " << fc.name << ": " << fds.size() << " connections in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms; " << answered << "/"
              << asked << " real requests answered; at most " << maxConns << " connections, " << maxBusy
              << " busy threads, " << (maxThreads - threads0) << " threads above the " << threads0 << " before; RSS "
              << rss0 << " kB before, " << maxRss << " kB at most, " << rss1 << " kB after\n";
  }
}

// A kept-alive connection with nothing to do is closed after the idle
// limit, and so is a request body that stops arriving; a response in
// progress is not cut however long it pauses.
TEST(Limits, IdleConnectionsAreClosed) {
  Limits lim;
  lim.idle = 300ms;
  auto srv = listenOrDie(
      [](Request& r, Response& w) {
        if (r.path == "/slow") {
          w.setHeader("Content-Length", "4");
          w.write("ab");
          std::this_thread::sleep_for(1s);
          w.write("cd");
          return;
        }
        w.setHeader("Content-Length", "2");
        w.write("ok");
      },
      lim);
  Client idle(srv->port());
  ASSERT_TRUE(idle.request("GET", "/"));
  auto rest = idle.readToClose(10s);
  EXPECT_TRUE(rest) << "idle kept-alive connection still open after 10 s";
  if (rest) {
    EXPECT_EQ(*rest, "");
  }

  Client slow(srv->port());
  auto r = slow.request("GET", "/slow");
  ASSERT_TRUE(r) << "a pausing response was cut";
  EXPECT_EQ(r->body, "abcd");

  Client body(srv->port());
  ASSERT_TRUE(body.send("POST / HTTP/1.1\r\nHost: " + body.host() + "\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_TRUE(body.readToClose(10s)) << "stalled request body still open after 10 s";
  EXPECT_TRUE(eventually([&] { return srv->connections() == 0; }));
}

// At the cap the connection that has waited longest for a request makes
// room; when every connection is busy, a newcomer waits unread until one
// finishes, and is then answered.
TEST(Limits, BeyondTheCap) {
  Limits lim;
  lim.maxConns = 2;
  Gate entered1, entered2, release;
  std::atomic<int> blocked{0}, plain{0};
  auto srv = listenOrDie(
      [&](Request& r, Response& w) {
        if (r.path == "/block") {
          (++blocked == 1 ? entered1 : entered2).open();
          release.wait();
        } else {
          ++plain;
        }
        w.setHeader("Content-Length", "2");
        w.write("ok");
      },
      lim);

  // One busy, one idle: a third connection closes the idle one.
  Client busy(srv->port());
  ASSERT_TRUE(busy.sendRequest("GET", "/block"));
  ASSERT_TRUE(entered1.wait());
  Client idle(srv->port());
  ASSERT_TRUE(idle.request("GET", "/"));
  Client third(srv->port());
  auto r3 = third.request("GET", "/");
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->body, "ok");
  EXPECT_TRUE(idle.readToClose(10s)) << "the longest idle connection was not closed for the newcomer";

  // Both busy: a newcomer is held unanswered until one of them finishes.
  ASSERT_TRUE(third.sendRequest("GET", "/block"));
  ASSERT_TRUE(entered2.wait());
  EXPECT_EQ(srv->connections(), 2u);
  Client fourth(srv->port());
  ASSERT_TRUE(fourth.connected());  // the listen queue takes it
  ASSERT_TRUE(fourth.sendRequest("GET", "/"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(plain.load(), 2) << "a request beyond the cap was taken while every connection was busy";
  EXPECT_EQ(srv->connections(), 2u);
  release.open();
  auto r4 = fourth.read();
  ASSERT_TRUE(r4) << "held connection not served once room was made";
  EXPECT_EQ(r4->body, "ok");
  auto rb = busy.read();
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->body, "ok");
}

}  // namespace
}  // namespace zp::net
