#include "p2p/reader.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "p2p/hub.h"
#include "p2p/tree.h"

namespace zp::p2p {

namespace {

class Reader final : public net::ReadSeeker {
 public:
  Reader(std::shared_ptr<Hub> hub, std::shared_ptr<Torrent> t, std::shared_ptr<const lt::torrent_info> ti,
         int64_t offset, int64_t length, int64_t readahead, std::stop_token stop)
      : hub_(std::move(hub)),
        t_(std::move(t)),
        ti_(std::move(ti)),
        offset_(offset),
        length_(length),
        readahead_(readahead),
        stop_(std::move(stop)),
        pieceLen_(ti_->piece_length()) {}

  ~Reader() override {
    HubLock held(hub_->mu);
    if (ahead_ >= 0) release(held, ahead_);
    if (partial_ >= 0) release(held, partial_);
    setWindow(held, -1, -2);
  }

  Error seek(int64_t offset) override {
    if (offset < 0) return Error("seek before the start");
    pos_ = offset;
    return Error();
  }

  Result<size_t> read(char* buf, size_t n) override {
    if (pos_ >= length_ || n == 0) return size_t(0);
    if (!unverified_.empty()) {
      HubLock held(hub_->mu);
      if (Error err = checkServed(held)) return err;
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
  std::optional<int> failedSinceServed(const HubLock&) const REQUIRES(hub_->mu) {
    for (const auto& [piece, before] : unverified_) {
      const auto f = t_->failures.find(piece);
      if (f != t_->failures.end() && f->second > before) return piece;
    }
    return std::nullopt;
  }
  Error checkServed(const HubLock& held) REQUIRES(hub_->mu) {
    if (const auto piece = failedSinceServed(held)) {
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
  void setWindow(const HubLock& held, int from, int to) REQUIRES(hub_->mu) {
    std::map<int, int> next;
    for (int p = from; p <= to; ++p) next[p] = p - from < kNear ? kNearLevel : kAheadLevel;
    for (const auto& [p, level] : window_) {
      auto it = next.find(p);
      if (it == next.end() || it->second != level) hub_->unwant(held, *t_, p, level);
      // A piece no reader holds stops being caught once it leaves the window.
      if (it == next.end() && !t_->reads.count(p)) hub_->catcher.stop(t_->ih, p);
    }
    for (const auto& [p, level] : next) {
      auto it = window_.find(p);
      if (it == window_.end() || it->second != level) hub_->want(held, *t_, p, level);
      // Caught from the first block on: a seek into a piece that is already
      // arriving as readahead then reads its blocks at once instead of
      // waiting for the whole piece.
      if (it == window_.end() && !t_->has(p)) catchPiece(held, p);
    }
    window_ = std::move(next);
  }

  // Asks for a piece's data on behalf of this reader, at the top priority.
  // A piece wanted out of turn (a reader's first, or after a seek) holds back
  // the background download until it is had, and also gets a deadline:
  // libtorrent then cancels the requests already sent for other pieces, which
  // a peer would otherwise answer first. Pieces read in turn get neither, as
  // the cancelling would also hit the readahead on its way.
  PieceSlot& hold(const HubLock& held, int piece, bool outOfTurn) REQUIRES(hub_->mu) {
    if (const int guess = std::exchange(t_->plan.opening, -1); guess >= 0 && guess != piece) {
      hub_->apply(held, *t_, guess);
      if (!window_.count(guess) && !t_->reads.count(guess)) hub_->catcher.stop(t_->ih, guess);
    }
    const bool added = !t_->reads.count(piece);
    PieceSlot& slot = t_->reads[piece];
    t_->plan.held.insert(piece);
    slot.waiters++;
    const bool had = t_->has(piece);
    if (added) {
      hub_->apply(held, *t_, piece);
      if (!had) catchPiece(held, piece);
    }
    // Right after a file is chosen little has been asked of the peers yet,
    // and cancelling it would leave them with nothing to send for a while
    // (until they answer the cancels).
    const bool justChosen = outOfTurn && std::exchange(t_->fresh, false);
    if (outOfTurn && !slot.quieting && !t_->removed && !had) {
      hub_->quiet(held, *t_, slot, true);
      if (!justChosen) hub_->setDeadline(held, *t_, piece, slot);
    }
    hub_->readWhenHad(held, *t_, piece, slot);
    return slot;
  }
  void release(const HubLock& held, int piece) REQUIRES(hub_->mu) {
    auto it = t_->reads.find(piece);
    if (it == t_->reads.end() || --it->second.waiters > 0) return;
    const bool dropDeadline = it->second.deadline && !it->second.ready;
    hub_->quiet(held, *t_, it->second, false);
    t_->reads.erase(it);
    t_->plan.held.erase(piece);
    if (!window_.count(piece)) hub_->catcher.stop(t_->ih, piece);
    if (dropDeadline) hub_->dropDeadline(held, *t_, piece);
    hub_->apply(held, *t_, piece);
  }

  void catchPiece(const HubLock&, int piece) REQUIRES(hub_->mu) {
    const int size = ti_->piece_size(lt::piece_index_t(piece));
    hub_->catcher.start(t_->ih, piece, size, std::min(lt::default_block_size, ti_->piece_length()));
  }

  // Blocks of a piece that arrived before this reader caught it (the piece
  // was begun in the background, or for another reader) are only in
  // libtorrent's storage: without them the caught copy lacks its start, and
  // a seek into the piece waits until the whole piece has passed its check
  // (16 s for a 16 MiB piece at 1 MB/s). The ones written out are read back.
  // Releases the lock while it reads.
  void fillFromStorage(HubLock& held, int piece, int64_t inPiece) REQUIRES(hub_->mu) {
    if (t_->removed || !hub_->catcher.cameUncaught(t_->ih, piece) ||
        hub_->catcher.available(t_->ih, piece, inPiece, /*trustedOnly=*/false) > 0) {
      return;
    }
    const std::vector<int> lack = hub_->catcher.missing(t_->ih, piece);
    if (lack.empty()) return;
    // Its block lists live until the next such call in the session; this is
    // the only one, and it runs under the lock.
    std::vector<lt::partial_piece_info> queue;
    guarded([&] { t_->h.get_download_queue(queue); });
    std::vector<std::pair<int, lt::tcp::endpoint>> written;  // block, its sender
    for (const auto& pp : queue) {
      if (static_cast<int>(pp.piece_index) != piece || !pp.blocks) continue;
      for (int b : lack) {
        if (b < pp.blocks_in_piece && pp.blocks[b].state == lt::block_info::finished) {
          written.emplace_back(b, pp.blocks[b].peer());
        }
      }
    }
    if (written.empty()) return;
    const std::string dir = pathString(toPath(hub_->settings.dir) / t_->folder);
    const int size = ti_->piece_size(lt::piece_index_t(piece));
    const int block = std::min(lt::default_block_size, ti_->piece_length());
    const lt::file_storage& fs = ti_->files();
    Unlocked open(held, hub_->mu);
    std::vector<char> buf;
    for (const auto& [b, sender] : written) {
      const int len = std::min(block, size - b * block);
      if (len <= 0) continue;
      buf.assign(static_cast<size_t>(len), 0);
      bool ok = true;
      size_t at = 0;
      for (const lt::file_slice& f : fs.map_block(lt::piece_index_t(piece), int64_t{b} * block, len)) {
        if (!fs.pad_file_at(f.file_index)) {
          if (!readAt(fs.file_path(f.file_index, dir), f.offset, buf.data() + at, static_cast<size_t>(f.size))) {
            ok = false;
            break;
          }
        }
        at += static_cast<size_t>(f.size);
      }
      if (ok && at == buf.size()) {
        hub_->catcher.fill(t_->ih, piece, b, {buf.data(), static_cast<std::ptrdiff_t>(buf.size())}, sender);
      }
    }
  }

  // The caught copy of a piece is its data once it matches the piece's hash
  // (checked without the lock: other readers go on meanwhile). One that does
  // not is kept: with the next copy that fails too it can name the peer
  // whose blocks spoil both and give the piece without them; a copy that
  // passes names who spoilt the kept one. Such a peer is dropped. Otherwise
  // a failed piece is counted and caught again, and libtorrent answers
  // meanwhile.
  // Releases the lock while it hashes: the only function here that does.
  void checkCaught(HubLock& held, PieceSlot& slot, int piece) REQUIRES(hub_->mu) {
    Catcher::Copy got;
    got.data = hub_->catcher.take(t_->ih, piece, &got.from);
    if (!got.data) return;
    const int size = ti_->piece_size(lt::piece_index_t(piece));
    const int block = std::min(lt::default_block_size, ti_->piece_length());
    bool ok;
    std::vector<lt::tcp::endpoint> bad;
    {
      Unlocked open(held, hub_->mu);
      ok = pieceMatches(*ti_, piece, got.data.get(), size);
      if (ok) {
        bad = hub_->catcher.passedCopy(t_->ih, piece, size, block, got);
      } else {
        bad = hub_->catcher.failedCopy(*ti_, t_->ih, piece, got);
        ok = !bad.empty();
      }
    }
    logSpoilers(bad, piece);
    if (slot.ready) return;
    if (!ok) {
      t_->failures[piece]++;
      catchPiece(held, piece);
      // The player is held up by this piece now, however it was asked for:
      // its new download goes before everything else.
      slot.deadline = false;
      hub_->setDeadline(held, *t_, piece, slot);
      hub_->cv.notify_all();
      return;
    }
    slot.ready = true;
    slot.ec = {};
    slot.data = std::move(got.data);
    slot.size = size;
    slot.verified = true;
    hub_->quiet(held, *t_, slot, false);
    hub_->cv.notify_all();
  }

  // A failed piece made from kept copies and the blocks of the new one so
  // far, without one suspect's (see Catcher::trial): when it matches, the
  // piece is had without waiting for the rest of the new copy. Releases the
  // lock while it hashes.
  void tryTrial(HubLock& held, PieceSlot& slot, int piece) REQUIRES(hub_->mu) {
    auto trial = hub_->catcher.trial(t_->ih, piece);
    if (!trial) return;
    const int size = ti_->piece_size(lt::piece_index_t(piece));
    const int block = std::min(lt::default_block_size, ti_->piece_length());
    std::vector<lt::tcp::endpoint> bad;
    {
      Unlocked open(held, hub_->mu);
      if (!pieceMatches(*ti_, piece, trial->second.data.get(), size)) return;
      bad = hub_->catcher.mended(t_->ih, piece, size, block, trial->second);
    }
    logSpoilers(bad, piece);
    if (slot.ready) return;
    slot.ready = true;
    slot.ec = {};
    slot.data = std::move(trial->second.data);
    slot.size = size;
    slot.verified = true;
    hub_->quiet(held, *t_, slot, false);
    hub_->cv.notify_all();
  }

  // A piece's blocks from trusted peers (see Catcher) are handed out as they
  // arrive, before the piece is checked, unless the piece already failed a
  // check and has not passed one since: then only its checked data is.
  bool mayServeUnchecked(const HubLock&, int piece) const REQUIRES(hub_->mu) {
    auto f = t_->failures.find(piece);
    return f == t_->failures.end() || f->second == 0;
  }

  Result<size_t> fetch(int piece, int64_t inPiece, char* buf, size_t n) {
    cur_.reset();
    const int64_t lastByte = std::min(offset_ + length_, offset_ + pos_ + readahead_) - 1;
    const int lastPiece = static_cast<int>(lastByte / pieceLen_);
    const int spanLast = static_cast<int>((offset_ + length_ - 1) / pieceLen_);
    HubLock held(hub_->mu);
    setWindow(held, piece + 1, lastPiece);
    Torrent& t = *t_;
    // The piece asked for ahead of time, or read in part by the last read, is
    // this one or no longer wanted.
    PieceSlot* slot = nullptr;
    // In turn: the piece right after one read to its end (a piece read in
    // part and left is not: its rest still comes first).
    const bool outOfTurn = ahead_ != piece && partial_ != piece && (curPiece_ < 0 || piece != curPiece_ + 1);
    if (ahead_ == piece || partial_ == piece) slot = &t.reads[piece];
    if (ahead_ >= 0 && ahead_ != piece) release(held, ahead_);
    if (partial_ >= 0 && partial_ != piece) release(held, partial_);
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
      if (t.error) {
        err = t.error;
        break;
      }
      if ((err = checkServed(held))) break;
      if (!slot) slot = &hold(held, piece, outOfTurn);
      hub_->readWhenHad(held, t, piece, *slot);
      if (!slot->ready) fillFromStorage(held, piece, inPiece);
      // Called by the wait with the lock held.
      const auto servable = [&]() REQUIRES(hub_->mu) {
        return mayServeUnchecked(held, piece) && hub_->catcher.available(t.ih, piece, inPiece) > 0;
      };
      const auto answered = [&]() REQUIRES(hub_->mu) {
        return slot->ready || t.removed || hub_->closed || t.error || hub_->catcher.complete(t.ih, piece) ||
               hub_->catcher.trialReady(t.ih, piece) || servable() || failedSinceServed(held);
      };
      // Peers sending nothing of this torrent for the stall limit: the
      // seeders left. The read fails, so the player's answer breaks off
      // rather than hang; its next request starts waiting anew.
      std::uint64_t received = hub_->catcher.received(t.ih);
      auto lastData = std::chrono::steady_clock::now();
      bool stalled = false;
      for (int waited = 0;
           !hub_->cv.wait_for(held.native(), stop_,
                              std::min(std::chrono::milliseconds(1000), hub_->settings.stallLimit), answered) &&
           !stop_.stop_requested();
           ++waited) {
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
        hub_->readWhenHad(held, t, piece, *slot);
        // Blocks that were still being written at the last look.
        if (!had && !slot->ready) fillFromStorage(held, piece, inPiece);
        const auto now = std::chrono::steady_clock::now();
        if (const std::uint64_t r = hub_->catcher.received(t.ih); r != received || had) {
          received = r;
          lastData = now;
        } else if (now - lastData >= hub_->settings.stallLimit) {
          stalled = true;
          break;
        }
      }
      if (stalled) {
        const auto ms = static_cast<int64_t>(hub_->settings.stallLimit.count());
        err = Error(format("no peer sent any data for %d ms", ms));
        break;
      }
      if (t.removed || hub_->closed || t.error || failedSinceServed(held)) continue;
      if (!slot->ready && hub_->catcher.complete(t.ih, piece)) {
        checkCaught(held, *slot, piece);
        if (!slot->ready) continue;
      }
      if (!slot->ready && hub_->catcher.trialReady(t.ih, piece)) {
        tryTrial(held, *slot, piece);
        if (!slot->ready) continue;
      }
      if (!slot->ready) {
        // The blocks that have arrived, unchecked; the piece stays held for
        // the next read.
        const size_t k = mayServeUnchecked(held, piece) ? hub_->catcher.copy(t.ih, piece, inPiece, buf, n) : 0;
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
        hold(held, piece + 1, false);
        ahead_ = piece + 1;
      }
      break;
    }
    if (slot) release(held, piece);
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
  int ahead_ = -1;             // the next piece, whose data this reader asked for early
  int partial_ = -1;           // the piece whose arrived blocks the last read handed out
  // Pieces this reader handed out unchecked -> their failures by then.
  std::map<int, int> unverified_;
};

}  // namespace

std::unique_ptr<net::ReadSeeker> openReader(std::shared_ptr<Hub> hub, std::shared_ptr<Torrent> t,
                                            std::shared_ptr<const lt::torrent_info> ti, int64_t offset, int64_t length,
                                            int64_t readahead, std::stop_token stop) {
  return std::make_unique<Reader>(std::move(hub), std::move(t), std::move(ti), offset, length, readahead,
                                  std::move(stop));
}

}  // namespace zp::p2p
