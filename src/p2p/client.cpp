#include "p2p/client.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/peer_connection.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>

#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "p2p/nodelay.h"
#include "p2p/plan.h"

namespace zp::p2p {

namespace {

// What this client does with every peer connection, on the network thread.
struct StreamingPeer final : lt::peer_plugin {
  StreamingPeer(lt::peer_connection_handle pc, std::weak_ptr<Hub> hub, const lt::sha1_hash& ih)
      : pc_(std::move(pc)), hub_(std::move(hub)), ih_(ih) {}

  // Every block request a peer sends is swallowed, so no piece data leaves
  // this client even if something ever unchoked a peer.
  bool on_request(lt::peer_request const&) override { return true; }

  // Blocks of the pieces readers hold are copied for them (see Catcher).
  bool on_piece(lt::peer_request const& r, lt::span<char const> data) override;

  // Our requests are small writes: with Nagle on, the first piece of a
  // stream or a seek would stall whenever the peer has nothing else to send.
  bool on_handshake(lt::span<char const>) override {
    noDelay(pc_);
    return true;
  }

 private:
  lt::peer_connection_handle pc_;
  std::weak_ptr<Hub> hub_;
  lt::sha1_hash ih_;
};
struct StreamingTorrent final : lt::torrent_plugin {
  StreamingTorrent(std::weak_ptr<Hub> hub, const lt::sha1_hash& ih) : hub_(std::move(hub)), ih_(ih) {}
  std::shared_ptr<lt::peer_plugin> new_connection(lt::peer_connection_handle const& pc) override {
    return std::make_shared<StreamingPeer>(pc, hub_, ih_);
  }
  std::weak_ptr<Hub> hub_;
  lt::sha1_hash ih_;
};
struct StreamingPlugin final : lt::plugin {
  explicit StreamingPlugin(std::weak_ptr<Hub> hub) : hub_(std::move(hub)) {}
  std::shared_ptr<lt::torrent_plugin> new_torrent(lt::torrent_handle const& h, lt::client_data_t) override {
    return std::make_shared<StreamingTorrent>(hub_, h.info_hashes().v1);
  }
  std::weak_ptr<Hub> hub_;
};

// libtorrent throws when a handle's torrent is gone; a torrent dropped under
// our feet is treated as the call not happening.
template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const std::exception&) {
  }
}

lt::sha1_hash toSha1(const InfoHash& ih) { return lt::sha1_hash(reinterpret_cast<const char*>(ih.data())); }

InfoHash fromSha1(const lt::sha1_hash& h) {
  InfoHash ih;
  std::memcpy(ih.data(), h.data(), ih.size());
  return ih;
}

lt::settings_pack settingsFor(const ClientSettings& s, bool ipv6) {
  lt::settings_pack sp;
  sp.set_str(lt::settings_pack::listen_interfaces, ipv6 ? s.listenV4 + "," + s.listenV6 : s.listenV4);
  sp.set_bool(lt::settings_pack::enable_upnp, false);
  sp.set_bool(lt::settings_pack::enable_natpmp, false);
  sp.set_bool(lt::settings_pack::enable_dht, s.discovery);
  sp.set_bool(lt::settings_pack::enable_lsd, s.discovery);
  // Nobody is ever unchoked (no regular, optimistic or pre-emptive slot) and no
  // piece is offered through the fast extension, so no peer may ask for data.
  sp.set_int(lt::settings_pack::choking_algorithm, lt::settings_pack::fixed_slots_choker);
  sp.set_int(lt::settings_pack::unchoke_slots_limit, 0);
  sp.set_int(lt::settings_pack::allowed_fast_set_size, 0);
  // A finished torrent is not seeded: it would have nothing to upload anyway,
  // and it makes no new connections to find peers to seed to.
  sp.set_bool(lt::settings_pack::seeding_outgoing_connections, false);
  // A torrent that has every piece its readers asked for is "finished"; it
  // must keep its peers (and not tell them it only uploads), since the next
  // seek or file asks for more.
  sp.set_bool(lt::settings_pack::close_redundant_connections, false);
  // Peers are told apart by address and port, not by address alone: a
  // tracker that lists this client itself gets its entry banned once the
  // connection turns out to be to itself, and with one entry per address
  // that ban also shut out every peer sharing the address (behind the same
  // NAT, or on this machine) for good.
  sp.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  sp.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  // The disk threads read and write files with plain calls: mapped files
  // would count every byte of a streamed file in the process's resident
  // memory. (libtorrent's single-threaded posix storage is no choice either:
  // it hashes and writes on the network thread, and seeks wait behind it.)
  sp.set_int(lt::settings_pack::mmap_file_size_cutoff, std::numeric_limits<int>::max());
  sp.set_int(lt::settings_pack::disk_write_mode, lt::settings_pack::always_pwrite);
  // A piece wanted now queues behind the requests already sent to its peer;
  // a shorter queue keeps a seek's wait short (2 MiB is still 20 ms of a
  // 100 MB/s peer). A libtorrent peer raises it to what it says it takes.
  sp.set_int(lt::settings_pack::max_out_request_queue, 128);
  // libtorrent picks random pieces, whatever their priority, until it has a
  // few; a stream wants the pieces it reads from the first one on.
  sp.set_int(lt::settings_pack::initial_picker_threshold, 0);
  // Every tracker the page names is its own tier; announce to all of them.
  sp.set_bool(lt::settings_pack::announce_to_all_tiers, true);
  sp.set_bool(lt::settings_pack::announce_to_all_trackers, true);
  // Closing waits this long at most for trackers to hear that we stopped.
  sp.set_int(lt::settings_pack::stop_tracker_timeout, 1);
  if (s.conns > 0) {
    // libtorrent 2.0 has no half-open limit; the number of connection attempts
    // a torrent makes at once when it gets peers is the nearest knob.
    sp.set_int(lt::settings_pack::torrent_connect_boost, static_cast<int>(s.conns / 2));
  }
  sp.set_int(lt::settings_pack::alert_mask,
             static_cast<int>(static_cast<std::uint32_t>(lt::alert_category::status | lt::alert_category::error |
                                                         lt::alert_category::storage |
                                                         lt::alert_category::piece_progress)));
  return sp;
}

}  // namespace

// Copies of the pieces readers wait for, made from the blocks as peers send
// them, so that a reader can check a piece against its hash itself rather
// than wait for libtorrent to check it, write it out and read it back.
// Filled on the network thread; it never waits for the hub's lock, which is
// held across calls into that thread.
class Catcher {
 public:
  void start(const InfoHash& ih, int piece, int size, int block) {
    std::lock_guard lock(mu_);
    Catch& c = pieces_[{ih, piece}];
    if (c.data) return;
    c.data.reset(new char[static_cast<size_t>(size)]);
    c.size = size;
    c.block = block;
    c.got.assign(static_cast<size_t>((size + block - 1) / block), false);
    c.left = static_cast<int>(c.got.size());
  }
  void stop(const InfoHash& ih, int piece) {
    std::lock_guard lock(mu_);
    pieces_.erase({ih, piece});
  }
  // Forgets what was caught of a piece (its data failed a check) and
  // catches it anew.
  void restart(const InfoHash& ih, int piece) {
    std::lock_guard lock(mu_);
    auto it = pieces_.find({ih, piece});
    if (it == pieces_.end()) return;
    Catch& c = it->second;
    if (!c.data) return;
    c.got.assign(c.got.size(), false);
    c.left = static_cast<int>(c.got.size());
  }
  // Bytes of a piece from offset on that have arrived without a gap.
  size_t available(const InfoHash& ih, int piece, int64_t offset) {
    std::lock_guard lock(mu_);
    auto it = pieces_.find({ih, piece});
    return it == pieces_.end() ? 0 : it->second.run(offset);
  }
  // Copies up to n of those bytes.
  size_t copy(const InfoHash& ih, int piece, int64_t offset, char* buf, size_t n) {
    std::lock_guard lock(mu_);
    auto it = pieces_.find({ih, piece});
    if (it == pieces_.end()) return 0;
    const size_t k = std::min(n, it->second.run(offset));
    if (k > 0) std::memcpy(buf, it->second.data.get() + offset, k);
    return k;
  }
  // True when the block was kept (it was wanted and new).
  bool block(const InfoHash& ih, const lt::peer_request& r, lt::span<char const> data) {
    std::lock_guard lock(mu_);
    auto it = pieces_.find({ih, static_cast<int>(r.piece)});
    if (it == pieces_.end()) return false;
    Catch& c = it->second;
    if (r.start < 0 || r.start >= c.size || r.start % c.block != 0 || r.length != std::min(c.block, c.size - r.start) ||
        static_cast<int>(data.size()) != r.length) {
      return false;
    }
    const auto b = static_cast<size_t>(r.start / c.block);
    if (c.got[b]) return false;
    std::memcpy(c.data.get() + r.start, data.data(), data.size());
    c.got[b] = true;
    --c.left;
    return true;
  }
  bool complete(const InfoHash& ih, int piece) {
    std::lock_guard lock(mu_);
    auto it = pieces_.find({ih, piece});
    return it != pieces_.end() && it->second.left == 0;
  }
  // The complete copy, handed over once.
  boost::shared_array<char> take(const InfoHash& ih, int piece) {
    std::lock_guard lock(mu_);
    auto it = pieces_.find({ih, piece});
    if (it == pieces_.end() || it->second.left != 0) return {};
    boost::shared_array<char> data = std::move(it->second.data);
    pieces_.erase(it);
    return data;
  }

 private:
  struct Catch {
    boost::shared_array<char> data;
    int size = 0, block = 0, left = 0;
    std::vector<bool> got;
    size_t run(int64_t offset) const {
      if (!data || offset < 0 || offset >= size) return 0;
      size_t b = static_cast<size_t>(offset / block);
      while (b < got.size() && got[b]) ++b;
      const int64_t end = std::min<int64_t>(static_cast<int64_t>(b) * block, size);
      return end > offset ? static_cast<size_t>(end - offset) : 0;
    }
  };
  std::mutex mu_;
  std::map<std::pair<InfoHash, int>, Catch> pieces_;
};

// One read_piece answer that readers of a torrent wait for.
struct PieceSlot {
  bool requested = false;  // read_piece was called (the piece had passed its check)
  bool deadline = false;   // the piece has a deadline
  bool quieting = false;   // counted in the plan's outOfTurn until the piece is had
  bool ready = false;
  bool verified = false;  // data is the caught copy, checked by the reader
  int waiters = 0;
  lt::error_code ec;
  boost::shared_array<char> data;
  int size = 0;
};

struct Torrent {
  lt::torrent_handle h;
  InfoHash ih{};
  std::string folder;  // relative to the client's folder
  // Guarded by the hub's mutex.
  bool metadata = false;
  bool removed = false;
  std::optional<size_t> chosen;  // the file the last choose asked for
  bool fresh = false;            // no piece was wanted out of turn since the choice
  std::shared_ptr<const lt::torrent_info> ti;  // kept once the metadata is known
  int metadataWaiters = 0;  // streams waiting for the metadata, about to pick a file
  bool storageClosed = false;
  std::map<int, PieceSlot> reads;    // piece -> answer awaited by readers
  std::vector<bool> have;            // pieces that passed their check
  // Checks each piece failed (ours of a caught copy, or libtorrent's); never
  // goes down, so a reader can tell a failure that came after it served.
  std::map<int, int> failures;
  bool has(int piece) const { return static_cast<size_t>(piece) < have.size() && have[static_cast<size_t>(piece)]; }
  void markHad(int piece) {
    if (static_cast<size_t>(piece) < have.size()) have[static_cast<size_t>(piece)] = true;
  }
  // What the pieces' priorities are worked out from (see plan.h): the
  // chosen file's pieces, the readers' readahead and held pieces, the
  // opening guess and the pieces wanted out of turn.
  PiecePlan plan;
  // libtorrent can call a torrent finished while a piece it wants is still
  // missing: a piece that passes its check after its priority went to none,
  // while its last block is still being written, is counted both among the
  // pieces it does not want and among those it has. Once the write is done
  // the count is right again, but nothing takes the torrent out of its
  // finished state, and it stays uninterested in its peers for good (a
  // reader waits for ever). Such a torrent is nudged (see Hub::unstick)
  // until it is downloading again.
  std::optional<std::chrono::steady_clock::time_point> nudgeAt;
  int nudges = 0;
  std::string error;  // set when libtorrent stopped the torrent on an error
};

class Hub {
 public:
  std::mutex mu;
  std::condition_variable_any cv;
  std::map<InfoHash, std::shared_ptr<Torrent>> torrents;
  std::map<InfoHash, std::shared_ptr<Torrent>> dropping;  // until their storage is closed
  bool closed = false;
  bool closing = false;
  int removing = 0;  // torrents whose removal close still waits for
  std::map<InfoHash, int> additions;  // times each hash was added
  std::vector<Error> closeErrors;

  std::unique_ptr<lt::session> ses;
  ClientSettings settings;

  Catcher catcher;

  // The alert thread.
  std::mutex alertMu;
  std::condition_variable alertCv;
  bool alertsPending = false;
  bool caught = false;  // blocks were caught: readers waiting for them are to be woken
  bool stopAlerts = false;
  std::thread alertThread;

  void runAlerts();
  void dispatch(lt::alert* a);
  // Nudges the torrents due for it; returns when the next one is due.
  std::optional<std::chrono::steady_clock::time_point> unstick();

  // Readahead priorities, called with mu held. Each reader asks for the
  // pieces ahead of it at a level (higher for nearer pieces); a piece gets the
  // highest level any reader asks for. Every libtorrent call made here is
  // posted in the order the lock gives.
  void want(Torrent& t, int piece, int level) {
    t.plan.want(piece, level);
    apply(t, piece);
  }
  void unwant(Torrent& t, int piece, int level) {
    t.plan.unwant(piece, level);
    apply(t, piece);
  }
  void apply(Torrent& t, int piece) {
    if (t.removed) return;
    const lt::download_priority_t prio = priorityLocked(t, piece);
    guarded([&] { t.h.piece_priority(lt::piece_index_t(piece), prio); });
  }
  // Asks for the data of a piece a reader waits for once it has passed its
  // check.
  void readWhenHad(Torrent& t, int piece, PieceSlot& slot) {
    if (t.removed || slot.requested || slot.ready) return;
    if (!t.has(piece)) return;
    slot.requested = true;
    slot.ready = false;
    guarded([&] { t.h.read_piece(lt::piece_index_t(piece)); });
  }

  // A reader starts or stops waiting for a piece out of turn; the
  // background download stops for the first and resumes after the last.
  void quiet(Torrent& t, PieceSlot& slot, bool on);

  static lt::download_priority_t priorityLocked(const Torrent& t, int piece) {
    return lt::download_priority_t(t.plan.priority(piece));
  }
};

// Every piece's priority, for a call that sets them all.
std::vector<lt::download_priority_t> prioritiesLocked(const Torrent& t) {
  std::vector<lt::download_priority_t> v;
  for (std::uint8_t p : t.plan.priorities()) v.push_back(lt::download_priority_t(p));
  return v;
}

// Whether a piece this client wants is still missing.
bool wantsMore(const Torrent& t) { return t.plan.wantsMore(t.have); }

std::optional<std::chrono::steady_clock::time_point> Hub::unstick() {
  std::lock_guard lock(mu);
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> next;
  for (auto& [ih, tp] : torrents) {
    Torrent& t = *tp;
    if (!t.nudgeAt) continue;
    if (*t.nudgeAt <= now) {
      if (t.removed || !wantsMore(t)) {
        t.nudgeAt.reset();
        continue;
      }
      lt::torrent_status st;
      guarded([&] { st = t.h.status({}); });
      if (st.state != lt::torrent_status::finished) {
        t.nudgeAt.reset();
        continue;
      }
      if (!st.is_finished) {
        // libtorrent leaves its finished state only when its wanted pieces
        // go from all had to some missing within one priority change;
        // wanting nothing for a moment makes that happen.
        guarded([&] {
          t.h.prioritize_pieces(std::vector<lt::download_priority_t>(t.plan.base.size(), lt::dont_download));
          t.h.prioritize_pieces(prioritiesLocked(t));
        });
        // Going to none took the deadlines away.
        for (const auto& [piece, slot] : t.reads) {
          if (slot.deadline && !slot.ready && !t.has(piece)) {
            guarded([&] { t.h.set_piece_deadline(lt::piece_index_t(piece), 0); });
          }
        }
      }
      // Looked at again: the piece counted twice may not be written yet, or
      // a priority change of ours on its way ends the state itself.
      t.nudges++;
      t.nudgeAt = now + std::chrono::milliseconds(std::min(1000, 1 << std::min(t.nudges, 10)));
    }
    if (!next || *t.nudgeAt < *next) next = t.nudgeAt;
  }
  return next;
}

void Hub::quiet(Torrent& t, PieceSlot& slot, bool on) {
  if (slot.quieting == on) return;
  slot.quieting = on;
  t.plan.outOfTurn += on ? 1 : -1;
  if (t.removed || t.plan.outOfTurn != (on ? 1 : 0)) return;
  guarded([&] { t.h.prioritize_pieces(prioritiesLocked(t)); });
}

bool StreamingPeer::on_piece(lt::peer_request const& r, lt::span<char const> data) {
  auto hub = hub_.lock();
  if (hub && hub->catcher.block(fromSha1(ih_), r, data)) {
    std::lock_guard lock(hub->alertMu);
    hub->caught = true;
    hub->alertCv.notify_one();
  }
  return false;
}

void Hub::runAlerts() {
  std::optional<std::chrono::steady_clock::time_point> nudge;
  for (;;) {
    bool wake = false;
    {
      std::unique_lock lock(alertMu);
      const auto ready = [&] { return alertsPending || caught || stopAlerts; };
      if (nudge) alertCv.wait_until(lock, *nudge, ready);
      else alertCv.wait(lock, ready);
      alertsPending = false;
      wake = std::exchange(caught, false);
    }
    if (wake) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
    std::vector<lt::alert*> alerts;
    ses->pop_alerts(&alerts);
    for (lt::alert* a : alerts) dispatch(a);
    nudge = unstick();
    std::lock_guard lock(alertMu);
    if (stopAlerts && !alertsPending) return;
  }
}

void Hub::dispatch(lt::alert* a) {
  auto* ta = dynamic_cast<lt::torrent_alert*>(a);
  std::lock_guard lock(mu);
  if (closing && (a->category() & lt::alert_category::error) &&
      (lt::alert_cast<lt::file_error_alert>(a) || lt::alert_cast<lt::torrent_error_alert>(a) ||
       lt::alert_cast<lt::torrent_delete_failed_alert>(a))) {
    closeErrors.emplace_back(a->message());
  }
  if (closing && lt::alert_cast<lt::torrent_removed_alert>(a)) {
    removing--;
    cv.notify_all();
  }
  {
    // The answer to a drop: the storage is closed (and the part file gone).
    std::optional<InfoHash> gone;
    if (auto* d = lt::alert_cast<lt::torrent_deleted_alert>(a)) gone = fromSha1(d->info_hashes.v1);
    if (auto* d = lt::alert_cast<lt::torrent_delete_failed_alert>(a)) gone = fromSha1(d->info_hashes.v1);
    if (gone) {
      auto d = dropping.find(*gone);
      if (d != dropping.end()) {
        d->second->storageClosed = true;
        dropping.erase(d);
        cv.notify_all();
      }
      return;
    }
  }
  if (!ta) return;
  auto it = torrents.find(fromSha1(ta->handle.info_hashes().v1));
  if (it == torrents.end() || it->second->h != ta->handle) return;
  Torrent& t = *it->second;
  if (lt::alert_cast<lt::metadata_received_alert>(a)) {
    t.metadata = true;
    // Kept here so that streams need no call into the network thread, which
    // can be busy for tens of milliseconds with a fast peer.
    guarded([&] { t.ti = t.h.torrent_file(); });
    if (t.ti) {
      // Normally none yet (the cache starts empty), but ask rather than assume.
      t.have.assign(static_cast<size_t>(t.ti->num_pieces()), false);
      guarded([&] {
        const lt::torrent_status st = t.h.status(lt::torrent_handle::query_pieces);
        for (lt::piece_index_t p : st.pieces.range()) {
          if (st.pieces[p]) t.markHad(static_cast<int>(p));
        }
      });
    }
    if (!t.chosen && t.metadataWaiters > 0 && t.ti && t.ti->num_files() > 0) {
      const lt::file_storage& fs = t.ti->files();
      lt::file_index_t largest{0};
      for (lt::file_index_t f : fs.file_range()) {
        if (fs.file_size(f) > fs.file_size(largest)) largest = f;
      }
      if (fs.file_size(largest) > 0) {
        t.plan.opening = static_cast<int>(fs.file_offset(largest) / t.ti->piece_length());
        apply(t, t.plan.opening);
      }
    }
    if (!t.chosen && t.metadataWaiters == 0 && t.ti) {
      // Nothing is fetched on its own account until a stream picks a file.
      // (With a stream about to pick one, the pick comes first: turning every
      // piece off in between would tell the peers we want nothing, and they
      // choke us just as the stream asks for its first piece.)
      t.plan.base.assign(static_cast<size_t>(t.ti->num_pieces()), prio::none);
      guarded([&] { t.h.prioritize_pieces(prioritiesLocked(t)); });
    }
    cv.notify_all();
  } else if (auto* sc = lt::alert_cast<lt::state_changed_alert>(a)) {
    if (sc->state != lt::torrent_status::finished) {
      t.nudgeAt.reset();
    } else if (wantsMore(t)) {
      t.nudges = 0;
      t.nudgeAt = std::chrono::steady_clock::now();
    }
  } else if (auto* te = lt::alert_cast<lt::torrent_error_alert>(a)) {
    // libtorrent pauses a torrent on a storage error: its readers would wait forever.
    t.error = te->error.message();
    cv.notify_all();
  } else if (auto* pf = lt::alert_cast<lt::piece_finished_alert>(a)) {
    const int p = static_cast<int>(pf->piece_index);
    t.markHad(p);
    auto slot = t.reads.find(p);
    if (slot != t.reads.end()) {
      quiet(t, slot->second, false);
      readWhenHad(t, p, slot->second);
    }
  } else if (auto* hf = lt::alert_cast<lt::hash_failed_alert>(a)) {
    // libtorrent downloads the piece again; what was caught of it, and
    // perhaps handed out, came from the same peers.
    const int p = static_cast<int>(hf->piece_index);
    t.failures[p]++;
    catcher.restart(t.ih, p);
    cv.notify_all();
  } else if (auto* rp = lt::alert_cast<lt::read_piece_alert>(a)) {
    auto slot = t.reads.find(static_cast<int>(rp->piece));
    if (slot == t.reads.end() || !slot->second.requested || slot->second.ready) return;
    slot->second.ready = true;
    slot->second.ec = rp->error;
    slot->second.data = rp->buffer;
    slot->second.size = rp->size;
    cv.notify_all();
  }
}

namespace {

// The torrent's details once known (kept from the metadata's arrival).
std::shared_ptr<const lt::torrent_info> infoOf(Hub& hub, Torrent& t) {
  {
    std::lock_guard lock(hub.mu);
    if (t.ti) return t.ti;
  }
  std::shared_ptr<const lt::torrent_info> ti;
  guarded([&] { ti = t.h.torrent_file(); });
  std::lock_guard lock(hub.mu);
  if (!t.ti) t.ti = ti;
  return t.ti;
}

Result<std::unique_ptr<lt::session>> openSession(const ClientSettings& s, bool ipv6, std::weak_ptr<Hub> hub) {
  lt::session_params params(settingsFor(s, ipv6));
  params.extensions.push_back(std::make_shared<StreamingPlugin>(std::move(hub)));
  std::unique_ptr<lt::session> ses;
  try {
    ses = std::make_unique<lt::session>(std::move(params));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  // The client counts as created only when each address family it was asked
  // for has a socket listening: on a machine without IPv6 the caller then
  // logs why and goes on with IPv4 alone. The sockets are opened on the
  // network thread; a call answered there comes after them and their alerts.
  const bool listening = ses->is_listening();
  std::string why;
  bool v4 = false, v6 = false;
  std::vector<lt::alert*> alerts;
  ses->pop_alerts(&alerts);
  for (lt::alert* a : alerts) {
    if (auto* lf = lt::alert_cast<lt::listen_failed_alert>(a)) {
      if (!why.empty()) why += "; ";
      why += lf->message();
    } else if (auto* ls = lt::alert_cast<lt::listen_succeeded_alert>(a)) {
      (ls->address.is_v6() ? v6 : v4) = true;
    }
  }
  if (why.empty() && listening && v4 && (v6 || !ipv6)) return ses;
  if (why.empty() && v4) why = "no IPv6 peer listen socket could be opened on " + s.listenV6;
  if (why.empty()) why = "no peer listen socket could be opened on " + settingsFor(s, ipv6).get_str(lt::settings_pack::listen_interfaces);
  ses->abort();
  return Error(why);
}

}  // namespace

Result<std::unique_ptr<Client>> Client::create(const ClientSettings& s) {
  auto shared = std::make_shared<Hub>();
  auto ses = openSession(s, true, shared);
  if (!ses.ok()) {
    log::printf("p2p: %v, retrying without IPv6", ses.error());
    ses = openSession(s, false, shared);
    if (!ses.ok()) return ses.error();
  }
  std::unique_ptr<Client> c(new Client());
  c->hub_ = std::move(shared);
  Hub* hub = c->hub_.get();
  hub->settings = s;
  hub->ses = std::move(ses).value();
  hub->alertThread = std::thread([hub] { hub->runAlerts(); });
  hub->ses->set_alert_notify([hub] {
    std::lock_guard lock(hub->alertMu);
    hub->alertsPending = true;
    hub->alertCv.notify_one();
  });
  return c;
}

Client::~Client() {
  if (hub_ && hub_->ses) close();
}

Result<Client::Added> Client::add(const InfoHash& ih) {
  std::lock_guard lock(hub_->mu);
  if (hub_->closed) return Error("the torrent client is closed");
  auto it = hub_->torrents.find(ih);
  if (it != hub_->torrents.end()) return Added{it->second, false};
  std::string folder;
  for (unsigned char c : ih) {
    static const char* hex = "0123456789abcdef";
    folder += hex[c >> 4];
    folder += hex[c & 15];
  }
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
  std::lock_guard lock(hub_->mu);
  if (hub_->closed || t.removed) return;
  std::uint8_t tier = 0;
  for (const std::string& u : urls) {
    lt::announce_entry ae(u);
    ae.tier = tier < 255 ? tier++ : tier;
    guarded([&] { t.h.add_tracker(ae); });
  }
}

Client::Wait Client::waitMetadata(Torrent& t, std::chrono::steady_clock::time_point deadline,
                                  std::stop_token stop) {
  std::unique_lock lock(hub_->mu);
  t.metadataWaiters++;
  bool ended = hub_->cv.wait_until(lock, stop, deadline, [&] { return t.metadata || t.removed || hub_->closed; });
  t.metadataWaiters--;
  if (t.metadata) return Wait::metadata;
  if (ended) return Wait::dropped;
  if (stop.stop_requested()) return Wait::cancelled;
  return Wait::timeout;
}

std::shared_ptr<Torrent> Client::find(const InfoHash& ih) {
  std::lock_guard lock(hub_->mu);
  auto it = hub_->torrents.find(ih);
  return it == hub_->torrents.end() ? nullptr : it->second;
}

std::string Client::name(Torrent& t) {
  auto ti = infoOf(*hub_, t);
  return ti ? ti->name() : std::string();
}

void Client::drop(Torrent& t) {
  std::unique_lock lock(hub_->mu);
  if (t.removed) return;
  t.removed = true;
  auto it = hub_->torrents.find(t.ih);
  if (it != hub_->torrents.end() && it->second.get() == &t) {
    hub_->dropping[t.ih] = it->second;
    hub_->torrents.erase(it);
  }
  bool removing = false;
  guarded([&] {
    hub_->ses->remove_torrent(t.h, lt::session::delete_partfile);
    removing = true;
  });
  hub_->cv.notify_all();
  // Wait until libtorrent lets go of the files, so they can be deleted (which
  // matters where open files cannot be).
  if (removing) {
    hub_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return t.storageClosed || hub_->closed; });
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
  const lt::file_storage& fs = ti->files();
  std::lock_guard lock(hub_->mu);
  if (t.removed) return;
  // Every request of a player's stream comes here; the pieces are set once
  // per choice of file.
  if (t.chosen == index) return;
  t.chosen = index;
  t.fresh = true;
  t.plan.opening = -1;
  // The chosen file's pieces at normal priority, every other file's at none.
  t.plan.base.assign(static_cast<size_t>(ti->num_pieces()), prio::none);
  if (index < static_cast<size_t>(fs.num_files()) && fs.file_size(lt::file_index_t(static_cast<int>(index))) > 0) {
    const auto fi = lt::file_index_t(static_cast<int>(index));
    const int64_t first = fs.file_offset(fi) / ti->piece_length();
    const int64_t last = (fs.file_offset(fi) + fs.file_size(fi) - 1) / ti->piece_length();
    for (int64_t p = first; p <= last; ++p) t.plan.base[static_cast<size_t>(p)] = prio::normal;
    t.plan.opening = static_cast<int>(first);
  }
  guarded([&] { t.h.prioritize_pieces(prioritiesLocked(t)); });
}

TorrentStats Client::stats(Torrent& t) {
  TorrentStats s;
  lt::torrent_status st;
  {
    std::lock_guard lock(hub_->mu);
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

namespace {

class Reader final : public net::ReadSeeker {
 public:
  Reader(std::shared_ptr<Hub> hub, std::shared_ptr<Torrent> t, std::shared_ptr<const lt::torrent_info> ti,
         int64_t offset, int64_t length, int64_t readahead, std::stop_token stop)
      : hub_(std::move(hub)), t_(std::move(t)), ti_(std::move(ti)), offset_(offset), length_(length),
        readahead_(readahead), stop_(std::move(stop)), pieceLen_(ti_->piece_length()) {}

  ~Reader() override {
    std::lock_guard lock(hub_->mu);
    if (ahead_ >= 0) release(ahead_);
    if (partial_ >= 0) release(partial_);
    setWindow(-1, -2);
  }

  Error seek(int64_t offset) override {
    if (offset < 0) return Error("seek before the start");
    pos_ = offset;
    return Error();
  }

  Result<size_t> read(char* buf, size_t n) override {
    if (pos_ >= length_ || n == 0) return size_t(0);
    if (!unverified_.empty()) {
      std::lock_guard lock(hub_->mu);
      if (Error err = checkServed()) return err;
    }
    const int64_t abs = offset_ + pos_;
    const int piece = static_cast<int>(abs / pieceLen_);
    const int64_t inPiece = abs - static_cast<int64_t>(piece) * pieceLen_;
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), length_ - pos_));
    if (piece != curPiece_ || !cur_) return fetch(piece, inPiece, buf, want);
    const int64_t avail = std::min<int64_t>(curSize_ - inPiece, length_ - pos_);
    if (avail <= 0) return Error("short piece from the torrent client");
    const size_t k = static_cast<size_t>(std::min<int64_t>(avail, static_cast<int64_t>(want)));
    std::memcpy(buf, cur_.get() + inPiece, k);
    pos_ += static_cast<int64_t>(k);
    return k;
  }

 private:
  // The pieces whose unchecked blocks this reader handed out: once one of
  // them fails its check, what went out may be wrong, and the reader fails
  // rather than go on as if it were not (the player's answer breaks off).
  std::optional<int> failedSinceServed() const {
    for (const auto& [piece, before] : unverified_) {
      const auto f = t_->failures.find(piece);
      if (f != t_->failures.end() && f->second > before) return piece;
    }
    return std::nullopt;
  }
  Error checkServed() {
    if (const auto piece = failedSinceServed()) {
      return Error(format("piece %d failed its check after part of it was sent", *piece));
    }
    for (auto it = unverified_.begin(); it != unverified_.end();) {
      it = t_->has(it->first) ? unverified_.erase(it) : std::next(it);
    }
    return Error();
  }

  // The readahead: pieces [from, to] above the file's own priority, the
  // nearest ones higher still, so that they arrive roughly in the order they
  // are read (libtorrent picks among pieces of one priority in random order).
  void setWindow(int from, int to) {
    std::map<int, int> next;
    for (int p = from; p <= to; ++p) next[p] = p - from < kNear ? kNearLevel : kAheadLevel;
    for (const auto& [p, level] : window_) {
      auto it = next.find(p);
      if (it == next.end() || it->second != level) hub_->unwant(*t_, p, level);
      // A piece no reader holds stops being caught once it leaves the window.
      if (it == next.end() && !t_->reads.count(p)) hub_->catcher.stop(t_->ih, p);
    }
    for (const auto& [p, level] : next) {
      auto it = window_.find(p);
      if (it == window_.end() || it->second != level) hub_->want(*t_, p, level);
      // Caught from the first block on: a seek into a piece that is already
      // arriving as readahead then reads its blocks at once instead of
      // waiting for the whole piece.
      if (it == window_.end() && !t_->has(p)) catchPiece(p);
    }
    window_ = std::move(next);
  }

  // Asks for a piece's data on behalf of this reader, at the top priority.
  // A piece wanted out of turn (a reader's first, or after a seek) holds back
  // the background download until it is had, and also gets a deadline:
  // libtorrent then cancels the requests already sent for other pieces, which
  // a peer would otherwise answer first. Pieces read in turn get neither, as
  // the cancelling would also hit the readahead on its way.
  PieceSlot& hold(int piece, bool outOfTurn) {
    if (const int guess = std::exchange(t_->plan.opening, -1); guess >= 0 && guess != piece) hub_->apply(*t_, guess);
    const bool added = !t_->reads.count(piece);
    PieceSlot& slot = t_->reads[piece];
    t_->plan.held.insert(piece);
    slot.waiters++;
    const bool had = t_->has(piece);
    if (added) {
      hub_->apply(*t_, piece);
      if (!had) catchPiece(piece);
    }
    // Right after a file is chosen little has been asked of the peers yet,
    // and cancelling it would leave them with nothing to send for a while
    // (until they answer the cancels).
    const bool justChosen = outOfTurn && std::exchange(t_->fresh, false);
    if (outOfTurn && !slot.quieting && !t_->removed && !had) {
      hub_->quiet(*t_, slot, true);
      if (!justChosen && !slot.deadline) {
        slot.deadline = true;
        guarded([&] { t_->h.set_piece_deadline(lt::piece_index_t(piece), 0); });
      }
    }
    hub_->readWhenHad(*t_, piece, slot);
    return slot;
  }
  void release(int piece) {
    auto it = t_->reads.find(piece);
    if (it == t_->reads.end() || --it->second.waiters > 0) return;
    const bool dropDeadline = it->second.deadline && !it->second.ready && !t_->removed;
    hub_->quiet(*t_, it->second, false);
    t_->reads.erase(it);
    t_->plan.held.erase(piece);
    if (!window_.count(piece)) hub_->catcher.stop(t_->ih, piece);
    if (dropDeadline) guarded([&] { t_->h.reset_piece_deadline(lt::piece_index_t(piece)); });
    hub_->apply(*t_, piece);
  }

  void catchPiece(int piece) {
    const int size = ti_->piece_size(lt::piece_index_t(piece));
    hub_->catcher.start(t_->ih, piece, size, std::min(lt::default_block_size, ti_->piece_length()));
  }

  // The caught copy of a piece is its data once it matches the piece's hash
  // (checked without the lock: other readers go on meanwhile). One that does
  // not is counted as a failure and caught again, and libtorrent answers
  // meanwhile.
  void checkCaught(std::unique_lock<std::mutex>& lock, PieceSlot& slot, int piece) {
    boost::shared_array<char> data = hub_->catcher.take(t_->ih, piece);
    if (!data) return;
    const int size = ti_->piece_size(lt::piece_index_t(piece));
    lock.unlock();
    const bool ok = lt::hasher(data.get(), size).final() == ti_->hash_for_piece(lt::piece_index_t(piece));
    lock.lock();
    if (slot.ready) return;
    if (!ok) {
      t_->failures[piece]++;
      catchPiece(piece);
      hub_->cv.notify_all();
      return;
    }
    slot.ready = true;
    slot.ec = {};
    slot.data = std::move(data);
    slot.size = size;
    slot.verified = true;
    hub_->quiet(*t_, slot, false);
    hub_->cv.notify_all();
  }

  // A piece's blocks are handed out as they arrive, before the piece is
  // checked, unless the piece already failed a check and has not passed one
  // since: then only its checked data is.
  bool mayServeUnchecked(int piece) const {
    auto f = t_->failures.find(piece);
    return f == t_->failures.end() || f->second == 0;
  }

  Result<size_t> fetch(int piece, int64_t inPiece, char* buf, size_t n) {
    cur_.reset();
    const int64_t lastByte = std::min(offset_ + length_, offset_ + pos_ + readahead_) - 1;
    const int lastPiece = static_cast<int>(lastByte / pieceLen_);
    const int spanLast = static_cast<int>((offset_ + length_ - 1) / pieceLen_);
    std::unique_lock lock(hub_->mu);
    setWindow(piece + 1, lastPiece);
    Torrent& t = *t_;
    // The piece asked for ahead of time, or read in part by the last read, is
    // this one or no longer wanted.
    PieceSlot* slot = nullptr;
    // In turn: the piece right after one read to its end (a piece read in
    // part and left is not: its rest still comes first).
    const bool outOfTurn = ahead_ != piece && partial_ != piece && (curPiece_ < 0 || piece != curPiece_ + 1);
    if (ahead_ == piece || partial_ == piece) slot = &t.reads[piece];
    if (ahead_ >= 0 && ahead_ != piece) release(ahead_);
    if (partial_ >= 0 && partial_ != piece) release(partial_);
    ahead_ = partial_ = -1;
    Error err;
    for (int attempt = 0;; ++attempt) {
      if (hub_->closed) {
        err = Error("the torrent client is closed");
        break;
      }
      if (t.removed) {
        err = Error("the torrent was dropped");
        break;
      }
      if (!t.error.empty()) {
        err = Error(t.error);
        break;
      }
      if ((err = checkServed())) break;
      if (!slot) slot = &hold(piece, outOfTurn);
      hub_->readWhenHad(t, piece, *slot);
      const auto servable = [&] {
        return mayServeUnchecked(piece) && hub_->catcher.available(t.ih, piece, inPiece) > 0;
      };
      const auto answered = [&] {
        return slot->ready || t.removed || hub_->closed || !t.error.empty() || hub_->catcher.complete(t.ih, piece) ||
               servable() || failedSinceServed();
      };
      for (int waited = 0;
           !hub_->cv.wait_for(lock, stop_, std::chrono::seconds(1), answered) && !stop_.stop_requested(); ++waited) {
        // An alert lost to a full queue must not leave the reader waiting for
        // ever: ask libtorrent itself, and ask for the data again.
        bool had = false;
        guarded([&] { had = t.h.have_piece(lt::piece_index_t(piece)); });
        // A torrent that had every piece asked of it may have lost its peers
        // (a seeder drops a peer that wants nothing), and one that dialled in
        // cannot be dialled back: ask the trackers for them again, now rather
        // than after the minimum interval they asked for (minutes).
        if (!had && waited % 5 == 0) {
          guarded([&] {
            if (t.h.status({}).num_peers == 0) {
              t.h.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
            }
          });
        }
        if (had) t.markHad(piece);
        slot->requested = false;
        hub_->readWhenHad(t, piece, *slot);
      }
      if (t.removed || hub_->closed || !t.error.empty() || failedSinceServed()) continue;
      if (!slot->ready && hub_->catcher.complete(t.ih, piece)) {
        checkCaught(lock, *slot, piece);
        if (!slot->ready) continue;
      }
      if (!slot->ready) {
        // The blocks that have arrived, unchecked; the piece stays held for
        // the next read.
        const size_t k = mayServeUnchecked(piece) ? hub_->catcher.copy(t.ih, piece, inPiece, buf, n) : 0;
        if (k > 0) {
          unverified_.emplace(piece, 0);
          partial_ = piece;
          pos_ += static_cast<int64_t>(k);
          return k;
        }
        if (!stop_.stop_requested()) continue;
        err = Error("the request was cancelled");
        break;
      }
      if (slot->ec) {
        // A read cut short is simply asked again.
        if (slot->ec == boost::system::errc::operation_canceled && attempt < 1000) {
          slot->requested = false;
          slot->ready = false;
          continue;
        }
        err = Error(slot->ec.message());
        break;
      }
      cur_ = slot->data;
      curSize_ = slot->size;
      curPiece_ = piece;
      // Checked data: what this reader handed out of it unchecked was right.
      if (slot->verified || t.has(piece)) unverified_.erase(piece);
      // The next piece's data is read while this one is being served.
      if (piece < spanLast) {
        hold(piece + 1, false);
        ahead_ = piece + 1;
      }
      break;
    }
    if (slot) release(piece);
    if (err) return err;
    const int64_t avail = std::min<int64_t>(curSize_ - inPiece, length_ - pos_);
    if (avail <= 0) return Error("short piece from the torrent client");
    const size_t k = static_cast<size_t>(std::min<int64_t>(avail, static_cast<int64_t>(n)));
    std::memcpy(buf, cur_.get() + inPiece, k);
    pos_ += static_cast<int64_t>(k);
    return k;
  }

  std::shared_ptr<Hub> hub_;
  std::shared_ptr<Torrent> t_;
  std::shared_ptr<const lt::torrent_info> ti_;
  const int64_t offset_, length_, readahead_;
  std::stop_token stop_;
  const int64_t pieceLen_;
  int64_t pos_ = 0;
  int curPiece_ = -1;
  boost::shared_array<char> cur_;
  int64_t curSize_ = 0;
  static constexpr int kNear = 3;  // pieces right after the one being read
  static constexpr int kNearLevel = 6, kAheadLevel = 5;
  std::map<int, int> window_;  // piece -> the level this reader asks for
  int ahead_ = -1;    // the next piece, whose data this reader asked for early
  int partial_ = -1;  // the piece whose arrived blocks the last read handed out
  // Pieces this reader handed out unchecked -> their failures by then.
  std::map<int, int> unverified_;
};

}  // namespace

std::unique_ptr<net::ReadSeeker> Client::newReader(std::shared_ptr<Torrent> t, int64_t offset, int64_t length,
                                                   int64_t readahead, std::stop_token stop) {
  auto ti = infoOf(*hub_, *t);
  if (!ti) return nullptr;
  return std::make_unique<Reader>(hub_, std::move(t), std::move(ti), offset, length, readahead, std::move(stop));
}

std::vector<Error> Client::close() {
  Hub& hub = *hub_;
  if (!hub.ses) return {};
  {
    // Readers and waiters fail at once; the torrents go, and what their
    // storage reports while closing is collected.
    std::unique_lock lock(hub.mu);
    hub.closed = true;
    hub.closing = true;
    for (auto& [ih, t] : hub.torrents) {
      t->removed = true;
      guarded([&] {
        hub.ses->remove_torrent(t->h);
        hub.removing++;
      });
    }
    hub.torrents.clear();
    hub.cv.notify_all();
    hub.cv.wait_for(lock, std::chrono::seconds(5), [&] { return hub.removing <= 0; });
  }
  {
    std::lock_guard lock(hub.alertMu);
    hub.stopAlerts = true;
    hub.alertsPending = true;
    hub.alertCv.notify_one();
  }
  if (hub.alertThread.joinable()) hub.alertThread.join();
  hub.ses->set_alert_notify({});
  // Stop the session; the proxy's end waits for its threads.
  { lt::session_proxy proxy = hub.ses->abort(); hub.ses.reset(); }
  std::lock_guard lock(hub.mu);
  return std::move(hub.closeErrors);
}

}  // namespace zp::p2p
