// The loopback server. The server's one Asio thread reads requests and keeps
// idle connections, so a connection that sends nothing costs no thread. A
// request, once read, gets a thread of its own that runs the handler with
// blocking calls, so a handler waiting for torrent data holds up nobody else;
// its socket operations still run on the Asio thread: that thread alone
// touches sockets, which makes Close, the time limits, the connection cap and
// the disconnect watcher free of races with the request threads.
#include <atomic>
#include <utility>  // before Asio: its coroutine header needs std::exchange
// clang-format off
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
// clang-format on
#include <condition_variable>
#include <exception>
#include <memory>
#include <set>
#include <thread>

#include "base/ascii.h"
#include "base/log.h"
#include "base/mutex.h"
#include "net/detail.h"
#include "net/http.h"

namespace zp::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr uint32_t kHeaderLimit = 64 * 1024;
constexpr uint64_t kBodyLimit = 1024 * 1024;
// Bytes a client may send ahead while its request is being answered.
constexpr size_t kAheadLimit = 64 * 1024;

using ascii::equalFold;

std::string reasonPhrase(int status) {
  const auto r = http::obsolete_reason(static_cast<http::status>(status));
  if (r == "<unknown-status>") return "status code " + std::to_string(status);
  return std::string(r);
}

bool isBeastParseError(const error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::short_read &&
         ec != http::error::need_more && ec != http::error::need_buffer;
}

// Every route sits under the server's secret token, the path's first
// segment; the log names the route without it.
std::string routeOf(std::string_view path) {
  const size_t next = path.size() > 1 ? path.find('/', 1) : std::string_view::npos;
  return next == std::string_view::npos ? "/" : std::string(path.substr(next));
}

class ServerImpl;
class ConnResponse;

using Done = std::function<void(error_code, size_t)>;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(ServerImpl& srv, tcp::socket sock);
  // I/O thread: waits for the next request (the first one when first) and
  // hands it to a thread of its own once its headers and body are in.
  void readNext(bool first);
  void abort();  // I/O thread: Close, or room made for a newer connection
  // I/O thread: waiting for a request rather than answering one, and since when.
  bool waiting() const { return waiting_; }
  std::chrono::steady_clock::time_point waitingSince() const { return waitingSince_; }

  // Runs start(done) on the I/O thread and waits until done is called there.
  template <class Start>
  std::pair<error_code, size_t> await(Start start);

  bool writeAll(const std::vector<asio::const_buffer>& bufs);
  void markGone();

 private:
  friend class ConnResponse;
  void armTimer(std::chrono::milliseconds limit);
  void disarmTimer();
  void readHeader();
  void readBody();
  void readDone(error_code ec);
  bool serveOne(error_code ec);
  void finish();  // I/O thread: close and leave the server
  void reply(int status, std::string_view message);
  void lingerClose();
  void drain(const Done& done);
  void startWatch();
  void stopWatch();
  void watchRead();
  void closeSocket();

  ServerImpl& srv_;
  asio::io_context& ioc_;
  // I/O thread only.
  tcp::socket sock_;
  asio::steady_timer timer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool waiting_ = false;
  std::chrono::steady_clock::time_point waitingSince_;
  bool timing_ = false;  // timer_ is armed against a slow or idle client
  uint64_t timerGen_ = 0;
  bool watching_ = false;
  bool watchStopping_ = false;
  Done watchDone_;
  std::array<char, 4096> watchBuf_{};
  // Handed between the threads through await.
  std::string ahead_;
  beast::flat_buffer buf_;
  // Shared with Close and the watcher.
  Mutex m_;
  std::shared_ptr<std::stop_source> active_ GUARDED_BY(m_);
  bool gone_ GUARDED_BY(m_) = false;
};

class ServerImpl final : public Server {
 public:
  ServerImpl(Handler h, Limits limits)
      : handler_(std::move(h)), limits_(limits), acceptor_(ioc_), guard_(ioc_.get_executor()) {
    if (limits_.maxConns == 0) limits_.maxConns = 1;
  }
  ~ServerImpl() override;

  Error start();
  uint16_t port() const override { return port_; }
  std::string address() const override { return "127.0.0.1:" + std::to_string(port_); }
  size_t connections() const override { return open_.load(); }
  size_t busyThreads() const override {
    MutexLock l(threadsMu_);
    return static_cast<size_t>(threads_);
  }
  void Close() override;

  asio::io_context& ioc() { return ioc_; }
  const Handler& handler() const { return handler_; }
  const Limits& limits() const { return limits_; }
  bool closed() const { return closedFlag_.load(); }
  bool closedIo() const { return closedIo_; }
  // I/O thread: the connection has left; or it waits for a request now and
  // could make room for a newer one.
  void forget(const std::shared_ptr<Conn>& c);
  void roomMade();
  // Runs work on a thread of its own, then `after` on the I/O thread; false
  // when no thread could be had.
  bool spawn(std::function<void()> work, std::function<void()> after);

 private:
  void accept();
  void admit(tcp::socket s);
  bool makeRoom();
  void threadDone(std::function<void()> after);

  Handler handler_;
  Limits limits_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread ioThread_;
  uint16_t port_ = 0;
  // I/O thread only.
  std::set<std::shared_ptr<Conn>> conns_;
  std::atomic<size_t> open_{0};  // conns_.size(), for other threads
  // Accepted while every connection was busy; admitted when room is made.
  std::optional<tcp::socket> held_;
  bool accepting_ = false;  // an accept is pending
  bool closedIo_ = false;
  std::unique_ptr<asio::steady_timer> retry_;
  std::chrono::milliseconds backoff_{0};
  // Close, one at a time; closedFlag_ is read without it.
  Mutex closeMu_;
  std::atomic<bool> closedFlag_{false};
  // Request threads still running.
  mutable Mutex threadsMu_;
  std::condition_variable threadsCv_;
  int threads_ GUARDED_BY(threadsMu_) = 0;
};

// A handler's response on one connection.
class ConnResponse final : public Response {
 public:
  ConnResponse(Conn& c, bool head, bool http10, bool keepAlive)
      : c_(c), head_(head), http10_(http10), keepAlive_(keepAlive) {}

  void setHeader(std::string_view name, std::string value) override {
    if (written_) return;
    for (auto& [k, v] : headers_)
      if (equalFold(k, name)) {
        v = std::move(value);
        return;
      }
    headers_.emplace_back(std::string(name), std::move(value));
  }
  void removeHeader(std::string_view name) override {
    if (written_) return;
    std::erase_if(headers_, [&](const auto& kv) { return equalFold(kv.first, name); });
  }
  std::optional<std::string> getHeader(std::string_view name) const override {
    for (const auto& [k, v] : headers_)
      if (equalFold(k, name)) return v;
    return std::nullopt;
  }
  bool headWritten() const override { return written_; }

  void writeHead(int status) override;
  bool write(std::string_view data) override;
  // After the handler: completes the body. True when the connection can
  // carry another request.
  bool finish();

 private:
  enum class Framing { none, length, chunked, untilClose };
  bool send(std::string_view data);
  void removeHeaderNow(std::string_view name) {
    std::erase_if(headers_, [&](const auto& kv) { return equalFold(kv.first, name); });
  }

  Conn& c_;
  bool head_;
  bool http10_;
  bool keepAlive_;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool written_ = false;
  bool bodyAllowed_ = true;
  Framing framing_ = Framing::none;
  int64_t remaining_ = 0;
  std::string pendingHead_;
  bool broken_ = false;
};

void ConnResponse::writeHead(int status) {
  if (written_) return;
  written_ = true;
  bodyAllowed_ = !(status < 200 || status == 204 || status == 304);
  if (status < 200 || status == 204) {
    removeHeaderNow("Content-Length");
    removeHeaderNow("Transfer-Encoding");
  }
  std::optional<int64_t> length;
  if (auto cl = getHeader("Content-Length")) {
    length = ascii::parseDigits<int64_t>(*cl);
    if (!length) removeHeaderNow("Content-Length");
  }
  removeHeaderNow("Transfer-Encoding");
  if (head_ || !bodyAllowed_) {
    framing_ = Framing::none;
  } else if (length) {
    framing_ = Framing::length;
    remaining_ = *length;
  } else if (!http10_) {
    framing_ = Framing::chunked;
    headers_.emplace_back("Transfer-Encoding", "chunked");
  } else {
    framing_ = Framing::untilClose;
    keepAlive_ = false;
  }
  removeHeaderNow("Connection");
  if (!keepAlive_) headers_.emplace_back("Connection", "close");
  else if (http10_) headers_.emplace_back("Connection", "keep-alive");
  if (!getHeader("Date")) headers_.emplace_back("Date", detail::httpDate(std::chrono::system_clock::now()));

  std::string& h = pendingHead_;
  h = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  for (const auto& [k, v] : headers_) {
    // A value may not break the header block.
    std::string val = v;
    for (char& ch : val)
      if (ch == '\r' || ch == '\n') ch = ' ';
    h += k + ": " + val + "\r\n";
  }
  h += "\r\n";
}

bool ConnResponse::send(std::string_view data) {
  std::vector<asio::const_buffer> bufs;
  if (!pendingHead_.empty()) bufs.emplace_back(pendingHead_.data(), pendingHead_.size());
  std::string prefix;
  if (framing_ == Framing::chunked && !data.empty()) {
    for (size_t n = data.size(); n; n >>= 4) prefix.insert(prefix.begin(), "0123456789abcdef"[n & 15]);
    prefix += "\r\n";
    bufs.emplace_back(prefix.data(), prefix.size());
    bufs.emplace_back(data.data(), data.size());
    bufs.emplace_back("\r\n", 2);
  } else if (!data.empty()) {
    bufs.emplace_back(data.data(), data.size());
  }
  if (bufs.empty()) return true;
  const bool ok = c_.writeAll(bufs);
  pendingHead_.clear();
  if (!ok) broken_ = true;
  return ok;
}

bool ConnResponse::write(std::string_view data) {
  if (!written_) writeHead(200);
  if (broken_) return false;
  switch (framing_) {
    case Framing::none: return head_ && bodyAllowed_;
    case Framing::length:
      if (static_cast<int64_t>(data.size()) > remaining_) return false;
      remaining_ -= static_cast<int64_t>(data.size());
      return data.empty() ? true : send(data);
    case Framing::chunked:
    case Framing::untilClose: return data.empty() ? true : send(data);
  }
  return false;
}

bool ConnResponse::finish() {
  if (!written_) {
    if (!getHeader("Content-Length")) setHeader("Content-Length", "0");
    writeHead(200);
  }
  if (broken_) return false;
  if (framing_ == Framing::chunked) {
    std::vector<asio::const_buffer> bufs;
    if (!pendingHead_.empty()) bufs.emplace_back(pendingHead_.data(), pendingHead_.size());
    bufs.emplace_back("0\r\n\r\n", 5);
    if (!c_.writeAll(bufs)) return false;
    pendingHead_.clear();
  } else if (!send({})) {
    return false;
  }
  // A body short of its declared length leaves the client no way to find
  // the next response.
  if (framing_ == Framing::length && remaining_ > 0) return false;
  return keepAlive_;
}

// ---- Conn ----

Conn::Conn(ServerImpl& srv, tcp::socket sock) : srv_(srv), ioc_(srv.ioc()), sock_(std::move(sock)), timer_(srv.ioc()) {}

template <class Start>
std::pair<error_code, size_t> Conn::await(Start start) {
  Mutex m;
  std::condition_variable cv;
  bool finished = false;
  error_code result;
  size_t count = 0;
  Done done = [&](error_code ec, size_t n) {
    MutexLock l(m);
    result = ec;
    count = n;
    finished = true;
    cv.notify_one();
  };
  asio::post(ioc_, [&] { start(done); });
  UniqueLock l(m);
  cv.wait(l.native(), [&] { return finished; });
  return {result, count};
}

void Conn::markGone() {
  std::shared_ptr<std::stop_source> s;
  {
    MutexLock l(m_);
    gone_ = true;
    s = active_;
  }
  if (s) s->request_stop();
}

void Conn::abort() {
  error_code ig;
  sock_.shutdown(tcp::socket::shutdown_both, ig);
  sock_.close(ig);
  timer_.cancel();
  markGone();
}

void Conn::closeSocket() {
  error_code ig;
  if (sock_.is_open()) {
    sock_.shutdown(tcp::socket::shutdown_both, ig);
    sock_.close(ig);
  }
  timer_.cancel();
}

bool Conn::writeAll(const std::vector<asio::const_buffer>& bufs) {
  auto self = shared_from_this();
  auto [ec, n] = await(
      [&](const Done& done) { asio::async_write(sock_, bufs, [self, done](error_code e, size_t k) { done(e, k); }); });
  if (ec) {
    markGone();
    return false;
  }
  return true;
}

void Conn::readNext(bool first) {
  if (srv_.closedIo() || !sock_.is_open()) return finish();
  waiting_ = true;
  waitingSince_ = std::chrono::steady_clock::now();
  srv_.roomMade();
  if (first || buf_.size() != 0) return readHeader();
  // Idle between requests: the header limit starts with the next request's
  // first byte, the idle limit now.
  auto self = shared_from_this();
  armTimer(srv_.limits().idle);
  sock_.async_wait(tcp::socket::wait_read, [self](error_code ec) {
    self->disarmTimer();
    if (ec || self->srv_.closedIo() || !self->sock_.is_open()) return self->finish();
    self->readHeader();
  });
}

// A client too slow with its request, or idle too long, is dropped without
// an answer.
void Conn::armTimer(std::chrono::milliseconds limit) {
  auto self = shared_from_this();
  timing_ = true;
  const uint64_t gen = ++timerGen_;
  timer_.expires_after(limit);
  timer_.async_wait([self, gen](error_code ec) {
    // An expiry already queued when the timer was re-armed is stale.
    if (ec || !self->timing_ || gen != self->timerGen_) return;
    self->closeSocket();
  });
}

void Conn::disarmTimer() {
  timing_ = false;
  timer_.cancel();
}

void Conn::readHeader() {
  auto self = shared_from_this();
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(kBodyLimit);
  armTimer(srv_.limits().header);
  http::async_read_header(sock_, buf_, *parser_, [self](error_code ec, size_t) {
    self->disarmTimer();
    if (ec || self->parser_->is_done()) return self->readDone(ec);
    self->readBody();
  });
}

// Handlers take no body; it is read only to keep the connection usable.
void Conn::readBody() {
  auto self = shared_from_this();
  armTimer(srv_.limits().idle);
  http::async_read(sock_, buf_, *parser_, [self](error_code ec, size_t) {
    self->disarmTimer();
    self->readDone(ec);
  });
}

// A request is in, or a bad one needs its answer: either way a thread of
// its own takes over. Anything else (the client left, a time limit, Close,
// room made for a newer connection) ends the connection here.
void Conn::readDone(error_code ec) {
  if (srv_.closedIo() || !sock_.is_open()) return finish();
  const bool refusable = ec == http::error::header_limit || ec == http::error::body_limit || isBeastParseError(ec);
  if (ec && !refusable) return finish();
  waiting_ = false;
  auto self = shared_from_this();
  auto keep = std::make_shared<bool>(false);
  if (!srv_.spawn([self, keep, ec] { *keep = self->serveOne(ec); },
                  [self, keep] {
                    if (*keep) self->readNext(false);
                    else self->finish();
                  }))
    finish();
}

void Conn::finish() {
  waiting_ = false;
  closeSocket();
  srv_.forget(shared_from_this());
}

void Conn::startWatch() {
  auto self = shared_from_this();
  asio::post(ioc_, [self] {
    self->watching_ = true;
    self->watchStopping_ = false;
    self->watchRead();
  });
}

// While the handler runs, a read stays pending on the socket: it learns at
// once when the client goes away, and keeps what a client sends ahead for
// the next request.
void Conn::watchRead() {
  auto self = shared_from_this();
  sock_.async_read_some(asio::buffer(watchBuf_), [self](error_code ec, size_t n) {
    self->ahead_.append(self->watchBuf_.data(), n);
    auto stop = [&] {
      self->watching_ = false;
      if (self->watchDone_) {
        auto d = std::move(self->watchDone_);
        self->watchDone_ = nullptr;
        d({}, 0);
      }
    };
    if (self->watchStopping_) return stop();
    if (ec) {
      self->markGone();
      return stop();
    }
    if (self->ahead_.size() >= kAheadLimit) return stop();
    self->watchRead();
  });
}

void Conn::stopWatch() {
  await([&](const Done& done) {
    if (!watching_) return done({}, 0);
    watchStopping_ = true;
    watchDone_ = done;
    error_code ig;
    sock_.cancel(ig);
  });
  if (!ahead_.empty()) {
    auto mb = buf_.prepare(ahead_.size());
    asio::buffer_copy(mb, asio::buffer(ahead_));
    buf_.commit(ahead_.size());
    ahead_.clear();
  }
}

void Conn::reply(int status, std::string_view message) {
  ConnResponse w(*this, false, false, false);
  writeError(w, status, message);
  w.finish();
  lingerClose();
}

// After an error answer the client may still be sending; closing with unread
// bytes would reset the connection and could destroy the answer before the
// client reads it. So: stop sending, discard what comes for at most a second,
// then close.
void Conn::lingerClose() {
  auto self = shared_from_this();
  await([&](const Done& done) {
    error_code ig;
    sock_.shutdown(tcp::socket::shutdown_send, ig);
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait([self](error_code ec) {
      if (ec) return;
      error_code i;
      self->sock_.close(i);
    });
    drain(done);
  });
}

void Conn::drain(const Done& done) {
  auto self = shared_from_this();
  sock_.async_read_some(asio::buffer(watchBuf_), [self, done](error_code ec, size_t) {
    if (!ec) return self->drain(done);
    self->timer_.cancel();
    done(ec, 0);
  });
}

// The answer to one request that readNext read; false when the connection
// is finished.
bool Conn::serveOne(error_code ec) {
  auto refuse = [&](const error_code& ec) {
    if (ec == http::error::header_limit) reply(431, "431 Request Header Fields Too Large");
    else if (ec == http::error::body_limit) reply(413, "413 Request Entity Too Large");
    else if (isBeastParseError(ec)) reply(400, "400 Bad Request");
    return false;
  };
  if (ec) return refuse(ec);
  const auto& msg = parser_->get();
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  auto target = detail::parseTarget(r.target);
  if (!target || (msg.version() == 11 && msg.find(http::field::host) == msg.end()) ||
      msg.count(http::field::host) > 1) {
    reply(400, "400 Bad Request");
    return false;
  }
  // A page that rebinds its own name to 127.0.0.1 reaches this port with
  // that name in Host: only our own address is answered, before any route.
  const auto host = msg.find(http::field::host);
  if (host == msg.end() ||
      !detail::isOwnHost(std::string_view(host->value().data(), host->value().size()), srv_.port()) ||
      (!target->authority.empty() && !detail::isOwnHost(target->authority, srv_.port()))) {
    reply(421, "421 Misdirected Request");
    return false;
  }
  r.path = std::move(target->path);
  r.rawQuery = std::move(target->rawQuery);
  r.query = detail::parseQuery(r.rawQuery);
  for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

  auto stop = std::make_shared<std::stop_source>();
  r.cancelled = stop->get_token();
  {
    MutexLock l(m_);
    active_ = stop;
    if (gone_) stop->request_stop();
  }
  if (srv_.closed()) stop->request_stop();

  ConnResponse w(*this, r.method == "HEAD", msg.version() == 10, msg.keep_alive());
  startWatch();
  bool failed = false;
  try {
    srv_.handler()(r, w);
  } catch (const std::exception& e) {
    failed = true;
    log::printf("http: handler for %s %s failed: %s", r.method, routeOf(r.path), e.what());
  } catch (...) {
    failed = true;
    log::printf("http: handler for %s %s failed", r.method, routeOf(r.path));
  }
  stopWatch();
  {
    MutexLock l(m_);
    active_.reset();
  }
  if (failed) {
    if (!w.headWritten()) writeError(w, 500, "500 Internal Server Error");
    w.finish();
    return false;
  }
  const bool keep = w.finish();
  MutexLock l(m_);
  return keep && !gone_ && !srv_.closed();
}

// ---- ServerImpl ----

Error ServerImpl::start() {
  error_code ec;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen tcp 127.0.0.1:0: " + ec.message());
  port_ = acceptor_.local_endpoint(ec).port();
  if (ec) return Error("listen tcp 127.0.0.1:0: " + ec.message());
  accept();
  try {
    ioThread_ = std::thread([this] { ioc_.run(); });
  } catch (const std::system_error& e) {
    return Error(std::string("http server: ") + e.what());
  }
  return {};
}

void ServerImpl::accept() {
  if (closedIo_ || accepting_ || held_) return;
  accepting_ = true;
  acceptor_.async_accept([this](error_code ec, tcp::socket s) {
    accepting_ = false;
    if (closedIo_) return;
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      // Out of descriptors and the like: try again a little later.
      backoff_ = std::min<std::chrono::milliseconds>(backoff_.count() ? backoff_ * 2 : std::chrono::milliseconds(5),
                                                     std::chrono::seconds(1));
      retry_ = std::make_unique<asio::steady_timer>(ioc_, backoff_);
      retry_->async_wait([this](error_code e) {
        if (!e && !closedIo_) accept();
      });
      return;
    }
    backoff_ = std::chrono::milliseconds(0);
    if (!makeRoom()) {
      // Every connection is answering a request: this one waits, unread,
      // and the listen queue holds the ones after it.
      held_.emplace(std::move(s));
      return;
    }
    admit(std::move(s));
    accept();
  });
}

// At the cap, closes the connection that has waited longest for a request;
// false when every connection is answering one.
bool ServerImpl::makeRoom() {
  if (conns_.size() < limits_.maxConns) return true;
  std::shared_ptr<Conn> oldest;
  for (const auto& c : conns_)
    if (c->waiting() && (!oldest || c->waitingSince() < oldest->waitingSince())) oldest = c;
  if (!oldest) return false;
  oldest->abort();
  conns_.erase(oldest);
  open_.store(conns_.size());
  return true;
}

void ServerImpl::admit(tcp::socket s) {
  // Headers and body go out in separate writes; Nagle would hold the
  // second until the client's delayed acknowledgement (40 ms on Linux).
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  auto c = std::make_shared<Conn>(*this, std::move(s));
  conns_.insert(c);
  open_.store(conns_.size());
  c->readNext(true);
}

void ServerImpl::forget(const std::shared_ptr<Conn>& c) {
  conns_.erase(c);
  open_.store(conns_.size());
  roomMade();
}

void ServerImpl::roomMade() {
  if (closedIo_) return;
  if (held_ && makeRoom()) {
    tcp::socket s = std::move(*held_);
    held_.reset();
    admit(std::move(s));
  }
  if (!held_) accept();
}

bool ServerImpl::spawn(std::function<void()> work, std::function<void()> after) {
  {
    MutexLock l(threadsMu_);
    ++threads_;
  }
  try {
    std::thread([this, work = std::move(work), after = std::move(after)]() mutable {
      work();
      work = nullptr;
      threadDone(std::move(after));
    }).detach();
    return true;
  } catch (const std::system_error&) {
    threadDone(nullptr);
    return false;
  }
}

// The thread counts as done before the connection can wait for, and be
// evicted for, a newer one: busy threads never outnumber connections. The
// post happens under the lock the destructor waits on, so the I/O context
// is still there.
void ServerImpl::threadDone(std::function<void()> after) {
  MutexLock l(threadsMu_);
  --threads_;
  if (after) asio::post(ioc_, std::move(after));
  threadsCv_.notify_all();
}

void ServerImpl::Close() {
  MutexLock l(closeMu_);
  if (closedFlag_.load()) return;
  closedFlag_.store(true);
  auto work = [this] {
    closedIo_ = true;
    error_code ig;
    acceptor_.close(ig);
    if (retry_) retry_->cancel();
    if (held_) held_->close(ig);
    held_.reset();
    for (const auto& c : conns_) c->abort();
  };
  if (ioc_.get_executor().running_in_this_thread() || !ioThread_.joinable()) {
    work();
    return;
  }
  Mutex m;
  std::condition_variable cv;
  bool finished = false;
  asio::post(ioc_, [&] {
    work();
    MutexLock g(m);
    finished = true;
    cv.notify_one();
  });
  UniqueLock u(m);
  cv.wait(u.native(), [&] { return finished; });
}

ServerImpl::~ServerImpl() {
  Close();
  {
    UniqueLock l(threadsMu_);
    threadsCv_.wait(l.native(), [&]() REQUIRES(threadsMu_) { return threads_ == 0; });
  }
  guard_.reset();
  if (ioThread_.joinable()) ioThread_.join();
}

}  // namespace

Result<std::unique_ptr<Server>> Server::listen(Handler handler, Limits limits) {
  auto s = std::make_unique<ServerImpl>(std::move(handler), limits);
  if (Error e = s->start()) return e;
  return std::unique_ptr<Server>(std::move(s));
}

void writeError(Response& w, int status, std::string_view message) {
  std::string body(message);
  body += '\n';
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setHeader("Content-Length", std::to_string(body.size()));
  w.writeHead(status);
  w.write(body);
}

}  // namespace zp::net
