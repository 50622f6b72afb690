// The two processes of the streaming benchmark.
//
//   zp_stream_helper make DIR BYTES [PIECE]
//     makes DIR/bench.mkv (BYTES of pseudo-random data) and DIR/bench.torrent
//     (pieces of PIECE bytes; libtorrent's choice without) unless they exist,
//     and prints "hash HEX" and the piece layout.
//   zp_stream_helper torrent FILE PIECE OUT
//     writes OUT, a torrent of the existing FILE in pieces of PIECE bytes, and
//     prints "hash HEX".
//   zp_stream_helper seed DIR TRACKER [nagle] [limit=BYTES] [trust]
//     seeds DIR/bench.torrent from 127.0.0.1 announcing to TRACKER, prints
//     "port N", and runs until its standard input ends. Nagle is off on its
//     connections unless "nagle" is given; with a limit it uploads at most
//     BYTES a second, to loopback peers too. With "trust" the data is not
//     checked first: each piece is hashed when a peer first asks for it.
//   zp_stream_helper engine DATADIR [HASH]
//     starts the streaming engine (peers on loopback only, no DHT or local
//     discovery), prints "base URL", and closes it when standard input ends.
//     With HASH it also prints "meta SECONDS" (Unix time) as soon as that
//     torrent's metadata is known, watched from inside the process.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include "p2p/engine.h"
#include "p2p/nodelay.h"
#include "support/lt_loopback.h"

namespace fs = std::filesystem;

namespace {

void waitForEndOfInput() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

int make(const std::string& dir, int64_t bytes, int piece) {
  fs::create_directories(dir);
  const fs::path file = fs::path(dir) / "bench.mkv";
  const fs::path torrent = fs::path(dir) / "bench.torrent";
  std::error_code ec;
  if (!fs::exists(file) || static_cast<int64_t>(fs::file_size(file, ec)) != bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::vector<uint64_t> buf(1 << 17);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int64_t done = 0; done < bytes;) {
      for (auto& v : buf) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v = x;
      }
      const int64_t n = std::min<int64_t>(bytes - done, static_cast<int64_t>(buf.size() * 8));
      out.write(reinterpret_cast<const char*>(buf.data()), n);
      done += n;
    }
    fs::remove(torrent, ec);
  }
  if (!fs::exists(torrent)) {
    lt::file_storage fst;
    lt::add_files(fst, file.string());
    lt::create_torrent ct(fst, piece, lt::create_torrent::v1_only);
    lt::set_piece_hashes(ct, dir);
    std::vector<char> b;
    lt::bencode(std::back_inserter(b), ct.generate());
    std::ofstream(torrent, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
  }
  lt::torrent_info ti(torrent.string());
  std::cout << "hash " << zp::loopback::v1Hex(ti) << "\npieces " << ti.num_pieces() << " of " << ti.piece_length()
            << std::endl;
  return 0;
}

// On loopback a segment holds 64 KiB, so a whole 16 KiB block counts as a
// small write for Nagle: a block sent while the seeder had nothing else in
// flight waited for the client's delayed acknowledgement (40 ms), at random,
// for every client. Over a real network only a block's last partial segment
// would wait, and never that long.
struct NoDelayPeer final : lt::peer_plugin {
  explicit NoDelayPeer(lt::peer_connection_handle pc) : pc_(std::move(pc)) {}
  bool on_handshake(lt::span<char const>) override {
    zp::p2p::noDelay(pc_);
    return true;
  }
  lt::peer_connection_handle pc_;
};
struct NoDelayTorrent final : lt::torrent_plugin {
  std::shared_ptr<lt::peer_plugin> new_connection(lt::peer_connection_handle const& pc) override {
    return std::make_shared<NoDelayPeer>(pc);
  }
};
struct NoDelay final : lt::plugin {
  std::shared_ptr<lt::torrent_plugin> new_torrent(lt::torrent_handle const&, lt::client_data_t) override {
    return std::make_shared<NoDelayTorrent>();
  }
};

int torrent(const std::string& file, int piece, const std::string& out) {
  lt::file_storage fst;
  lt::add_files(fst, file);
  lt::create_torrent ct(fst, piece, lt::create_torrent::v1_only);
  lt::set_piece_hashes(ct, fs::path(file).parent_path().string());
  std::vector<char> b;
  lt::bencode(std::back_inserter(b), ct.generate());
  std::ofstream(out, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
  lt::torrent_info ti(out);
  std::cout << "hash " << zp::loopback::v1Hex(ti) << std::endl;
  return 0;
}

int seed(const std::string& dir, const std::string& tracker, bool nagle, int limit, bool trust) {
  auto ti = std::make_shared<lt::torrent_info>((fs::path(dir) / "bench.torrent").string());
  lt::settings_pack sp = zp::loopback::sessionSettings();
  sp.set_int(lt::settings_pack::upload_rate_limit, limit);
  lt::session ses{lt::session_params(sp)};
  if (!nagle) ses.add_extension(std::make_shared<NoDelay>());
  if (limit > 0) {
    // Loopback peers are "local" and unlimited by default; the global class
    // holds them to the limit too.
    lt::ip_filter f;
    f.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"),
               1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id));
    ses.set_peer_class_filter(f);
  }
  lt::add_torrent_params p;
  p.ti = ti;
  p.save_path = dir;
  p.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
  p.trackers.push_back(tracker);
  if (trust) p.flags |= lt::torrent_flags::seed_mode;
  lt::torrent_handle h = ses.add_torrent(std::move(p));
  // The data is checked first, as any seeder does with files it did not just
  // download; answering from unchecked data would hash each piece on its
  // first request, in the middle of the measurements.
  while (!h.status().is_seeding) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::cout << "port " << ses.listen_port() << std::endl;
  waitForEndOfInput();
  lt::session_proxy px = ses.abort();
  return 0;
}

int engine(const std::string& dataDir, const std::string& hash) {
  zp::p2p::Tuning t;
  t.discovery = false;
  t.listenV4 = "127.0.0.1:0";
  t.listenV6 = "[::1]:0";
  auto e = zp::p2p::StartOpts(dataDir, {}, t);
  if (!e.ok()) {
    std::cerr << "engine: " << e.error().message() << "\n";
    return 1;
  }
  std::cout << "base " << e.value()->Base << std::endl;
  std::jthread watch;
  if (!hash.empty()) {
    auto ih = zp::p2p::parseInfoHash(hash);
    if (!ih.ok()) {
      std::cerr << "engine: " << ih.error().message() << "\n";
      return 2;
    }
    watch = std::jthread([cl = e.value()->cl.get(), ih = ih.value()](std::stop_token stop) {
      // The torrent appears with the first stream request; then wait on the
      // same signal the stream waits on.
      std::shared_ptr<zp::p2p::Torrent> t;
      while (!stop.stop_requested() && !(t = cl->find(ih))) std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (!t) return;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
      if (cl->waitMetadata(*t, deadline, stop) != zp::p2p::Client::Wait::metadata) return;
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      std::printf("meta %.6f\n", std::chrono::duration<double>(now).count());
      std::fflush(stdout);
    });
  }
  waitForEndOfInput();
  watch = {};
  e.value()->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && (argc == 4 || argc == 5)) {
    return make(argv[2], std::stoll(argv[3]), argc == 5 ? std::stoi(argv[4]) : 0);
  }
  if (mode == "torrent" && argc == 5) return torrent(argv[2], std::stoi(argv[3]), argv[4]);
  if (mode == "seed" && argc >= 4 && argc <= 7) {
    bool nagle = false, trust = false, ok = true;
    int limit = 0;
    for (int i = 4; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "nagle") nagle = true;
      else if (a == "trust") trust = true;
      else if (a.rfind("limit=", 0) == 0) limit = std::stoi(a.substr(6));
      else ok = false;
    }
    if (ok) return seed(argv[2], argv[3], nagle, limit, trust);
  }
  if (mode == "engine" && (argc == 3 || argc == 4)) return engine(argv[2], argc == 4 ? argv[3] : "");
  std::cerr << "usage: zp_stream_helper make DIR BYTES [PIECE] | torrent FILE PIECE OUT | seed DIR TRACKER [nagle] "
               "[limit=BYTES] [trust] | engine DATADIR [HASH]\n";
  return 2;
}
