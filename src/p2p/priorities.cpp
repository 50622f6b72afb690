// Which pieces libtorrent is asked for, and how urgently: each torrent's plan
// (plan.h, a pure function of its state) applied to libtorrent, and the
// workarounds around libtorrent's own piece picking. How priorities,
// deadlines and the workarounds act on each other is told in plan.h.
#include <algorithm>

#include <libtorrent/torrent_status.hpp>

#include "p2p/hub.h"

namespace zp::p2p {

namespace {

std::vector<lt::download_priority_t> allPriorities(const Torrent& t) {
  std::vector<lt::download_priority_t> v;
  for (std::uint8_t p : t.plan.priorities()) v.push_back(lt::download_priority_t(p));
  return v;
}

}  // namespace

void Hub::want(const HubLock& held, Torrent& t, int piece, int level) {
  t.plan.want(piece, level);
  apply(held, t, piece);
}

void Hub::unwant(const HubLock& held, Torrent& t, int piece, int level) {
  t.plan.unwant(piece, level);
  apply(held, t, piece);
}

void Hub::apply(const HubLock&, Torrent& t, int piece) {
  if (t.removed) return;
  const lt::download_priority_t prio(t.plan.priority(piece));
  guarded([&] { t.h.piece_priority(lt::piece_index_t(piece), prio); });
}

void Hub::applyAll(const HubLock&, Torrent& t) {
  if (t.removed) return;
  guarded([&] { t.h.prioritize_pieces(allPriorities(t)); });
}

void Hub::choose(const HubLock& held, Torrent& t, const lt::torrent_info& ti, size_t index) {
  if (t.removed) return;
  // Every request of a player's stream comes here; the pieces are set once
  // per choice of file.
  if (t.chosen == index) return;
  t.chosen = index;
  t.fresh = true;
  const lt::file_storage& fs = ti.files();
  int64_t offset = 0, size = 0;
  if (index < static_cast<size_t>(fs.num_files())) {
    const auto fi = lt::file_index_t(static_cast<int>(index));
    offset = fs.file_offset(fi);
    size = fs.file_size(fi);
  }
  // Files themselves are never set to none (see plan.h): pieces are.
  t.plan.choose(ti.num_pieces(), offset, size, ti.piece_length());
  applyAll(held, t);
  catchOpening(t);
}

// The opening piece is caught from its first block: should it fail its check
// before a reader holds it, the whole copy is kept (see Catcher) and the peer
// spoiling it can be named one download sooner.
void Hub::catchOpening(Torrent& t) {
  if (t.plan.opening < 0 || !t.ti) return;
  catcher.start(t.ih, t.plan.opening, t.ti->piece_size(lt::piece_index_t(t.plan.opening)),
                std::min(lt::default_block_size, t.ti->piece_length()));
}

void Hub::metadataArrived(const HubLock& held, Torrent& t) {
  if (t.chosen || !t.ti) return;
  if (t.metadataWaiters > 0) {
    // Peers unchoke us at once and would otherwise be asked for random
    // pieces while the stream picks its file.
    std::vector<std::pair<int64_t, int64_t>> files;
    const lt::file_storage& fs = t.ti->files();
    for (lt::file_index_t f : fs.file_range()) files.emplace_back(fs.file_offset(f), fs.file_size(f));
    t.plan.opening = openingGuess(files, t.ti->piece_length());
    if (t.plan.opening >= 0) apply(held, t, t.plan.opening);
    catchOpening(t);
    return;
  }
  // Nothing is fetched on its own account until a stream picks a file.
  // (With a stream about to pick one, the pick comes first: turning every
  // piece off in between would tell the peers we want nothing, and they
  // choke us just as the stream asks for its first piece.)
  t.plan.base.assign(static_cast<size_t>(t.ti->num_pieces()), prio::none);
  applyAll(held, t);
}

void Hub::quiet(const HubLock& held, Torrent& t, PieceSlot& slot, bool on) {
  if (slot.quieting == on) return;
  slot.quieting = on;
  t.plan.outOfTurn += on ? 1 : -1;
  // Only the first to start and the last to stop change anything.
  if (t.plan.outOfTurn != (on ? 1 : 0)) return;
  applyAll(held, t);
}

void Hub::setDeadline(const HubLock&, Torrent& t, int piece, PieceSlot& slot) {
  if (slot.deadline || t.removed) return;
  slot.deadline = true;
  guarded([&] { t.h.set_piece_deadline(lt::piece_index_t(piece), 0); });
}

void Hub::dropDeadline(const HubLock&, Torrent& t, int piece) {
  if (t.removed) return;
  guarded([&] { t.h.reset_piece_deadline(lt::piece_index_t(piece)); });
}

bool Hub::wantsMore(const HubLock&, const Torrent& t) const { return t.plan.wantsMore(t.have); }

void Hub::finishedChanged(const HubLock& held, Torrent& t, bool finished) {
  if (!finished) {
    t.nudgeAt.reset();
  } else if (wantsMore(held, t)) {
    t.nudges = 0;
    t.nudgeAt = std::chrono::steady_clock::now();
  }
}

// libtorrent can call a torrent finished while a piece it wants is still
// missing: a piece that passes its check after its priority went to none,
// while its last block is still being written, is counted both among the
// pieces it does not want and among those it has. Once the write is done the
// count is right again, but nothing takes the torrent out of its finished
// state, and it stays uninterested in its peers for good (a reader waits
// until its stall limit). Such a torrent is nudged until it is downloading
// again.
std::optional<std::chrono::steady_clock::time_point> Hub::unstick() {
  HubLock held(mu);
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> next;
  for (auto& entry : torrents) {
    Torrent& t = *entry.second;
    if (!t.nudgeAt) continue;
    if (*t.nudgeAt <= now) {
      if (t.removed || !wantsMore(held, t)) {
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
          t.h.prioritize_pieces(allPriorities(t));
        });
        // Going to none took the deadlines away.
        for (const auto& read : t.reads) {
          const int piece = read.first;
          const PieceSlot& slot = read.second;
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

void Hub::readWhenHad(const HubLock&, Torrent& t, int piece, PieceSlot& slot) {
  if (t.removed || slot.requested || slot.ready) return;
  if (!t.has(piece)) return;
  slot.requested = true;
  slot.ready = false;
  guarded([&] { t.h.read_piece(lt::piece_index_t(piece)); });
}

}  // namespace zp::p2p
