// Fixtures of the streaming engine's tests: a scratch folder, an in-process
// libtorrent seeder, opentracker and aria2c run as child processes, and a
// small HTTP client. Everything talks to loopback addresses only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

namespace zp::p2p::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string sub(const std::string& rel) const;

 private:
  std::string path_;
};

// Deterministic bytes that differ from piece to piece.
std::string pattern(size_t n, uint32_t seed);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);

struct MadeTorrent {
  std::string hex;  // lower-case v1 info hash
  std::shared_ptr<lt::torrent_info> ti;
  std::map<std::string, std::string> content;  // display path -> bytes
};

// Files (display path inside the torrent -> bytes) written under dir/name; a
// single file whose path equals the name makes a single-file torrent.
MadeTorrent makeTorrent(const std::string& dir, const std::string& name,
                        const std::vector<std::pair<std::string, std::string>>& files, int pieceSize,
                        const std::vector<std::string>& trackers);

// A libtorrent session on 127.0.0.1 seeding what it is given.
class Seeder {
 public:
  explicit Seeder(int uploadLimit = 0);
  ~Seeder();
  // Seeds a torrent whose data lies in dir (the parent of its name); checked
  // first when asked, else each piece when first requested.
  lt::torrent_handle seed(const MadeTorrent& t, const std::string& dir, bool checkFirst = false);
  int port();
  lt::session& session() { return *ses_; }

 private:
  std::unique_ptr<lt::session> ses_;
};

// A free TCP port on 127.0.0.1 (free when asked; good enough for children).
int freePort();

// A child process, stopped by its process id.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& logPath);
  ~Child();
  void stop();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// opentracker on 127.0.0.1, serving the listed info hashes.
class Tracker {
 public:
  explicit Tracker(const std::vector<std::string>& hexes);
  std::string announce() const;  // http://127.0.0.1:port/announce

 private:
  bool whitelistLoaded(const std::string& hex) const;

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> proc_;
};

bool waitForPort(int port, std::chrono::milliseconds limit);

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string error;  // transport error, if any
  std::string header(const std::string& name) const;
};

Reply http(const std::string& url, const std::string& method = "GET",
           const std::vector<std::pair<std::string, std::string>>& headers = {},
           std::chrono::seconds limit = std::chrono::seconds(60));

// A request read slowly by hand: the test decides when to stop reading.
class RawStream {
 public:
  explicit RawStream(const std::string& url);
  ~RawStream();
  // Reads until at least n bytes (headers included) came or the connection ended.
  size_t readAtLeast(size_t n, std::chrono::seconds limit);
  // Reads until the connection ends; returns the bytes read by then, or -1
  // when it did not end within the limit.
  long long readToEnd(std::chrono::seconds limit);
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zp::p2p::test
