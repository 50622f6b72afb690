// The session: libtorrent's settings for a client that never uploads, the
// plugins that act on every peer connection, and the alert loop that turns
// libtorrent's alerts into the torrents' state and wakes whoever waits on it.
#include <algorithm>
#include <limits>
#include <sstream>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/peer_connection.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_peer.hpp>

#include "base/log.h"
#include "p2p/hub.h"
#include "p2p/nodelay.h"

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

  // Called before libtorrent takes two trust points for the failed piece
  // (and bans the peer at -7): an excused failure gets them back first.
  void on_piece_failed(lt::piece_index_t) override;
  void on_piece_pass(lt::piece_index_t) override;

 private:
  lt::torrent_peer* peerEntry() const {
    auto c = pc_.native_handle();
    return c ? c->peer_info_struct() : nullptr;
  }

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
  // Parole hands a piece that failed its check to one of the peers that sent
  // part of it, alone, to tell who sends bad data; a reader waiting for that
  // piece then waits for one peer, perhaps a slow one. Readers find the
  // culprit themselves (see Catcher) and want the piece from every peer.
  sp.set_bool(lt::settings_pack::use_parole_mode, false);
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
  sp.set_int(
      lt::settings_pack::alert_mask,
      static_cast<int>(static_cast<std::uint32_t>(lt::alert_category::status | lt::alert_category::error |
                                                  lt::alert_category::storage | lt::alert_category::piece_progress)));
  return sp;
}

}  // namespace

bool StreamingPeer::on_piece(lt::peer_request const& r, lt::span<char const> data) {
  auto hub = hub_.lock();
  if (hub && hub->catcher.doomed(fromSha1(ih_), pc_.remote())) {
    // It spoilt a piece before: its blocks would only spoil more.
    pc_.disconnect(lt::errors::make_error_code(lt::errors::too_many_corrupt_pieces), lt::operation_t::bittorrent,
                   lt::peer_connection_interface::peer_error);
    return true;
  }
  if (hub && hub->catcher.dismiss(fromSha1(ih_), pc_.remote())) {
    std::ostringstream o;
    o << pc_.remote();
    log::printf("p2p: %s sent blocks that differ from other peers', disconnected", o.str());
    pc_.disconnect(lt::errors::make_error_code(lt::errors::too_many_corrupt_pieces), lt::operation_t::bittorrent,
                   lt::peer_connection_interface::normal);
    return true;
  }
  if (hub && hub->catcher.block(fromSha1(ih_), r, data, pc_.remote())) {
    MutexLock lock(hub->alertMu);
    hub->caught = true;
    hub->alertCv.notify_one();
  }
  return false;
}

void StreamingPeer::on_piece_failed(lt::piece_index_t piece) {
  auto hub = hub_.lock();
  lt::torrent_peer* p = peerEntry();
  if (!hub || !p) return;
  if (hub->catcher.excuse(fromSha1(ih_), pc_.remote())) {
    p->trust_points = std::min(p->trust_points + 2, 7);
  } else if (p->trust_points - 2 <= -7) {
    std::ostringstream o;
    o << pc_.remote();
    log::printf("p2p: %s sent part of too many pieces that failed their check (the last %d), banned", o.str(),
                static_cast<int>(piece));
  }
}

void StreamingPeer::on_piece_pass(lt::piece_index_t) {
  // libtorrent keeps a peer's trust in four signed bits but lets a pass
  // raise it to 8, which reads back as -8: a peer that sent eight good
  // pieces in a row would be banned at its next failed one.
  if (lt::torrent_peer* p = peerEntry(); p && p->trust_points < -7) p->trust_points = 7;
  if (auto hub = hub_.lock()) hub->catcher.credit(fromSha1(ih_), pc_.remote());
}

void Hub::runAlerts() {
  std::optional<std::chrono::steady_clock::time_point> nudge;
  for (;;) {
    bool wake = false;
    {
      UniqueLock lock(alertMu);
      const auto ready = [&]() REQUIRES(alertMu) { return alertsPending || caught || stopAlerts; };
      if (nudge) alertCv.wait_until(lock.native(), *nudge, ready);
      else alertCv.wait(lock.native(), ready);
      alertsPending = false;
      wake = std::exchange(caught, false);
    }
    if (wake) {
      MutexLock lock(mu);
      cv.notify_all();
    }
    std::vector<lt::alert*> alerts;
    ses->pop_alerts(&alerts);
    for (lt::alert* a : alerts) dispatch(a);
    nudge = unstick();
    MutexLock lock(alertMu);
    if (stopAlerts && !alertsPending) return;
  }
}

void Hub::dispatch(lt::alert* a) {
  auto* ta = dynamic_cast<lt::torrent_alert*>(a);
  HubLock held(mu);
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
    metadataArrived(held, t);
    cv.notify_all();
  } else if (auto* sc = lt::alert_cast<lt::state_changed_alert>(a)) {
    finishedChanged(held, t, sc->state == lt::torrent_status::finished);
  } else if (auto* te = lt::alert_cast<lt::torrent_error_alert>(a)) {
    // libtorrent pauses a torrent on a storage error: its readers would wait forever.
    if (te->timestamp() >= t.restartedAt) {
      t.error = Error(te->error.message());
      cv.notify_all();
    }
  } else if (auto* fe = lt::alert_cast<lt::file_error_alert>(a)) {
    // A write that failed (a full disk) puts the torrent in upload mode,
    // where it fetches nothing for minutes; its readers fail now, and the
    // next reader starts it again.
    if (fe->timestamp() >= t.restartedAt) {
      t.error = Error(fe->error.message());
      cv.notify_all();
    }
  } else if (auto* pf = lt::alert_cast<lt::piece_finished_alert>(a)) {
    const int p = static_cast<int>(pf->piece_index);
    t.markHad(p);
    catcher.judge(t.ih, p, true);
    // Failed copies of it are kept: the piece as checked names who spoilt
    // them (see the read below), and lets them go.
    if (catcher.hasFailed(t.ih, p)) guarded([&] { t.h.read_piece(pf->piece_index); });
    auto slot = t.reads.find(p);
    if (slot != t.reads.end()) {
      quiet(held, t, slot->second, false);
      readWhenHad(held, t, p, slot->second);
    }
  } else if (auto* hf = lt::alert_cast<lt::hash_failed_alert>(a)) {
    // libtorrent downloads the piece again; what was caught of it, and
    // perhaps handed out, came from the same peers. A whole caught copy is
    // kept: with the next one that fails it can name who spoils them, before
    // a reader gets that far.
    const int p = static_cast<int>(hf->piece_index);
    t.failures[p]++;
    Catcher::Copy copy;
    if (t.ti) copy.data = catcher.take(t.ih, p, &copy.from);
    if (copy.data) {
      if (const auto bad = catcher.failedCopy(*t.ti, t.ih, p, copy); !bad.empty()) {
        logSpoilers(bad, p);
        // The copy is the piece now: a reader waiting for it need not wait
        // for the download again.
        auto slot = t.reads.find(p);
        if (slot != t.reads.end() && !slot->second.ready) {
          slot->second.ready = true;
          slot->second.ec = {};
          slot->second.data = copy.data;
          slot->second.size = t.ti->piece_size(lt::piece_index_t(p));
          slot->second.verified = true;
          quiet(held, t, slot->second, false);
        }
      }
      catcher.start(t.ih, p, t.ti->piece_size(lt::piece_index_t(p)),
                    std::min(lt::default_block_size, t.ti->piece_length()));
    } else {
      catcher.judge(t.ih, p, false);
      catcher.restart(t.ih, p);
    }
    cv.notify_all();
  } else if (auto* rp = lt::alert_cast<lt::read_piece_alert>(a)) {
    const int p = static_cast<int>(rp->piece);
    if (!rp->error && rp->buffer && t.ti && catcher.hasFailed(t.ih, p)) {
      const int block = std::min(lt::default_block_size, t.ti->piece_length());
      logSpoilers(catcher.passedCopy(t.ih, p, rp->size, block, Catcher::Copy{rp->buffer, {}}), p);
    }
    auto slot = t.reads.find(p);
    if (slot == t.reads.end() || !slot->second.requested || slot->second.ready) return;
    slot->second.ready = true;
    slot->second.ec = rp->error;
    slot->second.data = rp->buffer;
    slot->second.size = rp->size;
    cv.notify_all();
  }
}

namespace {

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
  if (why.empty())
    why = "no peer listen socket could be opened on " +
          settingsFor(s, ipv6).get_str(lt::settings_pack::listen_interfaces);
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
    MutexLock lock(hub->alertMu);
    hub->alertsPending = true;
    hub->alertCv.notify_one();
  });
  return c;
}

Client::~Client() {
  if (hub_ && hub_->ses) close();
}

std::vector<Error> Client::close() {
  Hub& hub = *hub_;
  if (!hub.ses) return {};
  {
    // Readers and waiters fail at once; the torrents go, and what their
    // storage reports while closing is collected.
    UniqueLock lock(hub.mu);
    hub.closed = true;
    hub.closing = true;
    for (auto& entry : hub.torrents) {
      Torrent& t = *entry.second;
      t.removed = true;
      guarded([&]() REQUIRES(hub.mu) {
        hub.ses->remove_torrent(t.h);
        hub.removing++;
      });
    }
    hub.torrents.clear();
    hub.cv.notify_all();
    hub.cv.wait_for(lock.native(), std::chrono::seconds(5), [&]() REQUIRES(hub.mu) { return hub.removing <= 0; });
  }
  {
    MutexLock lock(hub.alertMu);
    hub.stopAlerts = true;
    hub.alertsPending = true;
    hub.alertCv.notify_one();
  }
  if (hub.alertThread.joinable()) hub.alertThread.join();
  hub.ses->set_alert_notify({});
  // Stop the session; the proxy's end waits for its threads.
  {
    lt::session_proxy proxy = hub.ses->abort();
    hub.ses.reset();
  }
  MutexLock lock(hub.mu);
  return std::move(hub.closeErrors);
}

}  // namespace zp::p2p
