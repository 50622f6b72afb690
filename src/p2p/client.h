// The torrent client of the streaming engine: one libtorrent session that never
// uploads, an alert thread that wakes the callers waiting on it, and readers
// that fetch a span of a torrent's data piece by piece ahead of the player.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/http.h"

namespace zp::p2p {

using InfoHash = std::array<unsigned char, 20>;

struct ClientSettings {
  std::string dir;        // where torrents keep their data
  int64_t conns = 0;      // per-torrent connection limit; 0 or less: the client's own
  bool discovery = true;  // DHT and local peer discovery
  std::string listenV4 = "0.0.0.0:0";
  std::string listenV6 = "[::]:0";
  // A read waiting for a piece fails once no peer has sent this torrent any
  // data for this long (the seeder left and nobody else has it).
  std::chrono::milliseconds stallLimit{60000};
};

struct FileEntry {
  std::string path;  // "/"-separated display path inside the torrent
  int64_t offset = 0;
  int64_t length = 0;
};

struct TorrentStats {
  bool info = false;
  int64_t peers = 0;
  int64_t seeds = 0;
  int64_t read = 0;
};

struct Torrent;  // a torrent held by the client; shared with its readers
class Hub;

class Client {
 public:
  // Creates the session. When no peer listen socket can be opened, logs
  // "p2p: %v, retrying without IPv6" and tries once more with IPv4 only.
  static Result<std::unique_ptr<Client>> create(const ClientSettings& s);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  struct Added {
    std::shared_ptr<Torrent> torrent;
    bool isNew = false;
  };
  // Adds the torrent by info hash, or finds the one already held. A new
  // torrent keeps its data in a folder of its own inside the client's, named
  // by its info hash; the same hash added again after a drop gets another
  // one, so that removing the old folder never touches the new torrent.
  Result<Added> add(const InfoHash& ih);
  // The torrent's folder, relative to the client's.
  std::string folder(Torrent& t);
  // Each URL becomes a tier of its own. Nothing happens once the client is
  // closing or the torrent dropped.
  void addTrackers(Torrent& t, const std::vector<std::string>& urls);

  enum class Wait { metadata, timeout, cancelled, dropped };
  Wait waitMetadata(Torrent& t, std::chrono::steady_clock::time_point deadline, std::stop_token stop);

  std::shared_ptr<Torrent> find(const InfoHash& ih);
  // The torrent's name (libtorrent prefers "name.utf-8"); empty without metadata.
  std::string name(Torrent& t);
  // The torrent leaves the client; its readers fail at once.
  void drop(Torrent& t);
  std::vector<FileEntry> files(Torrent& t);
  // The chosen file at libtorrent's normal priority, every other file at
  // none; nothing changes when the same file is chosen again.
  void choose(Torrent& t, size_t index);
  // All zero once the client is closing or the torrent dropped.
  TorrentStats stats(Torrent& t);
  // A reader over [offset, offset+length) of the torrent's data that keeps
  // `readahead` bytes ahead of its position above the file's priority, the
  // nearest pieces highest; a piece read out of turn (the first, or after a
  // seek) gets a deadline. A read returns as soon as blocks covering its
  // position have arrived, before their piece is checked; once a piece it
  // handed out that way fails its check, the reader fails (what it handed out
  // may be wrong), and nothing of that piece is handed out again until it
  // passes. Reads fail once the torrent is dropped, the client closes,
  // `stop` is requested, or nothing of the torrent came from any peer for the
  // settings' stall limit while the read waited. A torrent that libtorrent
  // stopped on an error (a full disk) is started again for a new reader.
  std::unique_ptr<net::ReadSeeker> newReader(std::shared_ptr<Torrent> t, int64_t offset, int64_t length,
                                             int64_t readahead, std::stop_token stop);

  // The listen port for peers (the first socket's).
  int peerPort();
  // Limits in force for a torrent: max connections, and the session's
  // connection boost (the closest libtorrent has to a half-open limit).
  std::pair<int, int> connectionLimits(Torrent& t);

  // Drops every torrent, stops the session and returns the errors it reported.
  std::vector<Error> close();

 private:
  Client() = default;
  std::shared_ptr<Hub> hub_;
};

}  // namespace zp::p2p
