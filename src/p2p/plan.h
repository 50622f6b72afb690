// Which pieces of a torrent libtorrent is to fetch, and how urgently: a pure
// function of what the torrent's chosen file and its readers ask for, so that
// it can be worked out (and tested) without a session or peers.
//
// How priorities, deadlines and the workarounds act on each other
// ----------------------------------------------------------------
// libtorrent fetches pieces by priority (0 none .. 7 top), at random among
// pieces of one priority, and it finishes pieces it has begun before it
// begins others once more than about one and a half pieces per peer are
// begun, whatever their priority. On top of that:
//
// * base: choosing a file puts its pieces at normal priority (4) and every
//   other piece at none; files themselves are never set to none (libtorrent
//   would move their data into a part file, and moving it back can fail).
// * readahead: each reader asks for the pieces ahead of it, the nearest three
//   at 6 and the rest at 5; a piece takes the highest level any reader asks.
// * held: a piece a reader waits for is at 7. When it is wanted out of turn
//   (a reader's first piece, or after a seek) it also counts in outOfTurn:
//   while any such piece is missing, base drops to none (the "quiet" that
//   keeps begun background pieces from going first; readahead stays), and the
//   piece gets a deadline, which makes libtorrent cancel the requests it has
//   out for other pieces. Neither is done for pieces read in turn, and no
//   deadline right after a file is chosen (little is asked of peers yet; the
//   cancels would leave them with nothing to send).
// * opening: from the metadata's arrival (while a stream waits to pick a
//   file) or from the choice of a file, the first piece a player will most
//   likely read is at 7 until a reader asks for its own first piece, since
//   peers unchoke us at once and would otherwise be asked for random pieces.
// * the nudge: libtorrent can call a torrent finished while a piece this
//   plan wants is still missing (see wantsMore); the client then sets every
//   piece to none and back to the plan, and sets the deadlines again, since
//   going to none takes them away.
// * giving up: a reader that stops waiting (cancelled, or nothing came from
//   any peer for the stall limit) lets go of its held piece: its quiet ends,
//   its deadline is reset, and the piece falls back to what the rest of the
//   plan says. A torrent libtorrent stopped on an error (a failed write puts
//   it in upload mode) fetches nothing whatever the plan says, until a new
//   reader starts it again.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace zp::p2p {

namespace prio {
inline constexpr std::uint8_t none = 0, normal = 4, ahead = 5, soon = 6, top = 7;
}

struct PiecePlan {
  std::vector<std::uint8_t> base;            // per piece: the chosen file's at normal, the rest none
  std::map<int, std::array<int, 8>> wanted;  // piece -> readers asking for it, per level
  std::set<int> held;                        // pieces readers wait for
  int opening = -1;                          // the guessed first piece, or -1
  int outOfTurn = 0;                         // held pieces wanted out of turn and still missing

  // The priority of one piece.
  std::uint8_t priority(int piece) const;
  // Every piece's, for a call that sets them all.
  std::vector<std::uint8_t> priorities() const;
  // Whether a piece the plan fetches is missing from have.
  bool wantsMore(const std::vector<bool>& have) const;

  // A reader asks for a piece at a level, or stops asking.
  void want(int piece, int level);
  void unwant(int piece, int level);

  // A file is chosen: its pieces at normal priority, every other piece of
  // the torrent's numPieces at none, and its first piece as the opening
  // guess. An empty file (or none, size 0) fetches nothing and guesses none.
  void choose(int numPieces, int64_t fileOffset, int64_t fileSize, int64_t pieceLength);
};

// Before a stream has picked a file: the piece a player most likely reads
// first, the first of the largest file's (the first of several equally
// large), or -1 when there is no file or the largest is empty. Files are
// given as (offset, size) in torrent order.
int openingGuess(const std::vector<std::pair<int64_t, int64_t>>& files, int64_t pieceLength);

}  // namespace zp::p2p
