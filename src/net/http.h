// The loopback HTTP service: a server on 127.0.0.1 with a system-chosen port,
// a thread for each request being answered, a 10-second limit on reading
// request headers, idle connections closed after 30 seconds and at most 64
// connections at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zp::net {

struct Request {
  std::string method;                                        // as sent, e.g. "GET", "HEAD", "OPTIONS"
  std::string target;                                        // the raw request target
  std::string path;                                          // percent-decoded path, without the query
  std::string rawQuery;                                      // the text after '?', undecoded
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
  // Stops when the client disconnects or the server closes (or a write
  // fails), so a handler waiting for data can give up. Its stop callbacks run
  // on the server's I/O thread and must not block.
  std::stop_token cancelled;

  // The first value of a header (names compared regardless of case), or "".
  std::string header(std::string_view name) const;
  // The first value of a query key, or nothing when the key is absent.
  std::optional<std::string> queryValue(std::string_view key) const;
  // Every value of a query key, in order.
  std::vector<std::string> queryValues(std::string_view key) const;
};

// A handler's view of its response. Headers are collected until writeHead (or
// the first write, which sends 200); the body goes straight to the socket.
class Response {
 public:
  virtual ~Response() = default;
  // Replaces the header's value; ignored after writeHead.
  virtual void setHeader(std::string_view name, std::string value) = 0;
  virtual void removeHeader(std::string_view name) = 0;
  virtual std::optional<std::string> getHeader(std::string_view name) const = 0;
  // Sends the status line and headers; they leave together with the first
  // body bytes, or when the handler returns. Without a Content-Length the
  // body is chunked (HTTP/1.0: runs to the close), or absent for HEAD and for
  // statuses that carry none.
  virtual void writeHead(int status) = 0;
  // Sends body bytes; false once the connection is broken. A HEAD response
  // discards them (true); a status that carries no body (1xx, 204, 304) and
  // bytes beyond a declared Content-Length are refused (false).
  virtual bool write(std::string_view data) = 0;
  virtual bool headWritten() const = 0;
};

using Handler = std::function<void(Request&, Response&)>;

// The standard plain-text error reply: the status, the message and a line
// break, "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff".
void writeError(Response& w, int status, std::string_view message);

// What one server lets its clients hold.
struct Limits {
  // Connections open at once. A browser opens at most six per host, and a
  // player streaming several files, or a page with two players, some more;
  // 64 leaves room for all of them while bounding descriptors and threads.
  // When a new connection arrives at the cap, the connection that has waited
  // longest for its next request (or for the rest of one) is closed to make
  // room. When every connection is answering a request, a new one waits in
  // the listen queue until one finishes or turns idle.
  size_t maxConns = 64;
  // From a request's first byte to the end of its headers.
  std::chrono::milliseconds header{std::chrono::seconds(10)};
  // A kept-alive connection with no request (or a request body that stops
  // arriving) is closed after this long. A response in progress has no limit.
  std::chrono::milliseconds idle{std::chrono::seconds(30)};
};

class Server {
 public:
  // Listens on 127.0.0.1 with a port chosen by the system and serves until
  // Close. A request whose Host (or absolute target) is not
  // "127.0.0.1:port" or "localhost:port" gets 421 before the handler runs. Headers are read and idle connections wait
  // on the server's I/O thread; each request gets a thread of its own while it is answered. Connections stay open
  // between requests (HTTP/1.1 keep-alive); a bad request gets 400, headers over 64 KiB get 431.
  static Result<std::unique_ptr<Server>> listen(Handler handler, Limits limits = {});
  // Closes, then waits for the connection threads: handlers must give up
  // when Request::cancelled fires, and no handler may destroy its server.
  virtual ~Server() = default;
  virtual uint16_t port() const = 0;
  // "127.0.0.1:port"
  virtual std::string address() const = 0;
  // Connections open now, and threads answering requests now.
  virtual size_t connections() const = 0;
  virtual size_t busyThreads() const = 0;
  // Shuts the listener and every open connection at once and fires every
  // running request's cancelled token; a handler's next write fails. Returns
  // without waiting for handlers. Idempotent.
  virtual void Close() = 0;
};

// "http://127.0.0.1:%d/%s"
std::string baseURL(uint16_t port, std::string_view token);

// Routes requests on exact paths and path prefixes; anything else is 404.
class Router {
 public:
  void exact(std::string path, Handler h);
  void prefix(std::string path, Handler h);
  void operator()(Request& r, Response& w) const;

 private:
  std::vector<std::pair<std::string, Handler>> exact_;
  std::vector<std::pair<std::string, Handler>> prefix_;
};

// Passes on only requests whose path begins with "/" + token (the whole
// first segment), compared in constant time; others get 404 as from a router.
Handler tokenGate(std::string token, Handler inner);

// Cross-origin wrappers. Admitted origins get the origin echoed,
// "Access-Control-Allow-Private-Network: true", "Access-Control-Allow-Headers:
// Range" and "Access-Control-Expose-Headers: Content-Length, Content-Range,
// Accept-Ranges"; OPTIONS answers 204 before any route, whatever the origin.
bool isHomeOrigin(std::string_view origin, std::string_view homeHost);  // https: the host or a subdomain, no port
bool isLoopbackOrigin(std::string_view origin);           // http origin of host "localhost" or "127.0.0.1", any port
Handler streamCors(std::string homeHost, Handler inner);  // home, its subdomains, loopback development origins
Handler fileCors(std::string homeHost, Handler inner);    // home and its subdomains only

// A seekable source of bytes for ranged serving (a torrent reader, a file).
class ReadSeeker {
 public:
  virtual ~ReadSeeker() = default;
  virtual Error seek(int64_t offset) = 0;
  // Up to n bytes at the current position; 0 at the end.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

using ModTime = std::optional<std::chrono::system_clock::time_point>;

// Serves content with byte ranges: HEAD and GET, 206 for one range, a
// multipart/byteranges answer for several, 416 with "bytes */size" for an
// unsatisfiable range, Accept-Ranges and Content-Length always; with a
// modification time, Last-Modified and the conditional requests of RFC 9110.
// The type comes from the name's extension, else from sniffing the first 512
// bytes, unless the handler set Content-Type already.
// Ranges apply to GET and HEAD; other methods get the whole content. A
// malformed byte range answers 416 as well; a unit other than bytes, or
// ranges adding up to more than the whole, get the whole content. Once the
// head has gone out, a failing source ends the connection short of its
// Content-Length.
void serveContent(Request& r, Response& w, std::string_view name, ModTime modtime, int64_t size, ReadSeeker& content);

// A file as a ReadSeeker.
Result<std::unique_ptr<ReadSeeker>> openFile(const std::string& path);

// An open file that can also tell its size and modification time, read from
// the open handle (no second look-up by name).
class File : public ReadSeeker {
 public:
  struct Info {
    int64_t size = 0;
    std::chrono::system_clock::time_point modTime;
  };
  // Opens a file for reading; the path is UTF-8 on every platform. The error
  // reads "open <path>: <the system's text>".
  static Result<std::unique_ptr<File>> open(const std::string& path);
  virtual Result<Info> info() = 0;
};

// The extension of the last name in a path, dot included, in lower case;
// "" when it has none.
std::string lowerExtension(std::string_view path);
// The content type for a file name's extension (lower-cased), or "" when the
// table has none.
std::string typeByExtension(std::string_view name);
// WHATWG MIME sniffing of the first bytes of a resource.
std::string sniffContentType(std::string_view head);

}  // namespace zp::net
