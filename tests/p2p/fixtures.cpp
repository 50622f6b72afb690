/*
 * Supplies the building blocks of the streaming tests: scratch folders, repeatable file content,
 * torrents made from it, a libtorrent session that seeds them, and two blocking HTTP clients.
 * makeTorrent writes the content below a folder and hashes it from disk; Seeder::seed must then
 * get that same folder, so libtorrent finds the files where the torrent says they are. What http
 * fetches can be compared with MadeTorrent::content, while RawStream only counts bytes. Both
 * clients take their address from splitUrl, which expects a numeric host and a written port.
 */
#include "p2p/fixtures.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <atomic>
#include <thread>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "base/paths.h"
#include "base/random.h"
#include "support/lt_loopback.h"

namespace zp::p2p::test {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

TempDir::TempDir() {
  path_ = pathString(fs::temp_directory_path() / ("zp-p2p-" + randomHex(6).value()));
  fs::create_directories(toPath(path_));
}

TempDir::~TempDir() {
  std::error_code ec;
  // With an error_code, a file that cannot be deleted does not make the destructor throw; the
  // folder is then left behind.
  fs::remove_all(toPath(path_), ec);
}

std::string TempDir::sub(const std::string& rel) const { return pathString(toPath(path_) / toPath(rel)); }

std::string pattern(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 4) {
    const uint32_t v = gen();
    // Each draw fills four bytes, lowest first, so the result does not depend on the machine's
    // byte order. With n = 6 the second draw gives only two bytes.
    for (size_t k = 0; k < 4 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(toPath(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(toPath(path).parent_path());
  std::ofstream out(toPath(path), std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

MadeTorrent makeTorrent(const std::string& dir, const std::string& name,
                        const std::vector<std::pair<std::string, std::string>>& files, int pieceSize,
                        const std::vector<std::string>& trackers) {
  MadeTorrent m;
  // "other.mp4" in a torrent of that name lies at dir/other.mp4, while "video/film.mp4" in "pack"
  // lies at dir/pack/video/film.mp4. The content map is keyed by the path without the torrent's
  // name in both cases.
  const bool single = files.size() == 1 && files[0].first == name;
  lt::file_storage fst;
  for (const auto& [path, data] : files) {
    const std::string rel = single ? name : name + "/" + path;
    writeFile(pathString(toPath(dir) / toPath(rel)), data);
    fst.add_file(rel, static_cast<int64_t>(data.size()));
    m.content[path] = data;
  }
  lt::create_torrent ct(fst, pieceSize, lt::create_torrent::v1_only);
  int tier = 0;
  for (const auto& tr : trackers) ct.add_tracker(tr, tier++);
  // Reads the files back from dir, so they must all be written by now.
  lt::set_piece_hashes(ct, dir);
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), ct.generate());
  m.ti = std::make_shared<lt::torrent_info>(buf, lt::from_span);
  m.hex = loopback::v1Hex(*m.ti);
  return m;
}

Seeder::Seeder(int uploadLimit) {
  lt::settings_pack sp = loopback::sessionSettings();
  sp.set_int(lt::settings_pack::upload_rate_limit, uploadLimit);
  sp.set_int(lt::settings_pack::alert_mask, 0);
  ses_ = std::make_unique<lt::session>(lt::session_params(sp));
  if (uploadLimit > 0) {
    // Loopback peers are "local" and unlimited by default; put them in the
    // global class so the limit holds for them too.
    lt::ip_filter f;
    f.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"),
               1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id));
    ses_->set_peer_class_filter(f);
  }
}

Seeder::~Seeder() {
  // abort() starts the shutdown without waiting for it. The proxy outlives the session and waits
  // in its own destructor at the end of this scope, so the seeder is done with its files when this
  // returns.
  lt::session_proxy p = ses_->abort();
  ses_.reset();
}

lt::torrent_handle Seeder::seed(const MadeTorrent& t, const std::string& dir, bool checkFirst) {
  lt::add_torrent_params p;
  // The session gets its own copy, so it shares no torrent_info with the fixture.
  p.ti = std::make_shared<lt::torrent_info>(*t.ti);
  p.save_path = dir;
  if (!checkFirst) p.flags |= lt::torrent_flags::seed_mode;
  // libtorrent sets both flags by default; clearing them starts the torrent at once and keeps the
  // queue from pausing it.
  p.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
  return ses_->add_torrent(std::move(p));
}

int Seeder::port() { return ses_->listen_port(); }

int freePort() {
  asio::io_context io;
  // Port 0 lets the system choose. The acceptor closes on return so that a child can bind the
  // port; another process may get there first, which is why Tracker tries several times.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool waitForPort(int port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Each attempt gets a new socket, as one whose connect failed is not reused.
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The name must be given in lower case, as http stores it. A missing header and an empty one both
// give "".
std::string Reply::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

namespace {

struct Url {
  std::string host, port, target;
};

Url splitUrl(const std::string& url) {
  Url u;
  std::string rest = url.substr(url.find("://") + 3);
  const size_t slash = rest.find('/');
  const std::string hostport = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  const size_t colon = hostport.rfind(':');
  u.host = hostport.substr(0, colon);
  u.port = hostport.substr(colon + 1);
  return u;
}

std::string lowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Reply http(const std::string& url, const std::string& method,
           const std::vector<std::pair<std::string, std::string>>& headers, std::chrono::seconds limit) {
  Reply out;
  const Url u = splitUrl(url);
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(limit);
  try {
    stream.connect(tcp::endpoint(asio::ip::make_address(u.host), static_cast<unsigned short>(std::stoi(u.port))));
    bhttp::request<bhttp::empty_body> req(bhttp::string_to_verb(method), u.target, 11);
    if (req.method() == bhttp::verb::unknown) req.method_string(method);
    req.set(bhttp::field::host, u.host + ":" + u.port);
    // set replaces a field of the same name, so a caller can override Host, and the last of
    // repeated names wins.
    for (const auto& [k, v] : headers) req.set(k, v);
    bhttp::write(stream, req);
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(1ull << 30);
    // A HEAD response may announce a length but carries no body; without this the parser would
    // wait for one.
    if (method == "HEAD") parser.skip(true);
    boost::system::error_code ec;
    bhttp::read(stream, buf, parser, ec);
    if (ec && ec != bhttp::error::end_of_stream) out.error = ec.message();
    // A response cut short keeps its status, headers and the body so far, so a reply can hold both
    // status 200 and an error.
    if (parser.is_header_done()) {
      auto& res = parser.get();
      out.status = static_cast<int>(res.result_int());
      for (const auto& f : res) out.headers[lowerAscii(std::string(f.name_string()))] = std::string(f.value());
      out.body = res.body();
    }
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

struct RawStream::Impl {
  asio::io_context io;
  // Declared after io because it is built on it and must be destroyed before it.
  tcp::socket sock{io};
  // Total over all reads, response headers included.
  size_t got = 0;
};

// Only sends the request. Until a read method is called the response stays in the socket buffers,
// which holds the server back once they are full.
RawStream::RawStream(const std::string& url) : impl_(std::make_unique<Impl>()) {
  const Url u = splitUrl(url);
  impl_->sock.connect(tcp::endpoint(asio::ip::make_address(u.host), static_cast<unsigned short>(std::stoi(u.port))));
  const std::string req = "GET " + u.target + " HTTP/1.1\r\nHost: " + u.host + ":" + u.port + "\r\n\r\n";
  asio::write(impl_->sock, asio::buffer(req));
}

RawStream::~RawStream() { close(); }

// n counts from the start of the connection, not from this call: after 1000 bytes, asking for 1500
// waits for 500 more. A read takes up to 64 KiB, so the result may exceed n.
size_t RawStream::readAtLeast(size_t n, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (impl_->got < n && std::chrono::steady_clock::now() < end) {
    boost::system::error_code ec;
    const size_t k = impl_->sock.read_some(asio::buffer(buf), ec);
    impl_->got += k;
    if (ec) break;
  }
  return impl_->got;
}

long long RawStream::readToEnd(std::chrono::seconds limit) {
  // The read runs on its own thread; the test's limit closes the socket.
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      boost::system::error_code ec;
      impl_->got += impl_->sock.read_some(asio::buffer(buf), ec);
      if (ec) break;
    }
    ended = true;
  });
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ended && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Taken before the shutdown below, which also ends the reader and sets the flag; read later, a
  // timeout would look like a normal end.
  const bool ok = ended;
  if (!ok) {
    boost::system::error_code ec;
    // Wakes a read that is still blocked; without it the join would wait for the server.
    impl_->sock.shutdown(tcp::socket::shutdown_both, ec);
  }
  reader.join();
  return ok ? static_cast<long long>(impl_->got) : -1;
}

// Errors go into ec and are dropped, so the destructor can call this again after a test has closed
// the stream.
void RawStream::close() {
  boost::system::error_code ec;
  impl_->sock.shutdown(tcp::socket::shutdown_both, ec);
  impl_->sock.close(ec);
}

}  // namespace zp::p2p::test
