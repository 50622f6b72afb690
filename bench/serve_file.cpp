// zp_serve_file FILE: serves one file on the loopback service the way the
// file server does (open per request, type by extension, modification time,
// ranged serving), prints its URL and runs until killed.
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "net/http.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zp_serve_file FILE\n");
    return 2;
  }
  const std::string path = argv[1];
  const std::string type = zp::net::typeByExtension(path);
  auto srv = zp::net::Server::listen([&](zp::net::Request& r, zp::net::Response& w) {
    auto f = zp::net::File::open(path);
    if (!f.ok()) return zp::net::writeError(w, 404, f.error().message());
    auto info = f.value()->info();
    if (!info.ok()) return zp::net::writeError(w, 500, info.error().message());
    if (!type.empty()) w.setHeader("Content-Type", type);
    zp::net::serveContent(r, w, "", info->modTime, info->size, *f.value());
  });
  if (!srv.ok()) {
    std::fprintf(stderr, "%s\n", srv.error().message().c_str());
    return 1;
  }
  std::printf("%s/file\n", zp::net::baseURL(srv.value()->port(), "bench").c_str());
  std::fflush(stdout);
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock l(m);
  cv.wait(l, [] { return false; });
}
