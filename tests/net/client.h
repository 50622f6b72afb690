// A small HTTP/1.1 client for the server tests: one connection, every wait
// bounded, so a server fault fails a test instead of hanging it.
#pragma once

#include <utility>  // before Asio: its coroutine header needs std::exchange
// clang-format off
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
// clang-format on
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zp::net::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keepAlive = false;

  // The first value of a header, or nothing.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (beast::iequals(beast::string_view(k.data(), k.size()), beast::string_view(name.data(), name.size())))
        return v;
    return std::nullopt;
  }
  bool has(std::string_view name) const { return header(name).has_value(); }
};

class Client {
 public:
  static constexpr std::chrono::seconds kWait{30};

  explicit Client(uint16_t port) : port_(port), stream_(ioc_) {
    run([&](auto done) {
      stream_.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                            [done](beast::error_code ec) { done(ec, 0); });
    });
    connected_ = !ec_;
  }

  bool connected() const { return connected_; }
  const beast::error_code& lastError() const { return ec_; }

  bool send(std::string_view raw) {
    run([&](auto done) { asio::async_write(stream_, asio::buffer(raw.data(), raw.size()), done); });
    return !ec_;
  }

  // The Host header a browser sends to this server.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // "GET /x HTTP/1.1" with Host and the given header lines ("Name: value").
  bool sendRequest(std::string_view method, std::string_view target, const std::vector<std::string>& headers = {}) {
    std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + host() + "\r\n";
    for (const auto& h : headers) raw += h + "\r\n";
    raw += "\r\n";
    return send(raw);
  }

  // One response; a HEAD response carries no body whatever its headers say.
  std::optional<Reply> read(bool head = false, std::chrono::seconds limit = kWait) {
    http::response_parser<http::string_body> p;
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    p.header_limit(1 << 20);
    if (head) p.skip(true);
    run([&](auto done) { http::async_read(stream_, buf_, p, done); }, limit);
    if (ec_) return std::nullopt;
    Reply r;
    const auto& m = p.get();
    r.status = m.result_int();
    for (const auto& f : m) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = m.body();
    r.keepAlive = m.keep_alive();
    return r;
  }

  std::optional<Reply> request(std::string_view method, std::string_view target,
                               const std::vector<std::string>& headers = {}) {
    if (!sendRequest(method, target, headers)) return std::nullopt;
    return read(method == "HEAD");
  }

  // Some bytes, as they come.
  std::string readSome(std::chrono::seconds limit = kWait) {
    std::string out(64 * 1024, '\0');
    size_t n = 0;
    run(
        [&](auto done) {
          stream_.async_read_some(asio::buffer(out), [&n, done](beast::error_code ec, size_t k) {
            n = k;
            done(ec, k);
          });
        },
        limit);
    out.resize(n);
    return out;
  }

  // Everything up to the server's close; nothing when the wait ran out
  // first. Bytes already buffered by read() come first.
  std::optional<std::string> readToClose(std::chrono::seconds limit = kWait) {
    std::string all = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      std::string chunk = readSome(left);
      all += chunk;
      if (ec_ == beast::error::timeout) return std::nullopt;
      if (ec_) return all;  // end of stream or reset: the server closed
    }
  }

  void close() {
    beast::error_code ig;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ig);
    stream_.socket().close(ig);
  }

 private:
  template <class Start>
  void run(Start start, std::chrono::seconds limit = kWait) {
    ec_ = {};
    bool finished = false;
    stream_.expires_after(limit);
    start([this, &finished](beast::error_code ec, size_t) {
      ec_ = ec;
      finished = true;
    });
    ioc_.restart();
    ioc_.run();
    if (!finished) ec_ = asio::error::operation_aborted;
  }

  uint16_t port_;
  asio::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  beast::error_code ec_;
  bool connected_ = false;
};

}  // namespace zp::net::testing
