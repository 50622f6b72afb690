// A deliberately misbehaving HTTP origin on 127.0.0.1 for the download
// tests: every request goes to a steering function that writes whatever
// bytes it likes (wrong statuses, short bodies, stalls, trickles) through
// a small connection object. Requests are recorded for assertions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zp::dl::fixture {

struct OriginRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string header(std::string_view name) const;  // "" when absent
  bool has(std::string_view name) const;
};

class Origin;

class Conn {
 public:
  // Raw bytes; false once the peer is gone.
  bool send(std::string_view bytes);
  // A whole response with the given status, extra header lines ("Name: value")
  // and body; Content-Length is added unless noLength.
  bool respond(int status, const std::vector<std::string>& headers, std::string_view body, bool noLength = false);
  // Waits, giving up early (false) when the origin shuts down.
  bool pause(std::chrono::milliseconds d);
  // Keeps the connection open without a word until the origin shuts down.
  void stall();
  // Ends the response by closing the connection.
  void close();
  int n;  // this request's number, from 1

 private:
  friend class Origin;
  Conn(Origin& o, int fd, int n) : n(n), origin_(o), fd_(fd) {}
  Origin& origin_;
  int fd_;
  bool closed_ = false;
};

class Origin {
 public:
  using Steer = std::function<void(const OriginRequest&, Conn&)>;
  explicit Origin(Steer steer);
  ~Origin();  // shuts every connection and waits for the handlers
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;

  uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/file") const;
  std::vector<OriginRequest> requests() const;
  size_t count() const;
  // Waits until at least n requests arrived.
  bool waitRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  void setSteer(Steer s);

  // Serves content the way a good server does: 200, or 206 for "bytes=N-",
  // 416 beyond the end; optionally in pieces with a pause between them.
  static bool serveRange(const OriginRequest& r, Conn& c, std::string_view content, size_t piece = 0,
                         std::chrono::milliseconds gap = std::chrono::milliseconds(0));

 private:
  friend class Conn;
  void acceptLoop();
  void handle(int fd);

  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Steer steer_;
  std::vector<OriginRequest> requests_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Deterministic bytes of a given size.
std::string pattern(size_t n, uint32_t seed = 1);

// What a plain client read back from one request.
struct Reply {
  int status = 0;  // 0 when no whole head came
  std::string head, body;
  bool has(const std::string& line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
  bool hasName(const std::string& name) const { return head.find("\r\n" + name + ":") != std::string::npos; }
};

// One request to 127.0.0.1:port on a fresh connection, read to its end; the
// Host header names the port unless `host` is given.
Reply request(uint16_t port, const std::string& method, const std::string& target,
              const std::vector<std::string>& headers = {}, const std::string& host = "");

}  // namespace zp::dl::fixture
