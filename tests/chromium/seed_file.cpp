// Seeds one file from 127.0.0.1 for the end-to-end tests and the demo.
//
//   zp_seed_file FILE TRACKER
//     makes a v1 torrent of FILE (no tracker inside; pages name it), prints
//     "hash HEX", seeds it announcing to TRACKER, prints "port N" once the
//     data is checked, and runs until its standard input ends.
//   zp_seed_file FILE
//     only prints "hash HEX".
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include "support/lt_loopback.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: zp_seed_file FILE [TRACKER]\n";
    return 2;
  }
  const fs::path file = fs::absolute(argv[1]);
  lt::file_storage fst;
  lt::add_files(fst, file.string());
  // Small pieces, so that a short video spans many and a seek skips some.
  lt::create_torrent ct(fst, 32 * 1024, lt::create_torrent::v1_only);
  lt::set_piece_hashes(ct, file.parent_path().string());
  std::vector<char> b;
  lt::bencode(std::back_inserter(b), ct.generate());
  auto ti = std::make_shared<lt::torrent_info>(b.data(), static_cast<int>(b.size()));
  std::cout << "hash " << zp::loopback::v1Hex(*ti) << std::endl;
  if (argc == 2) return 0;

  lt::settings_pack sp = zp::loopback::sessionSettings();
  lt::session ses{lt::session_params(sp)};
  lt::add_torrent_params p;
  p.ti = ti;
  p.save_path = file.parent_path().string();
  p.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
  p.trackers.push_back(argv[2]);
  lt::torrent_handle h = ses.add_torrent(std::move(p));
  while (!h.status().is_seeding) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::cout << "port " << ses.listen_port() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  lt::session_proxy px = ses.abort();
  return 0;
}
