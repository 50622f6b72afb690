// The BitTorrent engine as built for this platform: two in-process sessions
// move a freshly made torrent over loopback, so threads, sockets, hashing,
// file storage and the crypto library all have to work for real (natively
// and, for the Windows build, under Wine).
#include <gtest/gtest.h>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/random.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kTimeout = std::chrono::seconds(120);
constexpr int kPieceSize = 16 * 1024;

enum class Transport { tcp, utp };

struct FileSpec {
  std::string path;  // relative to the torrent's root, '/'-separated
  std::int64_t size;
};

struct TransferCase {
  std::string name;
  std::vector<FileSpec> files;
  Transport transport;
  bool encrypted;
};

void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

std::vector<char> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

lt::settings_pack loopbackSettings(const std::string& listen, Transport transport, bool encrypted) {
  lt::settings_pack s;
  s.set_str(lt::settings_pack::listen_interfaces, listen);
  s.set_bool(lt::settings_pack::enable_dht, false);
  s.set_bool(lt::settings_pack::enable_lsd, false);
  s.set_bool(lt::settings_pack::enable_upnp, false);
  s.set_bool(lt::settings_pack::enable_natpmp, false);
  s.set_int(lt::settings_pack::alert_mask, lt::alert_category::all);
  const bool tcp = transport == Transport::tcp;
  s.set_bool(lt::settings_pack::enable_outgoing_tcp, tcp);
  s.set_bool(lt::settings_pack::enable_incoming_tcp, tcp);
  s.set_bool(lt::settings_pack::enable_outgoing_utp, !tcp);
  s.set_bool(lt::settings_pack::enable_incoming_utp, !tcp);
  const int policy = encrypted ? lt::settings_pack::pe_forced : lt::settings_pack::pe_disabled;
  s.set_int(lt::settings_pack::out_enc_policy, policy);
  s.set_int(lt::settings_pack::in_enc_policy, policy);
  s.set_int(lt::settings_pack::allowed_enc_level, lt::settings_pack::pe_rc4);
  return s;
}

// Waits (on the session's own condition) until pred accepts an alert; fails
// the test on a torrent or file error, or when the deadline passes.
bool waitFor(lt::session& ses, const std::function<bool(lt::alert*)>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  std::vector<lt::alert*> alerts;
  while (std::chrono::steady_clock::now() < deadline) {
    ses.wait_for_alert(std::chrono::seconds(1));
    ses.pop_alerts(&alerts);
    for (lt::alert* a : alerts) {
      if (lt::alert_cast<lt::torrent_error_alert>(a) || lt::alert_cast<lt::file_error_alert>(a) ||
          lt::alert_cast<lt::listen_failed_alert>(a)) {
        ADD_FAILURE() << a->message();
        return false;
      }
      if (pred(a)) return true;
    }
  }
  ADD_FAILURE() << "no expected alert within " << kTimeout.count() << " s";
  return false;
}

class TorrentLoopback : public testing::TestWithParam<TransferCase> {
 protected:
  void SetUp() override {
    const zp::Result<std::string> suffix = zp::randomHex(8);
    ASSERT_TRUE(suffix.ok()) << suffix.error().message();
    root_ = fs::temp_directory_path() / zp::toPath("zp-torrent-" + suffix.value());
    fs::create_directories(root_ / "seed");
    fs::create_directories(root_ / "fetch");
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // Writes the case's files under seed/content with pseudo-random bytes and
  // returns the torrent made from them.
  std::shared_ptr<lt::torrent_info> makeTorrent(const std::vector<FileSpec>& files) {
    std::mt19937 gen(7);
    for (const FileSpec& f : files) {
      const fs::path p = root_ / "seed" / "content" / zp::toPath(f.path);
      fs::create_directories(p.parent_path());
      std::vector<char> bytes(static_cast<size_t>(f.size));
      for (char& b : bytes) b = static_cast<char>(gen());
      std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    lt::file_storage storage;
    lt::add_files(storage, zp::pathString(root_ / "seed" / "content"));
    lt::create_torrent ct(storage, kPieceSize);
    lt::error_code ec;
    lt::set_piece_hashes(ct, zp::pathString(root_ / "seed"), ec);
    EXPECT_FALSE(ec) << ec.message();
    std::vector<char> buf;
    lt::bencode(std::back_inserter(buf), ct.generate());
    return std::make_shared<lt::torrent_info>(buf, lt::from_span);
  }

  fs::path root_;
};

TEST_P(TorrentLoopback, DownloaderGetsTheSeedersBytes) {
  const TransferCase& c = GetParam();
  const auto ti = makeTorrent(c.files);
  ASSERT_GT(ti->num_pieces(), 0);

  auto seeder =
      std::make_unique<lt::session>(lt::session_params(loopbackSettings("127.0.0.1:0", c.transport, c.encrypted)));
  auto downloader =
      std::make_unique<lt::session>(lt::session_params(loopbackSettings("127.0.0.1:0", c.transport, c.encrypted)));

  lt::add_torrent_params seed;
  seed.ti = ti;
  seed.save_path = zp::pathString(root_ / "seed");
  const lt::torrent_handle seeding = seeder->add_torrent(seed);
  // The seeder hashes its files first; a peer arriving before that is turned away.
  ASSERT_TRUE(waitFor(*seeder, [](lt::alert* a) { return lt::alert_cast<lt::torrent_checked_alert>(a) != nullptr; }));
  ASSERT_TRUE(seeding.status().is_seeding);
  const int port = seeder->listen_port();
  ASSERT_GT(port, 0);

  lt::add_torrent_params fetch;
  fetch.ti = ti;
  fetch.save_path = zp::pathString(root_ / "fetch");
  const lt::torrent_handle fetching = downloader->add_torrent(fetch);
  fetching.connect_peer({lt::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port)});
  ASSERT_TRUE(
      waitFor(*downloader, [](lt::alert* a) { return lt::alert_cast<lt::torrent_finished_alert>(a) != nullptr; }));

  // Closing the sessions flushes and closes every file before they are read.
  downloader.reset();
  seeder.reset();
  for (const FileSpec& f : c.files) {
    const fs::path rel = fs::path("content") / zp::toPath(f.path);
    const std::vector<char> got = readFile(root_ / "fetch" / rel);
    EXPECT_EQ(static_cast<std::int64_t>(got.size()), f.size) << f.path;
    EXPECT_TRUE(got == readFile(root_ / "seed" / rel)) << f.path << " differs";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, TorrentLoopback,
    testing::Values(
        // Several pieces and a short tail piece, plain TCP.
        TransferCase{"tcp_single_file", {{"movie.bin", 5 * kPieceSize + 1234}}, Transport::tcp, false},
        // Files that straddle piece boundaries, including one of a single
        // byte, over an RC4-obfuscated stream.
        TransferCase{"tcp_encrypted_files",
                     {{"a.bin", 20000}, {"sub/b.bin", 3 * kPieceSize}, {"sub/c.bin", 1}},
                     Transport::tcp,
                     true},
        // The UDP-based transport.
        TransferCase{"utp_single_file", {{"movie.bin", 3 * kPieceSize + 99}}, Transport::utp, false}),
    [](const testing::TestParamInfo<TransferCase>& info) { return info.param.name; });

// The TLS side of the engine (https trackers, SSL torrents) comes from OpenSSL:
// a session can only open an SSL listen socket when the library was built
// with it.
TEST(TorrentTls, SessionListensForSslPeers) {
  lt::session ses(lt::session_params(loopbackSettings("127.0.0.1:0,127.0.0.1:0s", Transport::tcp, false)));
  ASSERT_TRUE(waitFor(ses, [](lt::alert* a) {
    const auto* l = lt::alert_cast<lt::listen_succeeded_alert>(a);
    return l && l->socket_type == lt::socket_type_t::tcp_ssl;
  }));
  EXPECT_GT(ses.ssl_listen_port(), 0);
}

}  // namespace
