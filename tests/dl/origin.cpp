#include "dl/origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace zp::dl::fixture {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

std::string OriginRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return "";
}

bool OriginRequest::has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequal(h.first, name); });
}

bool Conn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Conn::respond(int status, const std::vector<std::string>& headers, std::string_view body, bool noLength) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& h : headers) head += h + "\r\n";
  if (!noLength) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (noLength) head += "Connection: close\r\n";
  head += "\r\n";
  const bool ok = send(head) && send(body);
  if (noLength) close();
  return ok;
}

bool Conn::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(origin_.mu_);
  return !origin_.cv_.wait_for(lock, d, [&] { return origin_.stopping_.load(); });
}

void Conn::stall() {
  std::unique_lock lock(origin_.mu_);
  origin_.cv_.wait(lock, [&] { return origin_.stopping_.load(); });
}

void Conn::close() {
  if (closed_) return;
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

Origin::Origin(Steer steer) : steer_(std::move(steer)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listenFd_, 64);
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

Origin::~Origin() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::string Origin::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<OriginRequest> Origin::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t Origin::count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool Origin::waitRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void Origin::setSteer(Steer s) {
  std::lock_guard lock(mu_);
  steer_ = std::move(s);
}

void Origin::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { handle(fd); });
  }
}

void Origin::handle(int fd) {
  std::string in;
  char buf[4096];
  for (;;) {
    // One request: its head (GET has no body).
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) goto done;
      in.append(buf, static_cast<size_t>(n));
    }
    OriginRequest r;
    {
      const std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      size_t lineEnd = head.find("\r\n");
      const std::string first = head.substr(0, lineEnd);
      const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      r.method = first.substr(0, sp1);
      r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        const std::string line = head.substr(pos, e - pos);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
          size_t v = colon + 1;
          while (v < line.size() && line[v] == ' ') ++v;
          r.headers.emplace_back(line.substr(0, colon), line.substr(v));
        }
        pos = e + 2;
      }
    }
    Steer steer;
    int number;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      number = static_cast<int>(requests_.size());
      steer = steer_;
    }
    cv_.notify_all();
    Conn c(*this, fd, number);
    steer(r, c);
    if (c.closed_ || stopping_) break;
  }
done:
  ::shutdown(fd, SHUT_RDWR);
  std::lock_guard lock(mu_);
  fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
  ::close(fd);
}

bool Origin::serveRange(const OriginRequest& r, Conn& c, std::string_view content, size_t piece,
                        std::chrono::milliseconds gap) {
  size_t from = 0;
  int status = 200;
  std::vector<std::string> headers = {"Accept-Ranges: bytes"};
  const std::string range = r.header("Range");
  if (range.rfind("bytes=", 0) == 0 && range.back() == '-') {
    from = std::stoull(range.substr(6));
    if (from >= content.size()) {
      return c.respond(416, {"Content-Range: bytes */" + std::to_string(content.size())}, "");
    }
    status = 206;
    headers.push_back("Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(content.size() - 1) + "/" +
                      std::to_string(content.size()));
  }
  const std::string_view body = content.substr(from);
  if (piece == 0) return c.respond(status, headers, body);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& h : headers) head += h + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (!c.send(head)) return false;
  for (size_t at = 0; at < body.size(); at += piece) {
    if (!c.send(body.substr(at, piece))) return false;
    if (at + piece < body.size() && !c.pause(gap)) return false;
  }
  return true;
}

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

Reply request(uint16_t port, const std::string& method, const std::string& target,
              const std::vector<std::string>& headers, const std::string& host) {
  Reply r;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return r;
  }
  std::string req = method + " " + target +
                    " HTTP/1.1\r\nHost: " + (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) +
                    "\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = all.substr(0, end + 2);
  r.body = all.substr(end + 4);
  r.status = std::atoi(all.c_str() + 9);
  return r;
}

}  // namespace zp::dl::fixture
