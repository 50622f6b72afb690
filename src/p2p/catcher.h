// The block catcher: copies of the pieces readers wait for, made from the
// blocks as peers send them, so that a reader can check a piece against its
// hash itself rather than wait for libtorrent to check it, write it out and
// read it back. Blocks that came before a piece was caught are filled in by
// the reader from libtorrent's storage once written.
//
// Blocks are handed out before their piece is checked only when the peer
// that sent them is trusted: some of its data passed a check, and more of it
// passed than failed. Until then a piece is handed out once it is checked:
// one peer sending bad data would otherwise break the player's stream at the
// first failure (its bytes already out), again and again.
//
// Contract: fed on libtorrent's network thread (block) and read by readers
// under the hub's lock. It has a lock of its own and never waits for the
// hub's, which is held across calls into the network thread; none of its
// calls waits for anything else.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/shared_array.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/socket.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/span.hpp>
#include <libtorrent/torrent_info.hpp>

#include "base/mutex.h"
#include "p2p/client.h"

namespace zp::p2p {

class Catcher {
 public:
  // Starts catching a piece of `size` bytes in blocks of `block`; a piece
  // already being caught goes on as it was.
  void start(const InfoHash& ih, int piece, int size, int block);
  // Stops catching a piece and lets its failed copies go.
  void stop(const InfoHash& ih, int piece);
  // Lets everything caught and kept of a torrent go; what peers are trusted
  // or doomed stays.
  void forget(const InfoHash& ih);
  // Forgets what was caught of a piece (its data failed a check) and
  // catches it anew.
  void restart(const InfoHash& ih, int piece);
  // Bytes of a piece from offset on that have arrived without a gap, all
  // from trusted peers (or from any peer, for trustedOnly false).
  size_t available(const InfoHash& ih, int piece, int64_t offset, bool trustedOnly = true);
  // Copies up to n of the bytes from trusted peers.
  size_t copy(const InfoHash& ih, int piece, int64_t offset, char* buf, size_t n);
  // A block a peer sent; true when it was kept (wanted and new). Every block
  // counts in received, caught or not.
  bool block(const InfoHash& ih, const lt::peer_request& r, lt::span<char const> data, const lt::tcp::endpoint& from);
  // A piece passed or failed its check: the peers that sent what was caught
  // of it gain or lose trust. `senders` of a piece already taken.
  void judge(const InfoHash& ih, int piece, bool passed);
  void judge(const InfoHash& ih, const std::vector<lt::tcp::endpoint>& senders, bool passed);
  bool trusted(const InfoHash& ih, const lt::tcp::endpoint& peer);
  // Whether a block of a piece came while the piece was not being caught:
  // only then can its caught copy lack blocks that are already written.
  bool cameUncaught(const InfoHash& ih, int piece);
  // The blocks of a caught piece it lacks, by index; none when it is not
  // being caught.
  std::vector<int> missing(const InfoHash& ih, int piece);
  // A block of a caught piece read back from libtorrent's storage (it
  // arrived before the piece was caught) with the peer that sent it (an
  // unspecified endpoint when not known: never trusted); true when it was
  // kept. Does not count in received: no peer sent it now.
  bool fill(const InfoHash& ih, int piece, int index, lt::span<char const> data,
            const lt::tcp::endpoint& from = lt::tcp::endpoint());
  bool complete(const InfoHash& ih, int piece);
  // The complete copy, handed over once; empty while incomplete. The peer
  // that sent each block goes to from when given.
  boost::shared_array<char> take(const InfoHash& ih, int piece, std::vector<lt::tcp::endpoint>* from = nullptr);
  // A peer found sending bad data: never trusted again, and its connections
  // are dropped (see doomed).
  void doom(const InfoHash& ih, const lt::tcp::endpoint& peer);
  bool doomed(const InfoHash& ih, const lt::tcp::endpoint& peer);
  // Copies of a piece that failed their check, the latest kKept of them,
  // kept until a copy of the piece passes or is made from them with the
  // next one.
  struct Copy {
    boost::shared_array<char> data;
    std::vector<lt::tcp::endpoint> from;  // per block
  };
  // A peer that spoils blocks is often sent the same places of a piece again
  // (requests go out in order, at its pace), so two copies can share a
  // spoilt block; a third rarely does. Each is a whole piece in memory.
  static constexpr size_t kKept = 2;
  // Keeps a copy of `failed` and hands back the copies kept before it, the
  // latest first.
  std::vector<Copy> keepFailed(const InfoHash& ih, int piece, const Copy& failed);
  std::vector<Copy> forgetFailed(const InfoHash& ih, int piece);
  bool hasFailed(const InfoHash& ih, int piece);
  // A failed piece need not wait for a whole new copy: a block of the new
  // one that differs from a kept copy names two suspects, one of which
  // spoilt it, and once every block a suspect sent has come from another
  // peer too the piece can be made without it. Whether such a trial is
  // ready (see trial).
  bool trialReady(const InfoHash& ih, int piece);
  // The piece made without the blocks of the next suspect whose trial is
  // ready, and that suspect (tried once); none when no trial is ready.
  std::optional<std::pair<lt::tcp::endpoint, Copy>> trial(const InfoHash& ih, int piece);
  // A trial matched the piece's hash: the peers whose blocks of it, kept or
  // caught, differ from it are doomed (and returned), the piece is no longer
  // caught and its failed copies go.
  std::vector<lt::tcp::endpoint> mended(const InfoHash& ih, int piece, int size, int block, const Copy& good);
  // A peer whose blocks of a failed piece differed from those of
  // kAccusers other peers, while no two other peers differed, or that sent
  // two different versions of one block, is very likely the one spoiling
  // it: it is sent away at its next block, so that the new copy comes from
  // others (it is not doomed: with two such peers an honest fast one can
  // look like this). True once for such a peer.
  static constexpr size_t kAccusers = 3;
  bool dismiss(const InfoHash& ih, const lt::tcp::endpoint& peer);
  // A whole copy of a piece failed its check: it is kept, and with the
  // copies kept before it may give the piece, left in `got`, and the peers
  // whose blocks in any of them differ from it (doomed, returned; none when
  // no piece came of them). Its senders gain or lose trust accordingly.
  // Hashes: call it without the hub's lock where that can be let go.
  std::vector<lt::tcp::endpoint> failedCopy(const lt::torrent_info& ti, const InfoHash& ih, int piece, Copy& got);
  // A whole copy passed its check: the peers that got a kept failed copy
  // wrong are doomed (and returned); the others gain trust.
  std::vector<lt::tcp::endpoint> passedCopy(const InfoHash& ih, int piece, int size, int block, const Copy& got);
  // libtorrent takes trust from every peer that sent part of a piece that
  // failed its check and bans a peer after a few such pieces: an honest peer
  // sharing pieces with the one that spoils them too, before two copies can
  // name the culprit (see failedCopy). A peer not doomed is excused up to
  // kExcuses failed pieces more than it sent pieces that passed; true when
  // this failure is excused (and counted).
  static constexpr int kExcuses = 8;
  bool excuse(const InfoHash& ih, const lt::tcp::endpoint& peer);
  // A piece the peer sent part of passed its check: one excuse back.
  void credit(const InfoHash& ih, const lt::tcp::endpoint& peer);
  // Blocks of a torrent that peers sent so far: a reader that sees this stand
  // still for long knows nobody is sending.
  std::uint64_t received(const InfoHash& ih);

 private:
  struct Score {
    int passed = 0, failed = 0;
    int excused = 0;
  };
  using Scores = std::map<lt::tcp::endpoint, Score>;
  struct Catch {
    boost::shared_array<char> data;
    int size = 0, block = 0, left = 0;
    std::vector<bool> got;
    std::vector<lt::tcp::endpoint> from;  // per block; unspecified when read back from storage
    size_t run(int64_t offset, const Scores* trust) const;
    bool keep(int start, lt::span<char const> data, const lt::tcp::endpoint& sender);
    std::vector<lt::tcp::endpoint> senders() const;
  };
  static bool trustedIn(const Scores& s, const lt::tcp::endpoint& peer);
  void judgeLocked(const InfoHash& ih, const std::vector<lt::tcp::endpoint>& senders, bool passed) REQUIRES(mu_);
  Mutex mu_;
  std::map<InfoHash, Scores> scores_ GUARDED_BY(mu_);
  struct Kept {
    std::vector<Copy> copies;  // latest first
    // Senders of blocks of the copy being caught that differ from a kept
    // copy's, and those already tried.
    std::vector<lt::tcp::endpoint> suspects, tried;
    std::optional<lt::tcp::endpoint> ready;
    // The two senders of each differing block, and whether one was accused.
    std::vector<std::pair<lt::tcp::endpoint, lt::tcp::endpoint>> pairs;
    bool accused = false;
  };
  // Whether every block of the piece has come from a peer other than who, in
  // the copy being caught or a kept one.
  static bool coveredWithout(const Catch& c, const Kept& k, const lt::tcp::endpoint& who);
  // An untried suspect whose trial is ready.
  static std::optional<lt::tcp::endpoint> nextTrial(const Catch& c, const Kept& k);
  // The peers whose blocks in copies differ from the good piece are doomed
  // and returned after those in bad; the good piece's other senders gain
  // trust.
  std::vector<lt::tcp::endpoint> condemn(const InfoHash& ih, const Copy& good, int size, int block,
                                         const std::vector<Copy>& copies, std::vector<lt::tcp::endpoint> bad);
  void suspectLocked(const InfoHash& ih, const Catch& c, Kept& k, int index) REQUIRES(mu_);
  void accuseLocked(const InfoHash& ih, Kept& k) REQUIRES(mu_);
  std::map<InfoHash, std::set<lt::tcp::endpoint>> accused_ GUARDED_BY(mu_);
  std::map<std::pair<InfoHash, int>, Kept> failed_ GUARDED_BY(mu_);
  std::map<std::pair<InfoHash, int>, Catch> pieces_ GUARDED_BY(mu_);
  std::map<InfoHash, std::uint64_t> received_ GUARDED_BY(mu_);
  std::set<std::pair<InfoHash, int>> uncaught_ GUARDED_BY(mu_);
};

// The hash check of a caught copy: whether `data` (the piece's `size` bytes)
// is the piece. Takes no lock; run it without the hub's.
bool pieceMatches(const lt::torrent_info& ti, int piece, const char* data, int size);

// Copies of a piece that all failed their check, made of blocks of `block`
// bytes from the peers named per block: when one peer's blocks are what
// spoils them, taking each block it sent in `cur` from a kept copy where
// another peer sent it gives the piece. Tries each peer that sent a block
// that differs between copies; on a match returns that peer and leaves the
// piece in `cur`. Takes no lock; run it without the hub's.
std::optional<lt::tcp::endpoint> findCulprit(const lt::torrent_info& ti, int piece, int size, int block,
                                             Catcher::Copy& cur, const std::vector<Catcher::Copy>& kept);
// Logs the peers found sending bad data for a piece (and so dropped).
void logSpoilers(const std::vector<lt::tcp::endpoint>& peers, int piece);

// The peers that sent blocks of a failed copy that differ from the piece's
// good data.
std::vector<lt::tcp::endpoint> sendersOfBadBlocks(const char* good, int size, int block, const Catcher::Copy& failed);

}  // namespace zp::p2p
