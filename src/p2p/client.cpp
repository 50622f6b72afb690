// The calls the engine makes on its torrent client; the parts behind them
// are listed in hub.h.
#include "p2p/client.h"

#include <algorithm>

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/torrent_status.hpp>

#include "base/ascii.h"
#include "base/paths.h"
#include "p2p/hub.h"
#include "p2p/reader.h"

namespace zp::p2p {

// The torrent's details once known (kept from the metadata's arrival).
std::shared_ptr<const lt::torrent_info> infoOf(Hub& hub, Torrent& t) {
  {
    MutexLock lock(hub.mu);
    if (t.ti) return t.ti;
  }
  std::shared_ptr<const lt::torrent_info> ti;
  guarded([&] { ti = t.h.torrent_file(); });
  MutexLock lock(hub.mu);
  if (!t.ti) t.ti = ti;
  return t.ti;
}

Result<Client::Added> Client::add(const InfoHash& ih) {
  MutexLock lock(hub_->mu);
  if (hub_->closed) return Error("the torrent client is closed");
  auto it = hub_->torrents.find(ih);
  if (it != hub_->torrents.end()) return Added{it->second, false};
  std::string folder = ascii::hex(ih);
  if (const int n = ++hub_->additions[ih]; n > 1) folder += "." + std::to_string(n);
  lt::add_torrent_params p;
  p.info_hashes.v1 = toSha1(ih);
  p.save_path = pathString(toPath(hub_->settings.dir) / folder);
  p.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
  if (hub_->settings.conns > 0) p.max_connections = static_cast<int>(hub_->settings.conns);
  lt::error_code ec;
  lt::torrent_handle h = hub_->ses->add_torrent(std::move(p), ec);
  if (ec) return Error(ec.message());
  auto t = std::make_shared<Torrent>();
  t->h = h;
  t->ih = ih;
  t->folder = folder;
  hub_->torrents[ih] = t;
  return Added{t, true};
}

std::string Client::folder(Torrent& t) { return t.folder; }

void Client::addTrackers(Torrent& t, const std::vector<std::string>& urls) {
  // Under the lock, so that close cannot take the session away meanwhile.
  MutexLock lock(hub_->mu);
  if (hub_->closed || t.removed) return;
  std::uint8_t tier = 0;
  for (const std::string& u : urls) {
    lt::announce_entry ae(u);
    ae.tier = tier < 255 ? tier++ : tier;
    guarded([&] { t.h.add_tracker(ae); });
  }
}

Client::Wait Client::waitMetadata(Torrent& t, std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  UniqueLock lock(hub_->mu);
  t.metadataWaiters++;
  bool ended = hub_->cv.wait_until(lock.native(), stop, deadline,
                                   [&]() REQUIRES(hub_->mu) { return t.metadata || t.removed || hub_->closed; });
  t.metadataWaiters--;
  if (t.metadata) return Wait::metadata;
  if (ended) return Wait::dropped;
  if (stop.stop_requested()) return Wait::cancelled;
  return Wait::timeout;
}

std::shared_ptr<Torrent> Client::find(const InfoHash& ih) {
  MutexLock lock(hub_->mu);
  auto it = hub_->torrents.find(ih);
  return it == hub_->torrents.end() ? nullptr : it->second;
}

std::string Client::name(Torrent& t) {
  auto ti = infoOf(*hub_, t);
  return ti ? ti->name() : std::string();
}

void Client::drop(Torrent& t) {
  UniqueLock lock(hub_->mu);
  if (t.removed) return;
  t.removed = true;
  auto it = hub_->torrents.find(t.ih);
  if (it != hub_->torrents.end() && it->second.get() == &t) {
    hub_->dropping[t.ih] = it->second;
    hub_->torrents.erase(it);
  }
  hub_->catcher.forget(t.ih);
  bool removing = false;
  guarded([&] {
    hub_->ses->remove_torrent(t.h, lt::session::delete_partfile);
    removing = true;
  });
  hub_->cv.notify_all();
  // Wait until libtorrent lets go of the files, so they can be deleted (which
  // matters where open files cannot be).
  if (removing) {
    hub_->cv.wait_for(lock.native(), std::chrono::seconds(5),
                      [&]() REQUIRES(hub_->mu) { return t.storageClosed || hub_->closed; });
  }
  auto d = hub_->dropping.find(t.ih);
  if (d != hub_->dropping.end() && d->second.get() == &t) hub_->dropping.erase(d);
}

std::vector<FileEntry> Client::files(Torrent& t) {
  std::vector<FileEntry> out;
  auto ti = infoOf(*hub_, t);
  if (!ti) return out;
  const lt::file_storage& fs = ti->files();
  const std::string prefix = fs.name() + "/";
  for (lt::file_index_t i : fs.file_range()) {
    std::string path = fs.file_path(i);
    std::replace(path.begin(), path.end(), '\\', '/');
    // Inside a multi-file torrent the display path leaves out the torrent's folder.
    if (fs.num_files() > 1 || path.size() > prefix.size()) {
      if (path.compare(0, prefix.size(), prefix) == 0) path.erase(0, prefix.size());
    }
    out.push_back(FileEntry{path, fs.file_offset(i), fs.file_size(i)});
  }
  return out;
}

void Client::choose(Torrent& t, size_t index) {
  auto ti = infoOf(*hub_, t);
  if (!ti) return;
  HubLock held(hub_->mu);
  hub_->choose(held, t, *ti, index);
}

TorrentStats Client::stats(Torrent& t) {
  TorrentStats s;
  lt::torrent_status st;
  {
    MutexLock lock(hub_->mu);
    if (hub_->closed || t.removed) return s;
    guarded([&] { st = t.h.status({}); });
  }
  s.info = st.has_metadata;
  s.peers = st.num_peers;
  s.seeds = st.num_seeds;
  // Payload received, less what we already had and what failed its hash check.
  s.read = std::max<int64_t>(0, st.total_payload_download - st.total_redundant_bytes - st.total_failed_bytes);
  return s;
}

int Client::peerPort() { return hub_->ses->listen_port(); }

std::pair<int, int> Client::connectionLimits(Torrent& t) {
  int max = 0;
  guarded([&] { max = t.h.max_connections(); });
  return {max, hub_->ses->get_settings().get_int(lt::settings_pack::torrent_connect_boost)};
}

std::unique_ptr<net::ReadSeeker> Client::newReader(std::shared_ptr<Torrent> t, int64_t offset, int64_t length,
                                                   int64_t readahead, std::stop_token stop) {
  auto ti = infoOf(*hub_, *t);
  if (!ti) return nullptr;
  {
    // libtorrent stops a torrent whose storage failed (a full disk); a new
    // reader starts it again, and it stops again if the cause is still there.
    MutexLock lock(hub_->mu);
    if (t->error && !t->removed && !hub_->closed) {
      t->error = Error();
      t->restartedAt = lt::clock_type::now();
      guarded([&] {
        t->h.clear_error();
        t->h.unset_flags(lt::torrent_flags::upload_mode);
        t->h.resume();
      });
    }
  }
  return openReader(hub_, std::move(t), std::move(ti), offset, length, readahead, std::move(stop));
}

}  // namespace zp::p2p
