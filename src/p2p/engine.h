// The streaming engine: one torrent client whose downloads go to a throw-away
// cache folder, and a loopback server whose two routes (under a random token)
// stream a torrent's file to the page's player and report a torrent's status.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "net/http.h"
#include "p2p/client.h"

namespace zp::p2p {

struct Options {
  int64_t Keep = 0;     // torrents held at most; 0 or less means 2
  int64_t Reserve = 0;  // storage reserve in bytes; the space watcher runs when > 0
  int64_t Conns = 0;    // per-torrent connection limit; 0 or less: the client's own
};

// Bytes a stream's reader asks for ahead of its position.
inline constexpr int64_t kReadahead = 16 << 20;

// What the product never changes but tests do.
struct Tuning {
  bool discovery = true;  // DHT and local peer discovery
  std::chrono::milliseconds metadataWait{75000};
  // How long a stream's read waits while no peer sends anything.
  std::chrono::milliseconds stallLimit{60000};
  // How often the space watcher looks at the cache's free space.
  std::chrono::milliseconds spaceTick{4000};
  std::string listenV4 = "0.0.0.0:0";
  std::string listenV6 = "[::]:0";
  std::string homeHost;  // empty: the build's home host
  // Told the message of every stream answered with an error (tests watch
  // answers that no client is left to read).
  std::function<void(const std::string&)> onStreamError;
  // Called while an evicted torrent has been dropped and its data is about to
  // be removed (tests add the same torrent again right then).
  std::function<void(const InfoHash&)> onEvicting;
};

// Lower-case extensions, with the dot, of the files that count as video.
extern const std::set<std::string> videoExts;

class Engine {
 public:
  std::string Base;
  std::unique_ptr<Client> cl;
  std::unique_ptr<net::Server> srv;
  std::string dir;
  std::string token;
  Options opt;
  std::stop_source done;

  ~Engine();
  // Stops everything and removes the cache folder.
  void Close();
  bool isFull();
  // The torrents kept, most recently added first.
  std::vector<InfoHash> added();

  // The file to stream: `index` when it names one, else the largest video
  // file, else the largest file; nothing when there are no files.
  static std::optional<size_t> pickFile(const std::vector<FileEntry>& files, int64_t index);

 private:
  friend Result<std::shared_ptr<Engine>> StartOpts(const std::string&, Options, const Tuning&);
  Engine() = default;

  void watchSpace();
  Result<std::shared_ptr<Torrent>> add(net::Request& r);
  void remember(const InfoHash& ih);
  void stream(net::Request& r, net::Response& w);
  void status(net::Request& r, net::Response& w);

  std::chrono::milliseconds metadataWait_{75000};
  std::chrono::milliseconds spaceTick_{4000};
  std::function<void(const std::string&)> onStreamError_;
  std::function<void(const InfoHash&)> onEvicting_;
  std::thread watcher_;
  bool closed_ = false;
  Mutex mu;
  std::deque<InfoHash> order GUARDED_BY(mu);  // most recently added first
  bool full GUARDED_BY(mu) = false;
};

// Builds and starts an engine caching in dataDir/p2p.
Result<std::shared_ptr<Engine>> StartOpts(const std::string& dataDir, Options opt, const Tuning& tuning = {});

// 40 hexadecimal digits (either case) to an info hash. The errors are "bad
// info hash" for a wrong length and the decoder's message naming the
// offending character.
Result<InfoHash> parseInfoHash(std::string_view text);

// Removes dir/name with everything in it when name, cleaned as a path, lies
// strictly inside dir; anything else removes nothing.
void removeInside(const std::string& dir, const std::string& name);

}  // namespace zp::p2p
