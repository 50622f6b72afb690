// Origin checks of the loopback servers' cross-origin wrappers: which page
// origins may read the streams and the finished downloads.
#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>

#include "fuzz.h"
#include "net/http.h"

using zp::fuzz::hex;

namespace {

// An origin split by the generic URL syntax of RFC 3986:
// scheme "://" [userinfo "@"] host [":" port] path ["?" query] ["#" fragment].
struct Url {
  std::string scheme, userinfo, host, rest;
  std::optional<std::string> port;
  bool hasUserinfo = false;
};

std::optional<Url> split(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == s.npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(s[0]))) return std::nullopt;
  Url u;
  u.scheme = s.substr(0, colon);
  for (char c : u.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  s.remove_prefix(colon + 1);
  if (s.substr(0, 2) != "//") return std::nullopt;
  s.remove_prefix(2);
  const size_t end = std::min(s.find_first_of("/?#"), s.size());
  std::string_view authority = s.substr(0, end);
  u.rest = s.substr(end);
  if (const size_t at = authority.rfind('@'); at != authority.npos) {
    u.hasUserinfo = true;
    u.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  size_t hostEnd = 0;
  if (!authority.empty() && authority[0] == '[') {
    hostEnd = authority.find(']');
    if (hostEnd == authority.npos) return std::nullopt;
    ++hostEnd;
  } else {
    hostEnd = std::min(authority.find(':'), authority.size());
  }
  u.host = authority.substr(0, hostEnd);
  authority.remove_prefix(hostEnd);
  if (!authority.empty()) {
    if (authority[0] != ':') return std::nullopt;
    u.port = std::string(authority.substr(1));
    if (u.port->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  }
  return u;
}

// As a browser writes an origin: lower-case scheme and host names, a port
// only when it is not the scheme's default, written without leading zeros.
bool canonical(const Url& u) {
  if (u.hasUserinfo || !u.rest.empty() || u.host.empty()) return false;
  for (char c : u.scheme)
    if (std::isupper(static_cast<unsigned char>(c))) return false;
  size_t label = 0;
  for (char c : u.host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
      ++label;
    } else {
      return false;
    }
  }
  if (label == 0) return false;
  if (u.port) {
    const std::string& p = *u.port;
    if (p.empty() || p.size() > 5 || p[0] == '0' || std::stoi(p) > 65535) return false;
    if ((u.scheme == "http" && p == "80") || (u.scheme == "https" && p == "443")) return false;
  }
  return true;
}

bool portNumber(const std::optional<std::string>& p) {
  return !p || (!p->empty() && p->size() <= 5 && std::stoi(*p) <= 65535);
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

class Reply final : public zp::net::Response {
 public:
  void setHeader(std::string_view n, std::string v) override { headers[std::string(n)] = std::move(v); }
  void removeHeader(std::string_view n) override { headers.erase(std::string(n)); }
  std::optional<std::string> getHeader(std::string_view n) const override {
    auto it = headers.find(std::string(n));
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
  void writeHead(int s) override { status = s; }
  bool write(std::string_view d) override {
    body += d;
    return true;
  }
  bool headWritten() const override { return status != 0; }
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// The wrapper echoes exactly the admitted origins, answers OPTIONS itself
// and hands every other request to the routes.
void checkWrapper(const zp::net::Handler& cors, const std::string& method, const std::string& origin, bool admitted) {
  zp::net::Request r;
  r.method = method;
  if (!origin.empty()) r.headers.emplace_back("Origin", origin);
  Reply w;
  cors(r, w);
  const bool echoed = w.headers.count("Access-Control-Allow-Origin") > 0;
  ZP_FUZZ_CHECK(echoed == (admitted && !origin.empty()), hex(origin), method);
  if (echoed) {
    ZP_FUZZ_CHECK(w.headers["Access-Control-Allow-Origin"] == origin &&
                      w.headers["Access-Control-Allow-Private-Network"] == "true" &&
                      w.headers["Access-Control-Allow-Headers"] == "Range" &&
                      w.headers["Access-Control-Expose-Headers"] == "Content-Length, Content-Range, Accept-Ranges",
                  hex(origin));
  }
  ZP_FUZZ_CHECK(w.headers.size() == (echoed ? 4u : 0u) + (method == "OPTIONS" ? 0u : 1u), hex(origin), method);
  if (method == "OPTIONS") ZP_FUZZ_CHECK(w.status == 204 && w.body.empty(), method);
  else ZP_FUZZ_CHECK(w.status == 299 && w.headers["X-Inner"] == "1", method);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zp::fuzz::Input in(data, size);
  static const std::string kHosts[] = {"zephlora.app", "example.com", "localhost", "a.b.c"};
  std::string home = kHosts[in.byte() % 4];
  static const std::string kMethods[] = {"GET", "OPTIONS", "HEAD", "options", "POST"};
  const std::string method = kMethods[in.byte() % 5];
  const std::string origin(in.rest());

  const bool loop = zp::net::isLoopbackOrigin(origin);
  const bool homeOk = zp::net::isHomeOrigin(origin, home);
  const auto u = split(origin);

  // Loopback: only an http origin whose host a URL parser reads as
  // localhost or 127.0.0.1, with a port number at most, is admitted...
  if (loop)
    ZP_FUZZ_CHECK(u && u->scheme == "http" && !u->hasUserinfo && u->rest.empty() &&
                      (u->host == "localhost" || u->host == "127.0.0.1") && (!u->port || !u->port->empty()) &&
                      portNumber(u->port),
                  hex(origin));
  // Home: only an https origin at all, of the home host or a subdomain of
  // it, without user information, port or path...
  if (homeOk)
    ZP_FUZZ_CHECK(
        u && canonical(*u) && u->scheme == "https" && !u->port && (u->host == home || endsWith(u->host, "." + home)),
        hex(origin));
  // ...and every origin a browser can send is judged by its parts.
  if (u && canonical(*u)) {
    ZP_FUZZ_CHECK(loop == (u->scheme == "http" && (u->host == "localhost" || u->host == "127.0.0.1")), hex(origin));
    ZP_FUZZ_CHECK(homeOk == (u->scheme == "https" && !u->port && (u->host == home || endsWith(u->host, "." + home))),
                  hex(origin), home);
  }

  const zp::net::Handler inner = [](zp::net::Request&, zp::net::Response& w) {
    w.setHeader("X-Inner", "1");
    w.writeHead(299);
  };
  checkWrapper(zp::net::streamCors(home, inner), method, origin, homeOk || loop);
  checkWrapper(zp::net::fileCors(home, inner), method, origin, homeOk);
  return 0;
}
