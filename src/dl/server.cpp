// The loopback file server that plays finished downloads back to the page,
// and the manager's shutdown.

#include "base/random.h"
#include "base/settings.h"
#include "dl/manager.h"
#include "dl/platform.h"
#include "net/http.h"

namespace zp::dl {

namespace {

// The page's player gets these types whatever the system's table says; for
// any other file the system's type stands.
struct ExtType {
  const char* ext;
  const char* type;
};
constexpr ExtType kVideoTypes[] = {
    {".mkv", "video/x-matroska"}, {".mp4", "video/mp4"},       {".m4v", "video/mp4"}, {".webm", "video/webm"},
    {".mov", "video/quicktime"},  {".avi", "video/x-msvideo"}, {".ts", "video/mp2t"}, {".m2ts", "video/mp2t"},
};

}  // namespace

Result<std::string> Manager::serve() {
  MutexLock lock(mu);
  if (!base.empty()) return base;
  auto token = randomHex(16);
  if (!token.ok()) return token.error();
  const std::string prefix = "/" + token.value() + "/f/";
  // The handler holds the manager weakly: the server is the manager's, not the other way round.
  std::weak_ptr<Manager> weak = weak_from_this();
  net::Router router;
  router.prefix(prefix, [weak, prefix](net::Request& r, net::Response& w) {
    auto self = weak.lock();
    if (!self) return net::writeError(w, 404, "this download isn't finished");
    const std::string id = r.path.substr(prefix.size());
    auto path = self->FilePath(id);
    if (!path.ok()) return net::writeError(w, 404, path.error().message());
    auto f = net::File::open(path.value());
    if (!f.ok()) return net::writeError(w, 404, f.error().message());
    auto info = f.value()->info();
    if (!info.ok()) return net::writeError(w, 404, info.error().message());
    const std::string ext = net::lowerExtension(path.value());
    std::string type;
    for (const auto& t : kVideoTypes)
      if (ext == t.ext) type = t.type;
    if (type.empty() && !ext.empty()) type = systemContentType(ext);
    if (!type.empty()) w.setHeader("Content-Type", type);
    net::serveContent(r, w, "", info->modTime, info->size, *f.value());
  });
  const std::string home = tuning_.homeHost.empty() ? std::string(settings::homeHost) : tuning_.homeHost;
  auto s = net::Server::listen(net::fileCors(
      home, net::tokenGate(token.value(), [router](net::Request& r, net::Response& w) { router(r, w); })));
  if (!s.ok()) return s.error();
  srv = std::shared_ptr<net::Server>(std::move(s).value());
  token_ = token.value();
  base = net::baseURL(srv->port(), token_);
  return base;
}

void Manager::Close() {
  std::shared_ptr<net::Server> server;
  {
    MutexLock lock(mu);
    for (auto& [id, src] : cancel) src->request_stop();
    for (auto& it : items)
      if (it->State == "running" || it->State == "queued") it->State = "paused";
    saveLocked(true);
    server = srv;
  }
  if (server) server->Close();
}

}  // namespace zp::dl
