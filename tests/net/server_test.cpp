// The server over real loopback connections: framing, keep-alive, bad
// requests, the header time limit, cancellation and Close.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "net/client.h"
#include "net/http.h"

namespace zp::net {
namespace {

using testing::Client;
using namespace std::chrono_literals;

// A flag one thread sets and another waits for, with a bound.
class Signal {
 public:
  void set() {
    std::lock_guard l(m_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::seconds limit = 30s) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return set_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

std::unique_ptr<Server> listenOrDie(Handler h) {
  auto s = Server::listen(std::move(h));
  EXPECT_TRUE(s.ok()) << s.error().message();
  return std::move(s.value());
}

TEST(Server, AddressAndEcho) {
  auto srv = listenOrDie([](Request& r, Response& w) {
    std::string body = r.method + " " + r.path + "\n";
    for (const auto& [k, v] : r.query) body += k + "=" + v + "\n";
    body += "ua=" + r.header("user-agent") + "\n";
    w.setHeader("Content-Type", "text/plain");
    w.setHeader("Content-Length", std::to_string(body.size()));
    w.write(body);
  });
  ASSERT_NE(srv->port(), 0);
  EXPECT_EQ(srv->address(), "127.0.0.1:" + std::to_string(srv->port()));

  Client c(srv->port());
  ASSERT_TRUE(c.connected());
  auto r = c.request("GET", "/a%20b/c?tr=udp%3A%2F%2Fx&tr=two+words&ih=AB", {"User-Agent: test/1"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "GET /a b/c\ntr=udp://x\ntr=two words\nih=AB\nua=test/1\n");
  EXPECT_TRUE(r->has("Date"));
  EXPECT_TRUE(r->keepAlive);
}

// How the body is framed for each way a handler can answer.
TEST(Server, Framing) {
  auto srv = listenOrDie([](Request& r, Response& w) {
    if (r.path == "/length") {
      w.setHeader("Content-Length", "5");
      w.write("hello");
    } else if (r.path == "/chunked") {
      w.write("hel");
      w.write("");
      w.write("lo");
    } else if (r.path == "/nothing") {
      // 200 with an empty body.
    } else if (r.path == "/nocontent") {
      w.writeHead(204);
      EXPECT_FALSE(w.write("x"));
    } else if (r.path == "/short") {
      w.setHeader("Content-Length", "10");
      w.write("hello");
    } else if (r.path == "/over") {
      w.setHeader("Content-Length", "2");
      EXPECT_FALSE(w.write("hello"));
      EXPECT_TRUE(w.write("hi"));
    }
  });
  struct Case {
    std::string path;
    int status;
    std::string body;
    bool chunked;
    bool keepAlive;  // the same connection serves another request
  };
  const Case cases[] = {
      {"/length", 200, "hello", false, true}, {"/chunked", 200, "hello", true, true},
      {"/nothing", 200, "", false, true},     {"/nocontent", 204, "", false, true},
      {"/over", 200, "hi", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Client cl(srv->port());
    auto r = cl.request("GET", c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->header("Transfer-Encoding").value_or("") == "chunked", c.chunked);
    if (c.status == 204) {
      EXPECT_FALSE(r->has("Content-Length"));
    }
    auto again = cl.request("GET", "/length");
    ASSERT_TRUE(again) << "the connection did not carry a second request";
    EXPECT_EQ(again->body, "hello");
  }

  // A body short of its declared length ends the connection.
  Client cl(srv->port());
  ASSERT_TRUE(cl.sendRequest("GET", "/short"));
  auto raw = cl.readToClose();
  ASSERT_TRUE(raw) << "connection stayed open";
  EXPECT_NE(raw->find("Content-Length: 10\r\n"), std::string::npos);
  EXPECT_TRUE(raw->ends_with("\r\n\r\nhello"));
}

TEST(Server, Http10) {
  auto srv = listenOrDie([](Request& r, Response& w) {
    if (r.path == "/length") w.setHeader("Content-Length", "2");
    w.write("ok");
  });
  {
    // Without a length the body runs to the close.
    Client c(srv->port());
    ASSERT_TRUE(c.send("GET /stream HTTP/1.0\r\nHost: " + c.host() + "\r\n\r\n"));
    auto raw = c.readToClose();
    ASSERT_TRUE(raw);
    EXPECT_TRUE(raw->starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(raw->find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(raw->find("chunked"), std::string::npos);
    EXPECT_TRUE(raw->ends_with("\r\n\r\nok"));
  }
  {
    // Keep-alive when asked for and the length is known.
    Client c(srv->port());
    ASSERT_TRUE(c.send("GET /length HTTP/1.0\r\nHost: " + c.host() + "\r\nConnection: keep-alive\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "keep-alive");
    EXPECT_EQ(r->body, "ok");
    ASSERT_TRUE(c.send("GET /length HTTP/1.0\r\nHost: " + c.host() + "\r\n\r\n"));
    auto raw = c.readToClose();
    ASSERT_TRUE(raw);
    EXPECT_TRUE(raw->ends_with("\r\n\r\nok"));
  }
}

TEST(Server, ConnectionCloseIsHonoured) {
  auto srv = listenOrDie([](Request&, Response& w) {
    w.setHeader("Content-Length", "2");
    w.write("ok");
  });
  Client c(srv->port());
  ASSERT_TRUE(c.sendRequest("GET", "/", {"Connection: close"}));
  auto raw = c.readToClose();
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find("Connection: close\r\n"), std::string::npos);
}

TEST(Server, BadRequests) {
  std::atomic<int> calls{0};
  auto srv = listenOrDie([&](Request&, Response& w) {
    ++calls;
    w.write("ok");
  });
  struct Case {
    const char* what;
    std::string raw;
    int status;
  };
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"bad escape in the path", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"unknown version", "GET / HTTP/2.5\r\nHost: x\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n", 400},
      {"huge header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n", 431},
      {"body too large", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" + std::string(100 * 1024, 'b'),
       413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client cl(srv->port());
    ASSERT_TRUE(cl.send(c.raw));
    auto r = cl.read();
    ASSERT_TRUE(r) << cl.lastError().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(cl.readToClose()) << "connection left open after a bad request";
  }
  EXPECT_EQ(calls.load(), 0);

  // A request with a small body is read whole and the connection goes on.
  Client cl(srv->port());
  ASSERT_TRUE(cl.send("POST / HTTP/1.1\r\nHost: " + cl.host() + "\r\nContent-Length: 5\r\n\r\nhello"));
  auto r = cl.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto again = cl.request("GET", "/");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "ok");
}

// A page whose own name was made to point at 127.0.0.1 (DNS rebinding)
// reaches the port with that name in Host; only the server's own address is
// answered, whatever the path, and the handler never runs for the rest.
TEST(Server, AnswersOnlyItsOwnHost) {
  std::atomic<int> calls{0};
  auto srv = listenOrDie([&](Request&, Response& w) {
    ++calls;
    w.setHeader("Content-Length", "2");
    w.write("ok");
  });
  const std::string port = std::to_string(srv->port());
  const std::string other = std::to_string(srv->port() == 65535 ? 65534 : srv->port() + 1);
  struct Case {
    std::string request;  // the request line and headers, without the final empty line
    int status;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port, 200},
      {"GET / HTTP/1.1\r\nHost: localhost:" + port, 200},
      {"GET / HTTP/1.1\r\nHost: LocalHost:" + port, 200},
      {"GET http://127.0.0.1:" + port + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + port, 200},
      {"GET / HTTP/1.0\r\nHost: 127.0.0.1:" + port, 200},
      {"GET / HTTP/1.1\r\nHost: attacker.example:" + port, 421},
      {"GET / HTTP/1.1\r\nHost: attacker.example", 421},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1", 421},  // a browser names every port but 80
      {"GET / HTTP/1.1\r\nHost: localhost", 421},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + other, 421},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:0" + port, 421},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1.attacker.example:" + port, 421},
      {"GET / HTTP/1.1\r\nHost: localhost.:" + port, 421},
      {"GET / HTTP/1.1\r\nHost: [::1]:" + port, 421},
      {"GET / HTTP/1.1\r\nHost: 2130706433:" + port, 421},
      {"GET / HTTP/1.1\r\nHost: ", 421},
      {"GET / HTTP/1.0", 421},  // HTTP/1.0 may leave Host out; a browser never does
      // The authority of an absolute target overrides Host.
      {"GET http://attacker.example:" + port + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + port, 421},
      // Two names for one request: refused as malformed.
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nHost: attacker.example", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const int before = calls.load();
    Client cl(srv->port());
    ASSERT_TRUE(cl.send(c.request + "\r\n\r\n"));
    auto r = cl.read();
    ASSERT_TRUE(r) << cl.lastError().message();
    EXPECT_EQ(r->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r->body, "ok");
      EXPECT_EQ(calls.load(), before + 1);
    } else {
      EXPECT_EQ(calls.load(), before) << "the handler ran";
      EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_TRUE(cl.readToClose()) << "connection left open after a misdirected request";
    }
  }
}

TEST(Server, WriteErrorReply) {
  auto srv = listenOrDie([](Request&, Response& w) {
    w.setHeader("Content-Type", "video/mp4");
    w.setHeader("Content-Length", "999");
    writeError(w, 504, "no peers sent the torrent's details in time");
  });
  Client c(srv->port());
  auto r = c.request("GET", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 504);
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r->body, "no peers sent the torrent's details in time\n");
  EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
}

TEST(Server, HandlerThatThrowsGets500) {
  auto srv = listenOrDie([](Request&, Response&) { throw std::runtime_error("boom"); });
  Client c(srv->port());
  auto r = c.request("GET", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
}

// The routes sit under a secret token: the line logged for a failing handler
// names the method and the route, never the token.
TEST(Server, FailingHandlerLogsNoToken) {
  struct Lines : log::Sink {
    std::mutex m;
    std::vector<std::string> v;
    void write(std::string_view e) override {
      std::lock_guard l(m);
      v.emplace_back(e.size() > 20 ? e.substr(20) : e);
    }
  };
  auto lines = std::make_shared<Lines>();
  log::setSink(lines);
  const std::string token = "0123456789abcdef0123456789abcdef";
  auto srv = listenOrDie([](Request& r, Response&) {
    if (r.path.find("/status") != std::string::npos) throw 7;
    throw std::runtime_error("boom");
  });
  struct Case {
    std::string method, target, line;
  };
  const Case cases[] = {
      {"GET", "/" + token + "/stream?ih=ab&tr=x", "http: handler for GET /stream failed: boom\n"},
      {"HEAD", "/" + token + "/f/item%2Fid", "http: handler for HEAD /f/item/id failed: boom\n"},
      {"POST", "/" + token + "/status?x=1", "http: handler for POST /status failed\n"},
      {"GET", "/" + token, "http: handler for GET / failed: boom\n"},
      {"GET", "/", "http: handler for GET / failed: boom\n"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard l(lines->m);
      lines->v.clear();
    }
    Client cl(srv->port());
    auto r = cl.request(c.method, c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, 500);
    std::lock_guard l(lines->m);
    EXPECT_EQ(lines->v, std::vector<std::string>{c.line}) << c.target;
    for (const auto& line : lines->v) EXPECT_EQ(line.find(token), std::string::npos) << line;
  }
  log::setSink(nullptr);
}

// A client that starts a request and stalls is dropped after the header
// limit (10 s); the handler never runs.
TEST(Server, HeaderReadLimit) {
  std::atomic<int> calls{0};
  auto srv = listenOrDie([&](Request&, Response&) { ++calls; });
  Client stalled(srv->port());
  Client silent(srv->port());
  ASSERT_TRUE(stalled.send("GET / HTTP/1.1\r\nHo"));
  auto a = stalled.readToClose(60s);
  EXPECT_TRUE(a) << "partial request still open after 60 s";
  auto b = silent.readToClose(60s);
  EXPECT_TRUE(b) << "silent connection still open after 60 s";
  if (a) {
    EXPECT_EQ(*a, "");
  }
  EXPECT_EQ(calls.load(), 0);
}

// An idle kept-alive connection is not cut by the header limit between
// requests; the next request is answered.
TEST(Server, IdleKeepAliveOutlivesTheHeaderLimit) {
  auto srv = listenOrDie([](Request&, Response& w) {
    w.setHeader("Content-Length", "2");
    w.write("ok");
  });
  Client c(srv->port());
  ASSERT_TRUE(c.request("GET", "/"));
  std::this_thread::sleep_for(12s);
  auto r = c.request("GET", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

TEST(Server, ConnectionsAreServedSideBySide) {
  Signal entered, release;
  auto srv = listenOrDie([&](Request& r, Response& w) {
    if (r.path == "/block") {
      entered.set();
      release.wait();
    }
    w.setHeader("Content-Length", "2");
    w.write("ok");
  });
  Client a(srv->port()), b(srv->port());
  ASSERT_TRUE(a.sendRequest("GET", "/block"));
  ASSERT_TRUE(entered.wait());
  auto rb = b.request("GET", "/fast");
  ASSERT_TRUE(rb) << "second connection stalled behind a blocked handler";
  EXPECT_EQ(rb->body, "ok");
  release.set();
  auto ra = a.read();
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->body, "ok");
}

// A request sent while the previous one is still being answered is kept
// and answered next, in order.
TEST(Server, PipelinedRequestArrivingDuringTheHandler) {
  Signal entered, sent;
  auto srv = listenOrDie([&](Request& r, Response& w) {
    if (r.path == "/first") {
      entered.set();
      sent.wait();
      EXPECT_FALSE(r.cancelled.stop_requested());
    }
    w.setHeader("Content-Length", std::to_string(r.path.size()));
    w.write(r.path);
  });
  Client c(srv->port());
  ASSERT_TRUE(c.sendRequest("GET", "/first"));
  ASSERT_TRUE(entered.wait());
  ASSERT_TRUE(c.sendRequest("GET", "/second"));
  std::this_thread::sleep_for(200ms);  // let the bytes reach the server
  sent.set();
  auto r1 = c.read();
  auto r2 = c.read();
  ASSERT_TRUE(r1);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r1->body, "/first");
  EXPECT_EQ(r2->body, "/second");
}

// The player going away while the handler waits (for torrent metadata, say)
// fires Request::cancelled.
TEST(Server, ClientGoneFiresCancelled) {
  Signal entered, finished;
  std::atomic<bool> cancelled{false};
  auto srv = listenOrDie([&](Request& r, Response& w) {
    entered.set();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cancelled = cv.wait_for(l, r.cancelled, 60s, [] { return false; }) || r.cancelled.stop_requested();
    finished.set();
    writeError(w, 504, "cancelled");
  });
  Client c(srv->port());
  ASSERT_TRUE(c.sendRequest("GET", "/stream"));
  ASSERT_TRUE(entered.wait());
  c.close();
  ASSERT_TRUE(finished.wait(45s)) << "handler not told that the client left";
  EXPECT_TRUE(cancelled.load());
}

// Close cuts a response in progress: the client sees the end, the handler's
// next write fails and its token fires; no new connection is accepted.
TEST(Server, CloseCutsStreamsAndStopsListening) {
  Signal streaming, done;
  std::atomic<bool> writeFailed{false}, cancelled{false};
  auto srv = listenOrDie([&](Request& r, Response& w) {
    const std::string chunk(64 * 1024, 'x');
    w.writeHead(200);
    streaming.set();
    while (w.write(chunk)) {
    }
    writeFailed = true;
    cancelled = r.cancelled.stop_requested();
    done.set();
  });
  const uint16_t port = srv->port();
  Client c(port);
  ASSERT_TRUE(c.sendRequest("GET", "/forever"));
  ASSERT_TRUE(streaming.wait());
  size_t got = 0;
  while (got < 1024 * 1024) {
    std::string s = c.readSome();
    ASSERT_FALSE(s.empty());
    got += s.size();
  }
  Client idle(port);  // a kept-alive connection with nothing in flight
  ASSERT_TRUE(idle.connected());
  srv->Close();
  EXPECT_TRUE(c.readToClose()) << "stream still open after Close";
  EXPECT_TRUE(idle.readToClose()) << "idle connection still open after Close";
  ASSERT_TRUE(done.wait());
  EXPECT_TRUE(writeFailed.load());
  EXPECT_TRUE(cancelled.load());
  Client late(port);
  EXPECT_FALSE(late.connected()) << "a connection was accepted after Close";
  srv->Close();  // idempotent
}

TEST(Server, CloseWhileHandlerWaits) {
  Signal entered;
  std::atomic<bool> cancelled{false};
  auto srv = listenOrDie([&](Request& r, Response&) {
    entered.set();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cv.wait_for(l, r.cancelled, 60s, [] { return false; });
    cancelled = r.cancelled.stop_requested();
  });
  Client c(srv->port());
  ASSERT_TRUE(c.sendRequest("GET", "/"));
  ASSERT_TRUE(entered.wait());
  const auto t0 = std::chrono::steady_clock::now();
  srv.reset();  // Close, then wait for the handler's thread
  EXPECT_TRUE(cancelled.load());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 45s);
}

}  // namespace
}  // namespace zp::net
