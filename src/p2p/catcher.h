// The block catcher: copies of the pieces readers wait for, made from the
// blocks as peers send them, so that a reader can check a piece against its
// hash itself rather than wait for libtorrent to check it, write it out and
// read it back. Blocks that came before a piece was caught are filled in by
// the reader from libtorrent's storage once written.
//
// Contract: fed on libtorrent's network thread (block) and read by readers
// under the hub's lock. It has a lock of its own and never waits for the
// hub's, which is held across calls into the network thread; none of its
// calls waits for anything else.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <boost/shared_array.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/span.hpp>
#include <libtorrent/torrent_info.hpp>

#include "p2p/client.h"

namespace zp::p2p {

class Catcher {
 public:
  // Starts catching a piece of `size` bytes in blocks of `block`; a piece
  // already being caught goes on as it was.
  void start(const InfoHash& ih, int piece, int size, int block);
  void stop(const InfoHash& ih, int piece);
  // Forgets what was caught of a piece (its data failed a check) and
  // catches it anew.
  void restart(const InfoHash& ih, int piece);
  // Bytes of a piece from offset on that have arrived without a gap.
  size_t available(const InfoHash& ih, int piece, int64_t offset);
  // Copies up to n of those bytes.
  size_t copy(const InfoHash& ih, int piece, int64_t offset, char* buf, size_t n);
  // A block a peer sent; true when it was kept (wanted and new). Every block
  // counts in received, caught or not.
  bool block(const InfoHash& ih, const lt::peer_request& r, lt::span<char const> data);
  // Whether a block of a piece came while the piece was not being caught:
  // only then can its caught copy lack blocks that are already written.
  bool cameUncaught(const InfoHash& ih, int piece);
  // The blocks of a caught piece it lacks, by index; none when it is not
  // being caught.
  std::vector<int> missing(const InfoHash& ih, int piece);
  // A block of a caught piece read back from libtorrent's storage (it
  // arrived before the piece was caught); true when it was kept. Does not
  // count in received: no peer sent it now.
  bool fill(const InfoHash& ih, int piece, int index, lt::span<char const> data);
  bool complete(const InfoHash& ih, int piece);
  // The complete copy, handed over once; empty while incomplete.
  boost::shared_array<char> take(const InfoHash& ih, int piece);
  // Blocks of a torrent that peers sent so far: a reader that sees this stand
  // still for long knows nobody is sending.
  std::uint64_t received(const InfoHash& ih);

 private:
  struct Catch {
    boost::shared_array<char> data;
    int size = 0, block = 0, left = 0;
    std::vector<bool> got;
    size_t run(int64_t offset) const;
    bool keep(int start, lt::span<char const> data);
  };
  std::mutex mu_;
  std::map<std::pair<InfoHash, int>, Catch> pieces_;
  std::map<InfoHash, std::uint64_t> received_;
  std::set<std::pair<InfoHash, int>> uncaught_;
};

// The hash check of a caught copy: whether `data` (the piece's `size` bytes)
// is the piece. Takes no lock; run it without the hub's.
bool pieceMatches(const lt::torrent_info& ti, int piece, const char* data, int size);

}  // namespace zp::p2p
