/*
 * Builds the streaming engine and answers its two routes. StartOpts empties and recreates the
 * cache folder, opens the client, starts the space watcher when a reserve is set, and starts the
 * server last. A stream request passes the free-space flag, then add, which waits for the
 * metadata, then pickFile and choose, and ends in a reader served as the response; a status
 * request only looks a torrent up. Handler threads and the watcher share the list of kept torrents
 * and the space flag under mu. Close stops the watcher, the server and the client in that order
 * before it removes the folder.
 */
#include "p2p/engine.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <system_error>

#include "base/ascii.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/random.h"
#include "base/settings.h"
#include "p2p/tree.h"

namespace zp::p2p {

namespace fs = std::filesystem;

// pickFile looks up the lower-cased extension, so an entry with a capital letter would never
// match.
const std::set<std::string> videoExts = {".mkv", ".mp4", ".m4v",  ".avi", ".webm",
                                         ".mov", ".ts",  ".m2ts", ".wmv", ".mpg"};

namespace {

// The engine whose handler runs on this thread, if any.
thread_local const Engine* handlerOf = nullptr;

// Destroying an engine closes its server, which waits for every connection
// thread to end. When a handler lets go of the last reference, its own
// thread would wait for itself; the engine is destroyed on a thread of its
// own instead.
void destroy(Engine* e) {
  if (handlerOf != e) {
    delete e;
    return;
  }
  try {
    std::thread([e] { delete e; }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: leaking the engine beats a connection that never ends.
  }
}

using ascii::hexValue;
using ascii::lower;

// An optional sign followed by decimal digits; nothing for anything else.
std::optional<int64_t> parseDecimal(const std::string& s) {
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  // Checked up front so that a second sign, a blank or a trailing letter refuses the whole text
  // instead of yielding the digits before it.
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  if (neg) {
    if (n > uint64_t(INT64_MAX) + 1) return std::nullopt;
    // The magnitude is parsed unsigned because that of INT64_MIN is one more than INT64_MAX: it
    // cannot be negated as an int64_t and is returned by name.
    return n == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(n);
  }
  if (n > uint64_t(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(n);
}

// The extension of a "/"-separated path: from its last "." to the end, when
// no "/" follows that ".".
std::string extension(const std::string& path) {
  // "Show/e1.MKV" gives ".MKV"; "v1.2/readme" gives nothing, as its last "." belongs to a folder.
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return "";
  return path.substr(dot);
}

}  // namespace

void removeInside(const std::string& dir, const std::string& name) {
  const fs::path cleaned = toPath(name).lexically_normal();
  // Appending a rooted path would replace the base instead of extending it, so such names stop
  // here.
  if (cleaned.empty() || cleaned.has_root_name() || cleaned.has_root_directory()) return;
  const fs::path base = toPath(dir).lexically_normal();
  const fs::path target = (base / cleaned).lexically_normal();
  const fs::path rel = target.lexically_relative(base);
  // With dir "/c/p2p", the name "a/.." cleans to the folder itself (rel is ".") and "../x" lands
  // beside it (rel is "../x"); both are left alone.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return;
  removeTree(pathString(target));
}

Result<InfoHash> parseInfoHash(std::string_view text) {
  if (text.size() != 40) return Error("bad info hash");
  InfoHash ih{};
  // Every character is checked before any is converted, so the negative result of hexValue never
  // reaches the shifts below.
  for (size_t i = 0; i < 40; ++i) {
    if (hexValue(text[i]) < 0) {
      // Name the whole character, also when it takes more than one byte.
      size_t n = 1;
      const auto lead = static_cast<unsigned char>(text[i]);
      // The lead byte of a UTF-8 character gives its length: 0xE2 means three bytes. substr stops
      // at the end of the text if the character is cut short.
      if (lead >= 0xF0) n = 4;
      else if (lead >= 0xE0) n = 3;
      else if (lead >= 0xC0) n = 2;
      return Error(format("info hash: invalid hexadecimal digit %q at offset %d", text.substr(i, n), i));
    }
  }
  for (size_t i = 0; i < 20; ++i) {
    // Two digits make a byte, the high half first: "a3" is 10 << 4 | 3 = 163.
    ih[i] = static_cast<unsigned char>(hexValue(text[2 * i]) << 4 | hexValue(text[2 * i + 1]));
  }
  return ih;
}

std::optional<size_t> Engine::pickFile(const std::vector<FileEntry>& files, int64_t index) {
  // An index of -1 or one past the end is no error; it falls through to the choice by size.
  if (index >= 0 && static_cast<uint64_t>(index) < files.size()) return static_cast<size_t>(index);
  std::vector<size_t> candidates;
  for (size_t i = 0; i < files.size(); ++i) {
    if (videoExts.count(lower(extension(files[i].path)))) candidates.push_back(i);
  }
  if (candidates.empty()) {
    for (size_t i = 0; i < files.size(); ++i) candidates.push_back(i);
  }
  if (candidates.empty()) return std::nullopt;
  // Among notes.txt (900 bytes), a.mkv (500) and b.MP4 (700) this gives index 2, since the text
  // file is no candidate. Of equally large files the first wins.
  return *std::max_element(candidates.begin(), candidates.end(),
                           [&](size_t a, size_t b) { return files[a].length < files[b].length; });
}

Result<std::shared_ptr<Engine>> StartOpts(const std::string& dataDir, Options opt, const Tuning& tuning) {
  const fs::path cache = toPath(dataDir) / "p2p";
  // Eviction knows only torrents added in this run, so data left by an earlier one would stay for
  // good. It also means two running engines must never share a dataDir.
  removeTree(pathString(cache));
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) return Error(format("mkdir %s: %s", pathString(cache), ec.message()));
  fs::permissions(cache, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return Error(format("chmod %s: %s", pathString(cache), ec.message()));
  // Must be settled before the first request: with a limit of 0, remember would drop the very
  // torrent it was given.
  if (opt.Keep <= 0) opt.Keep = 2;

  ClientSettings cs;
  cs.dir = pathString(cache);
  cs.conns = opt.Conns;
  cs.discovery = tuning.discovery;
  cs.listenV4 = tuning.listenV4;
  cs.listenV6 = tuning.listenV6;
  cs.stallLimit = tuning.stallLimit;
  auto cl = Client::create(cs);
  if (!cl.ok()) return cl.error();

  auto token = randomHex(16);
  if (!token.ok()) {
    // No engine owns the client yet, so it is closed here.
    cl.value()->close();
    return token.error();
  }

  // The deleter matters because the last reference may be let go inside a handler.
  std::shared_ptr<Engine> e(new Engine(), destroy);
  e->cl = std::move(cl).value();
  e->dir = pathString(cache);
  e->token = token.value();
  e->opt = opt;
  e->metadataWait_ = tuning.metadataWait;
  e->spaceTick_ = tuning.spaceTick;
  e->onStreamError_ = tuning.onStreamError;
  e->onEvicting_ = tuning.onEvicting;
  if (opt.Reserve > 0) {
    // The watcher gets a raw pointer so that it does not keep the engine alive; Close joins it
    // before the members go. It reads dir, opt and spaceTick_ without a lock, so they must be set
    // before it starts.
    e->watcher_ = std::thread([raw = e.get()] { raw->watchSpace(); });
  }

  // Handlers hold the engine only while they run, so one still ending after
  // Close never outlives it.
  std::weak_ptr<Engine> weak = e;
  auto route = [weak](void (Engine::*h)(net::Request&, net::Response&)) {
    return [weak, h](net::Request& r, net::Response& w) {
      struct Running {
        ~Running() { handlerOf = nullptr; }
      } running;
      // self is released before running is destroyed. If it was the last reference, destroy still
      // finds handlerOf set and moves the deletion to another thread.
      if (auto self = weak.lock()) {
        handlerOf = self.get();
        ((*self).*h)(r, w);
      } else {
        net::writeError(w, 503, "the engine has stopped");
      }
    };
  };
  net::Router router;
  router.exact("/" + e->token + "/stream", route(&Engine::stream));
  router.exact("/" + e->token + "/status", route(&Engine::status));
  const std::string home = tuning.homeHost.empty() ? std::string(settings::homeHost) : tuning.homeHost;
  auto srv = net::Server::listen(
      net::streamCors(home, net::tokenGate(e->token, [router](net::Request& r, net::Response& w) { router(r, w); })));
  if (!srv.ok()) {
    // The watcher has to be joined, as destroying a joinable std::thread ends the program. closed_
    // then keeps the destructor from running Close over what was stopped here.
    e->done.request_stop();
    if (e->watcher_.joinable()) e->watcher_.join();
    e->cl->close();
    e->closed_ = true;
    return srv.error();
  }
  e->srv = std::move(srv).value();
  e->Base = net::baseURL(e->srv->port(), e->token);
  log::printf("p2p: engine on %s", e->srv->address());
  return e;
}

Engine::~Engine() {
  if (!closed_) Close();
}

void Engine::Close() {
  if (closed_) return;
  closed_ = true;
  // Also wakes the watcher out of its wait, so the join below need not sit out a whole tick.
  done.request_stop();
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
  // Waits for the connection threads, so no handler is still using the client when it is closed
  // next.
  if (srv) srv->Close();
  if (cl) {
    for (const Error& err : cl->close()) log::printf("p2p: close: %v", err);
  }
  // Comes after the client has closed, so that no download is still writing into the folder.
  removeTree(dir);
  log::print("p2p: engine stopped, cache removed");
}

bool Engine::isFull() {
  MutexLock lock(mu);
  return full;
}

std::vector<InfoHash> Engine::added() {
  MutexLock lock(mu);
  return {order.begin(), order.end()};
}

void Engine::watchSpace() {
  // Each tick compares the space left on the cache's drive with the
  // reserve: below it, new streams are refused (their downloads would fill
  // the drive); once space is back, they are taken again. A drive whose
  // space cannot be read leaves the flag as it was.
  Mutex m;
  std::condition_variable_any cv;
  UniqueLock lock(m);
  std::stop_token stop = done.get_token();
  while (!stop.stop_requested()) {
    std::error_code ec;
    const fs::space_info si = fs::space(toPath(dir), ec);
    if (!ec) {
      // The cast to unsigned is sound because the watcher runs only for a reserve above 0. Exactly
      // the reserve left still counts as enough.
      const bool low = si.available < static_cast<std::uintmax_t>(opt.Reserve);
      MutexLock g(mu);
      // Logs only when the state flips, not on each tick.
      if (full != low)
        log::printf(low ? "p2p: less than %d bytes free in %s, new streams refused"
                        : "p2p: %d bytes free again in %s, new streams taken",
                    low ? opt.Reserve : static_cast<int64_t>(si.available), dir);
      full = low;
    }
    // Nothing notifies cv and the predicate stays false, so the wait ends by the tick running out
    // or by the stop request.
    cv.wait_for(lock.native(), stop, spaceTick_, [] { return false; });
  }
}

Result<std::shared_ptr<Torrent>> Engine::add(net::Request& r) {
  auto ih = parseInfoHash(lower(r.queryValue("ih").value_or("")));
  if (!ih.ok()) return ih.error();
  auto added = cl->add(ih.value());
  if (!added.ok()) return added.error();
  // A torrent already held keeps its trackers and its place in the order: eviction goes by when a
  // torrent was added, not by when it was last streamed.
  if (added->isNew) {
    std::vector<std::string> trackers;
    for (const std::string& tr : r.queryValues("tr")) {
      if (tr.rfind("udp://", 0) == 0 || tr.rfind("http://", 0) == 0 || tr.rfind("https://", 0) == 0) {
        trackers.push_back(tr);
      }
    }
    if (!trackers.empty()) cl->addTrackers(*added->torrent, trackers);
    // Done before the metadata wait, so a torrent still without metadata takes up a place and can
    // itself be evicted by later ones; its waiting request then gets "dropped".
    remember(ih.value());
  }
  switch (cl->waitMetadata(*added->torrent, std::chrono::steady_clock::now() + metadataWait_, r.cancelled)) {
    case Client::Wait::metadata: return added->torrent;
    case Client::Wait::timeout: return Error("no peers sent the torrent's details in time");
    case Client::Wait::cancelled: return Error("request cancelled");
    case Client::Wait::dropped: break;
  }
  return Error("the torrent was dropped");
}

void Engine::remember(const InfoHash& ih) {
  MutexLock lock(mu);
  order.push_front(ih);
  // With Keep at 2 and the order B, A, adding C gives C, B, A, and A is dropped.
  while (static_cast<int64_t>(order.size()) > opt.Keep) {
    const InfoHash old = order.back();
    order.pop_back();
    auto t = cl->find(old);
    if (!t) continue;
    // The folder is this torrent's alone: one added again meanwhile gets a
    // new one, so the removal takes nothing of it.
    const std::string folder = cl->folder(*t);
    cl->drop(*t);
    // Runs with mu held, so the callback must not call isFull or added.
    if (onEvicting_) onEvicting_(old);
    removeInside(dir, folder);
  }
}

void Engine::stream(net::Request& r, net::Response& w) {
  // Asked before add, so that a refused request starts no download.
  if (isFull()) {
    net::writeError(w, 507, "this device is almost out of storage");
    return;
  }
  auto t = add(r);
  if (!t.ok()) {
    if (onStreamError_) onStreamError_(t.error().message());
    net::writeError(w, 504, t.error().message());
    return;
  }
  // A missing or malformed idx becomes -1, which leaves the choice to pickFile.
  const int64_t idx = parseDecimal(r.queryValue("idx").value_or("")).value_or(-1);
  const std::vector<FileEntry> files = cl->files(*t.value());
  const auto pick = pickFile(files, idx);
  if (!pick) {
    net::writeError(w, 404, "no file");
    return;
  }
  // The choice belongs to the torrent, not to this request: a stream of another file in the same
  // torrent takes the normal priority away from this one.
  cl->choose(*t.value(), *pick);
  const FileEntry& f = files[*pick];
  // The reader spans just this file, so its position 0 is the file's first byte, wherever the file
  // lies in the torrent.
  auto reader = cl->newReader(t.value(), f.offset, f.length, kReadahead, r.cancelled);
  if (!reader) {
    net::writeError(w, 504, "the torrent was dropped");
    return;
  }
  w.setHeader("Cache-Control", "no-store");
  const size_t slash = f.path.rfind('/');
  const std::string name = slash == std::string::npos ? f.path : f.path.substr(slash + 1);
  net::serveContent(r, w, name, std::nullopt, f.length, *reader);
}

void Engine::status(net::Request& r, net::Response& w) {
  auto ih = parseInfoHash(lower(r.queryValue("ih").value_or("")));
  if (!ih.ok()) {
    net::writeError(w, 400, "bad info hash");
    return;
  }
  json::Json out = json::Json::object();
  // Only looks the torrent up and never adds it. An unknown hash is still answered with 200, with
  // "known" false and no other field.
  auto t = cl->find(ih.value());
  out["known"] = t != nullptr;
  if (t) {
    const TorrentStats s = cl->stats(*t);
    out["info"] = s.info;
    out["peers"] = s.peers;
    out["seeds"] = s.seeds;
    out["read"] = s.read;
  }
  auto text = json::write(out);
  w.setHeader("Content-Type", "application/json");
  w.writeHead(200);
  w.write(text.value() + "\n");
}

}  // namespace zp::p2p
