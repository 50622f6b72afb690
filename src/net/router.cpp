// Routes and the cross-origin wrappers of the loopback servers.
#include "base/ascii.h"
#include "net/detail.h"
#include "net/http.h"

namespace zp::net {

void Router::exact(std::string path, Handler h) { exact_.emplace_back(std::move(path), std::move(h)); }

void Router::prefix(std::string path, Handler h) { prefix_.emplace_back(std::move(path), std::move(h)); }

void Router::operator()(Request& r, Response& w) const {
  for (const auto& [p, h] : exact_)
    if (r.path == p) return h(r, w);
  // The longest matching prefix wins.
  const Handler* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [p, h] : prefix_)
    if (r.path.starts_with(p) && (!best || p.size() > bestLen)) {
      best = &h;
      bestLen = p.size();
    }
  if (best) return (*best)(r, w);
  writeError(w, 404, "404 page not found");
}

// "https://" and the home host or a name under it, as a browser writes an
// origin: lower-case labels of letters, digits and hyphens, no port. Pages
// over plain http could be anyone's on the way.
Handler tokenGate(std::string token, Handler inner) {
  return [prefix = "/" + token, inner = std::move(inner)](Request& r, Response& w) {
    // A guess is compared whole, whatever its first wrong byte.
    const std::string_view path = r.path;
    const std::string_view head = path.substr(0, prefix.size());
    const bool ok = detail::equalSecret(head, prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
    if (!ok) return writeError(w, 404, "404 page not found");
    inner(r, w);
  };
}

bool isHomeOrigin(std::string_view origin, std::string_view homeHost) {
  constexpr std::string_view scheme = "https://";
  if (!origin.starts_with(scheme) || homeHost.empty()) return false;
  const std::string_view host = origin.substr(scheme.size());
  if (host == homeHost) return true;
  if (host.size() <= homeHost.size() + 1 || !host.ends_with(homeHost) || host[host.size() - homeHost.size() - 1] != '.')
    return false;
  size_t label = 0;
  for (char c : host.substr(0, host.size() - homeHost.size())) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      ++label;
    } else {
      return false;
    }
  }
  return true;
}

// An http origin naming the host exactly: "http://" host [":" port], where
// a plain prefix test would also pass "http://localhost.attacker.example".
bool isLoopbackOrigin(std::string_view origin) {
  constexpr std::string_view scheme = "http://";
  if (!origin.starts_with(scheme)) return false;
  std::string_view rest = origin.substr(scheme.size());
  std::string_view host = rest, port;
  if (const size_t colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.size() > 5 || !ascii::parseDigits<uint16_t>(port)) return false;
  }
  return host == "localhost" || host == "127.0.0.1";
}

namespace {

Handler corsWrapper(std::function<bool(std::string_view)> admitted, Handler inner) {
  return [admitted = std::move(admitted), inner = std::move(inner)](Request& r, Response& w) {
    const std::string origin = r.header("Origin");
    if (!origin.empty() && admitted(origin)) {
      w.setHeader("Access-Control-Allow-Origin", origin);
      w.setHeader("Access-Control-Allow-Private-Network", "true");
      w.setHeader("Access-Control-Allow-Headers", "Range");
      w.setHeader("Access-Control-Expose-Headers", "Content-Length, Content-Range, Accept-Ranges");
    }
    if (r.method == "OPTIONS") {
      w.writeHead(204);
      return;
    }
    inner(r, w);
  };
}

}  // namespace

Handler streamCors(std::string homeHost, Handler inner) {
  return corsWrapper(
      [homeHost = std::move(homeHost)](std::string_view o) { return isHomeOrigin(o, homeHost) || isLoopbackOrigin(o); },
      std::move(inner));
}

Handler fileCors(std::string homeHost, Handler inner) {
  return corsWrapper([homeHost = std::move(homeHost)](std::string_view o) { return isHomeOrigin(o, homeHost); },
                     std::move(inner));
}

}  // namespace zp::net
