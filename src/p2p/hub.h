// What the client's parts share (internal to src/p2p): the hub, which owns
// the libtorrent session, the torrents' state and the lock over it, and the
// state of each torrent.
//
// The parts:
//   session.cpp     the session, its settings and plugins, and the alert loop
//                   that turns libtorrent's alerts into torrent state
//   catcher.*       the blocks of awaited pieces as peers send them, and
//                   their hash check
//   priorities.cpp  which pieces libtorrent is asked for and how urgently:
//                   the plan (plan.h, pure) applied, and the workarounds
//   reader.*        a player's reader over a span of a torrent's data
//   client.cpp      the Client calls the engine makes
//
// Locking: `mu` guards every field of the hub and of its torrents marked so,
// and it is held across calls into libtorrent's network thread, so that
// those calls are posted in the order the lock gives. A function that must be
// called with it held takes the lock as its first parameter (HubLock) and is
// marked REQUIRES(mu); it never releases it unless the parameter is not
// const. Nothing that runs on the network thread (plugins, the catcher)
// takes `mu`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_array.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/time.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include "base/mutex.h"
#include "p2p/catcher.h"
#include "p2p/client.h"
#include "p2p/plan.h"

namespace zp::p2p {

// The hub's lock, held. Passed to the functions that need it held.
using HubLock = UniqueLock;

// libtorrent throws when a handle's torrent is gone; a torrent dropped under
// our feet is treated as the call not happening.
// Not analysed: f runs at once under its caller's locks, which the analysis
// cannot carry into a template; a lambda that needs them says REQUIRES.
template <class F>
void guarded(F&& f) NO_THREAD_SAFETY_ANALYSIS {
  try {
    f();
  } catch (const std::exception&) {
  }
}

inline lt::sha1_hash toSha1(const InfoHash& ih) { return lt::sha1_hash(reinterpret_cast<const char*>(ih.data())); }

inline InfoHash fromSha1(const lt::sha1_hash& h) {
  InfoHash ih;
  std::memcpy(ih.data(), h.data(), ih.size());
  return ih;
}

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
  // Everything below is guarded by the hub's mutex (not annotated: the
  // analysis cannot name another object's lock from here).
  bool metadata = false;
  bool removed = false;
  std::optional<size_t> chosen;                // the file the last choose asked for
  bool fresh = false;                          // no piece was wanted out of turn since the choice
  std::shared_ptr<const lt::torrent_info> ti;  // kept once the metadata is known
  int metadataWaiters = 0;                     // streams waiting for the metadata, about to pick a file
  bool storageClosed = false;
  std::map<int, PieceSlot> reads;  // piece -> answer awaited by readers
  std::vector<bool> have;          // pieces that passed their check
  // Checks each piece failed (ours of a caught copy, or libtorrent's); never
  // goes down, so a reader can tell a failure that came after it served.
  std::map<int, int> failures;
  bool has(int piece) const { return static_cast<size_t>(piece) < have.size() && have[static_cast<size_t>(piece)]; }
  void markHad(int piece) {
    if (static_cast<size_t>(piece) < have.size()) have[static_cast<size_t>(piece)] = true;
  }
  // What the pieces' priorities are worked out from (see plan.h).
  PiecePlan plan;
  // The nudge out of a false "finished" (see Hub::unstick): when it is next
  // due, and how often it was done since the torrent was last downloading.
  std::optional<std::chrono::steady_clock::time_point> nudgeAt;
  int nudges = 0;
  // Set when libtorrent stopped the torrent on an error (or put it in upload
  // mode after a failed write); cleared when a new reader starts it again.
  Error error;
  // When a reader last started it again: errors libtorrent raised before
  // then (writes that were still queued) belong to the run that ended.
  lt::time_point restartedAt{};
};

class Hub {
 public:
  Mutex mu;
  std::condition_variable_any cv;  // notified on every change readers and waiters look at
  std::map<InfoHash, std::shared_ptr<Torrent>> torrents GUARDED_BY(mu);
  std::map<InfoHash, std::shared_ptr<Torrent>> dropping GUARDED_BY(mu);  // until their storage is closed
  bool closed GUARDED_BY(mu) = false;
  bool closing GUARDED_BY(mu) = false;
  int removing GUARDED_BY(mu) = 0;                   // torrents whose removal close still waits for
  std::map<InfoHash, int> additions GUARDED_BY(mu);  // times each hash was added
  std::vector<Error> closeErrors GUARDED_BY(mu);

  std::unique_ptr<lt::session> ses;
  ClientSettings settings;

  Catcher catcher;

  // The alert thread (session.cpp), with a lock of its own.
  Mutex alertMu;
  std::condition_variable alertCv;
  bool alertsPending GUARDED_BY(alertMu) = false;
  bool caught GUARDED_BY(alertMu) = false;  // blocks were caught: readers waiting for them are to be woken
  bool stopAlerts GUARDED_BY(alertMu) = false;
  std::thread alertThread;

  // Takes the alerts as libtorrent posts them and applies them until close.
  void runAlerts();
  // One alert; takes mu.
  void dispatch(lt::alert* a);

  // Piece priorities (priorities.cpp). Each libtorrent call made here is
  // posted in the order the lock gives.

  // A reader asks for a piece at a level of the plan, or stops asking.
  void want(const HubLock&, Torrent& t, int piece, int level) REQUIRES(mu);
  void unwant(const HubLock&, Torrent& t, int piece, int level) REQUIRES(mu);
  // Sets one piece's priority, or every piece's, to what the plan says.
  void apply(const HubLock&, Torrent& t, int piece) REQUIRES(mu);
  void applyAll(const HubLock&, Torrent& t) REQUIRES(mu);
  // A file is chosen: its pieces at normal priority, the rest at none, and
  // its first piece as the opening guess.
  void choose(const HubLock&, Torrent& t, const lt::torrent_info& ti, size_t index) REQUIRES(mu);
  // The metadata arrived: the opening guess while a stream is about to pick
  // a file, or nothing at all fetched when none is.
  void metadataArrived(const HubLock&, Torrent& t) REQUIRES(mu);
  void catchOpening(Torrent& t);
  // A reader starts or stops waiting for a piece out of turn; the background
  // download stops for the first and resumes after the last.
  void quiet(const HubLock&, Torrent& t, PieceSlot& slot, bool on) REQUIRES(mu);
  // A piece wanted out of turn gets a deadline: libtorrent then cancels the
  // requests it has out for other pieces.
  void setDeadline(const HubLock&, Torrent& t, int piece, PieceSlot& slot) REQUIRES(mu);
  void dropDeadline(const HubLock&, Torrent& t, int piece) REQUIRES(mu);
  // Whether a piece the plan fetches is still missing.
  bool wantsMore(const HubLock&, const Torrent& t) const REQUIRES(mu);
  // libtorrent said the torrent finished (or left that state): the nudge is
  // armed when a wanted piece is still missing.
  void finishedChanged(const HubLock&, Torrent& t, bool finished) REQUIRES(mu);
  // Nudges the torrents due for it; returns when the next one is due. Takes mu.
  std::optional<std::chrono::steady_clock::time_point> unstick();

  // Asks for the data of a piece a reader waits for once it has passed its
  // check.
  void readWhenHad(const HubLock&, Torrent& t, int piece, PieceSlot& slot) REQUIRES(mu);
};

// The torrent's details once known (kept from the metadata's arrival). Takes
// the hub's lock itself.
std::shared_ptr<const lt::torrent_info> infoOf(Hub& hub, Torrent& t);

}  // namespace zp::p2p
