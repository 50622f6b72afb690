// The block catcher's trust: which caught blocks may go to a player before
// their piece is checked. No session, no peers: blocks are fed as the network
// thread would feed them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <libtorrent/address.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/torrent_info.hpp>

#include "p2p/catcher.h"

namespace zp::p2p {
namespace {

constexpr int kBlock = 16 * 1024;   // libtorrent's block size, as the catcher is given
constexpr int kPiece = 4 * kBlock;  // four blocks

const InfoHash ihA{{1}};
const InfoHash ihB{{2}};
// Both peers share one address and differ only in port, so trust and doom have to be kept per
// endpoint; keyed by address alone, these two would be one peer.
const lt::tcp::endpoint good(lt::make_address("127.0.0.1"), 6881);
const lt::tcp::endpoint bad(lt::make_address("127.0.0.1"), 6882);

// Feeds block `index` of piece 0 of torrent ih as sent by peer.
bool feed(Catcher& c, const InfoHash& ih, int index, const lt::tcp::endpoint& peer) {
  // The whole block holds one letter for its index, 'a' for block 0 and 'c' for block 2, so a byte
  // copied out later shows which block it came from.
  std::vector<char> data(kBlock, static_cast<char>('a' + index));
  lt::peer_request r{lt::piece_index_t(0), index * kBlock, kBlock};
  // The result tells whether the catcher wanted the block; the tests for restarting and forgetting
  // rely on it.
  return c.block(ih, r, {data.data(), kBlock}, peer);
}

TEST(Catcher, HandsOutUncheckedBlocksOnlyFromTrustedPeers) {
  struct Case {
    std::string name;
    std::function<void(Catcher&)> state;
    int from;        // byte offset asked for
    size_t trusted;  // bytes a player may have now
    size_t arrived;  // bytes there at all
  };
  // Each state runs on a new catcher that has already started piece 0 of ihA. Both counts are runs
  // of bytes from the offset asked for, and such a run ends at the first block it may not use.
  const Case cases[] = {
      {"a peer nothing is known of",
       [](Catcher& c) {
         feed(c, ihA, 0, good);
         feed(c, ihA, 1, good);
       },
       0, 0, 2 * kBlock},
      {"a peer whose piece passed",
       [](Catcher& c) {
         c.judge(ihA, {good}, true);
         feed(c, ihA, 0, good);
         feed(c, ihA, 1, good);
       },
       0, 2 * kBlock, 2 * kBlock},
      {"the run stops at a block from a peer not trusted",
       [](Catcher& c) {
         c.judge(ihA, {good}, true);
         feed(c, ihA, 0, good);
         feed(c, ihA, 1, bad);
         feed(c, ihA, 2, good);
       },
       0, kBlock, kBlock * 3},
      {"past that block the run goes on",
       [](Catcher& c) {
         c.judge(ihA, {good}, true);
         feed(c, ihA, 0, good);
         feed(c, ihA, 1, bad);
         // Block 3 never comes. Offset 32772 lies 4 bytes into block 2, so 16384 - 4 = 16380 bytes
         // remain, and since good sent them they count both as trusted and as arrived.
         feed(c, ihA, 2, good);
       },
       2 * kBlock + 4, kBlock - 4, kBlock - 4},
      {"more failed than passed",
       [](Catcher& c) {
         c.judge(ihA, {bad}, true);
         c.judge(ihA, {bad}, false);
         c.judge(ihA, {bad}, false);
         feed(c, ihA, 0, bad);
       },
       0, 0, kBlock},
      {"trust regained by passing more than failing",
       [](Catcher& c) {
         // One failure against two passes. Passes must outnumber failures: a peer with one of each
         // is expected to be untrusted in the test of failed and passed copies below.
         c.judge(ihA, {good}, false);
         c.judge(ihA, {good}, true);
         c.judge(ihA, {good}, true);
         feed(c, ihA, 0, good);
       },
       0, kBlock, kBlock},
      {"trust in one torrent is not trust in another",
       [](Catcher& c) {
         c.judge(ihB, {good}, true);
         feed(c, ihA, 0, good);
       },
       0, 0, kBlock},
      {"a block read back from storage without a known sender",
       [](Catcher& c) {
         c.judge(ihA, {good}, true);
         std::vector<char> data(kBlock, 'a');
         // With no sender given, the block counts as arrived but not as trusted. It is the first
         // of the run, so nothing may go out, although block 1 behind it came from a trusted peer.
         c.fill(ihA, 0, 0, {data.data(), kBlock});
         feed(c, ihA, 1, good);
       },
       0, 0, 2 * kBlock},
      {"a block read back from storage sent by a trusted peer",
       [](Catcher& c) {
         c.judge(ihA, {good}, true);
         std::vector<char> data(kBlock, 'a');
         // Naming the sender gives the stored block that peer's trust, so the run goes through
         // both blocks.
         c.fill(ihA, 0, 0, {data.data(), kBlock}, good);
         feed(c, ihA, 1, good);
       },
       0, 2 * kBlock, 2 * kBlock},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Catcher c;
    c.start(ihA, 0, kPiece, kBlock);
    k.state(c);
    EXPECT_EQ(c.available(ihA, 0, k.from), k.trusted);
    EXPECT_EQ(c.available(ihA, 0, k.from, /*trustedOnly=*/false), k.arrived);
    std::vector<char> buf(kPiece, 0);
    // The buffer has room for the whole piece, so only trust and arrival can limit the copy. By
    // default copy hands out no more than the trusted run.
    ASSERT_EQ(c.copy(ihA, 0, k.from, buf.data(), buf.size()), k.trusted);
    for (size_t i = 0; i < k.trusted; ++i) {
      // The letter follows from the place in the piece, not in the buffer: with from = 32772, byte
      // 0 of the buffer lies in block 32772 / 16384 = 2 and must be 'c'.
      ASSERT_EQ(buf[i], static_cast<char>('a' + (k.from + static_cast<int>(i)) / kBlock)) << "byte " << i;
    }
  }
}

TEST(Catcher, AVerdictOnAPieceJudgesEveryPeerThatSentPartOfIt) {
  for (const bool passed : {true, false}) {
    SCOPED_TRACE(passed ? "passed" : "failed");
    Catcher c;
    c.start(ihA, 0, kPiece, kBlock);
    feed(c, ihA, 0, good);
    feed(c, ihA, 1, bad);
    // This form of judge gets only the piece number, so the catcher must itself remember who sent
    // the piece's blocks.
    c.judge(ihA, 0, passed);
    EXPECT_EQ(c.trusted(ihA, good), passed);
    EXPECT_EQ(c.trusted(ihA, bad), passed);
  }
}

TEST(Catcher, TakeNamesTheSenderOfEachBlock) {
  Catcher c;
  c.start(ihA, 0, kPiece, kBlock);
  feed(c, ihA, 0, good);
  feed(c, ihA, 1, bad);
  feed(c, ihA, 2, good);
  std::vector<lt::tcp::endpoint> from;
  // Three of the four blocks are there, and take refuses a piece with a gap.
  EXPECT_FALSE(c.take(ihA, 0, &from)) << "incomplete";
  std::vector<char> data(kBlock, 'x');
  c.fill(ihA, 0, 3, {data.data(), kBlock});
  ASSERT_TRUE(c.take(ihA, 0, &from));
  // Senders come in block order, with a default endpoint for the block filled in without one. The
  // same vector went to the refused take, so nothing from that attempt may remain in it.
  EXPECT_EQ(from, (std::vector<lt::tcp::endpoint>{good, bad, good, lt::tcp::endpoint()}));
}

TEST(Catcher, ARestartForgetsWhoSentWhat) {
  Catcher c;
  // Trust is given before any piece is started: it belongs to the peer and the torrent, and so
  // outlasts the restart below.
  c.judge(ihA, {good}, true);
  c.start(ihA, 0, kPiece, kBlock);
  feed(c, ihA, 0, good);
  c.restart(ihA, 0);
  // Untrusted blocks are counted here too, so zero means the bytes are gone and not merely held
  // back.
  EXPECT_EQ(c.available(ihA, 0, 0, false), 0u);
  EXPECT_TRUE(feed(c, ihA, 0, bad)) << "the block is wanted again";
  // If the restart had kept good as the sender of block 0, these bytes from bad would be handed
  // out on good's trust.
  EXPECT_EQ(c.available(ihA, 0, 0), 0u) << "now from a peer not trusted";
}

// A one-piece torrent of `data`.
lt::torrent_info onePiece(const std::string& data) {
  lt::file_storage fs;
  fs.add_file("v.mp4", static_cast<std::int64_t>(data.size()));
  fs.set_piece_length(static_cast<int>(data.size()));
  fs.set_num_pieces(1);
  lt::create_torrent ct(fs, static_cast<int>(data.size()), lt::create_torrent::v1_only);
  // The hash is taken from the bytes in memory, so v.mp4 need not exist on disk. It must be set
  // before generate, which writes the piece hashes into the torrent.
  ct.set_hash(lt::piece_index_t(0), lt::hasher(data.data(), static_cast<int>(data.size())).final());
  std::vector<char> b;
  lt::bencode(std::back_inserter(b), ct.generate());
  return lt::torrent_info(b, lt::from_span);
}

// A copy of the piece with the blocks of `spoilt` changed, each block sent by
// the peer at its place in `from`.
Catcher::Copy copyOf(const std::string& right, const std::vector<lt::tcp::endpoint>& from,
                     const std::vector<int>& spoilt) {
  Catcher::Copy c{boost::shared_array<char>(new char[right.size()]), from};
  std::memcpy(c.data.get(), right.data(), right.size());
  // Changes the fourth byte of the block, for block 1 the byte at 16387. The change is the same
  // each time, so two copies spoilt in the same block hold equal bytes there and comparing them
  // shows no difference.
  for (int b : spoilt) c.data[static_cast<size_t>(b * kBlock + 3)] ^= 0x5a;
  return c;
}

TEST(Catcher, FailedCopiesNameThePeerThatSpoiltThem) {
  const std::string right = [] {
    std::string s(kPiece, 0);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 + 1);
    return s;
  }();
  const lt::torrent_info ti = onePiece(right);
  const lt::tcp::endpoint other(lt::make_address("127.0.0.1"), 6883);
  struct Case {
    std::string name;
    Catcher::Copy cur;
    std::vector<Catcher::Copy> kept;
    std::optional<lt::tcp::endpoint> culprit;
  };
  // In the first case, leaving bad out takes block 1 from the kept copy and the rest from cur, and
  // that passes the hash. In the second, bad sent block 1 in both copies, so no other version
  // exists. In the fourth, only bad ever sent block 0, but both copies agree on it, so it may be
  // used. In the fifth, bad and other each spoilt a block of both copies, so no single peer
  // accounts for the failures.
  const Case cases[] = {
      {"the bad peer sent different blocks each time",
       copyOf(right, {good, bad, good, other}, {1}),
       {copyOf(right, {bad, good, other, good}, {0})},
       bad},
      {"the bad peer sent the same block both times: nothing to take instead",
       copyOf(right, {good, bad, good, other}, {1}),
       {copyOf(right, {good, bad, other, good}, {1})},
       std::nullopt},
      {"a third copy has what the two others lack",
       copyOf(right, {good, bad, good, other}, {1}),
       {copyOf(right, {good, bad, other, bad}, {1, 3}), copyOf(right, {other, good, bad, good}, {2})},
       bad},
      {"a block the bad peer sent right is taken from it where nobody else sent it",
       copyOf(right, {bad, bad, good, other}, {1}),
       {copyOf(right, {bad, good, other, good}, {})},
       bad},
      {"two peers spoil the piece",
       copyOf(right, {bad, other, good, good}, {0, 1}),
       {copyOf(right, {good, good, bad, other}, {2, 3})},
       std::nullopt},
      {"copies that do not differ name nobody",
       copyOf(right, {bad, other, good, good}, {0}),
       {copyOf(right, {bad, good, other, good}, {0})},
       std::nullopt},
  };
  // Taken by value because cases is const and findCulprit leaves the mended piece in k.cur. The
  // bytes are still shared with the table through the shared_array, which is fine as long as each
  // case runs once.
  for (Case k : cases) {
    SCOPED_TRACE(k.name);
    const auto who = findCulprit(ti, 0, kPiece, kBlock, k.cur, k.kept);
    EXPECT_EQ(who, k.culprit);
    if (who) {
      EXPECT_EQ(std::string(k.cur.data.get(), kPiece), right) << "the piece is left in the copy";
    }
  }
}

TEST(Catcher, FailedAndPassedCopiesDoomTheCulpritAndTrustTheRest) {
  const std::string right(kPiece, 'r');
  const lt::torrent_info ti = onePiece(right);
  const lt::tcp::endpoint other(lt::make_address("127.0.0.1"), 6883);
  {
    SCOPED_TRACE("two failed copies");
    Catcher c;
    Catcher::Copy first = copyOf(right, {good, bad, other, good}, {1});
    EXPECT_TRUE(c.failedCopy(ti, ihA, 0, first).empty()) << "one failed copy names nobody";
    EXPECT_FALSE(c.trusted(ihA, good));
    // Block 0 from the first copy and blocks 1 to 3 from this one make the right piece without any
    // block from bad.
    Catcher::Copy second = copyOf(right, {bad, good, good, other}, {0});
    EXPECT_EQ(c.failedCopy(ti, ihA, 0, second), std::vector<lt::tcp::endpoint>{bad});
    EXPECT_EQ(std::string(second.data.get(), kPiece), right);
    EXPECT_TRUE(c.doomed(ihA, bad));
    EXPECT_FALSE(c.doomed(ihA, good));
    EXPECT_FALSE(c.trusted(ihA, good)) << "one failure, one pass";
  }
  {
    SCOPED_TRACE("the bad peer spoilt the same block of two copies: the third names it");
    Catcher c;
    // The first two copies both have block 1 from bad, wrong in the same way, so no mix of them
    // passes. The third brings block 1 from other, and its own spoilt block 0 can be taken from an
    // earlier copy.
    const std::vector<Catcher::Copy> copies{copyOf(right, {good, bad, other, good}, {1}),
                                            copyOf(right, {other, bad, bad, good}, {1, 2}),
                                            copyOf(right, {bad, other, good, good}, {0})};
    for (size_t i = 0; i < copies.size(); ++i) {
      Catcher::Copy got = copies[i];
      // Copying a Copy shares its bytes, and failedCopy writes the mended piece into the one it is
      // given. Without a buffer of its own, the third turn would change the entry in copies.
      got.data.reset(new char[kPiece]);
      std::memcpy(got.data.get(), copies[i].data.get(), kPiece);
      const auto named = c.failedCopy(ti, ihA, 0, got);
      EXPECT_EQ(named, i == 2 ? std::vector<lt::tcp::endpoint>{bad} : std::vector<lt::tcp::endpoint>{}) << "copy " << i;
      if (!named.empty()) {
        EXPECT_EQ(std::string(got.data.get(), kPiece), right);
      }
    }
    EXPECT_TRUE(c.doomed(ihA, bad));
    EXPECT_FALSE(c.doomed(ihA, other));
  }
  {
    SCOPED_TRACE("a failed copy, then a good one");
    Catcher c;
    Catcher::Copy first = copyOf(right, {good, bad, other, good}, {1});
    c.failedCopy(ti, ihA, 0, first);
    // The copy that passed shows which block of the kept one was wrong: only block 1 differs, and
    // bad sent it. The other senders of the failed copy are cleared.
    EXPECT_EQ(c.passedCopy(ihA, 0, kPiece, kBlock, copyOf(right, {other, good, good, other}, {})),
              (std::vector<lt::tcp::endpoint>{bad}));
    EXPECT_TRUE(c.doomed(ihA, bad));
    EXPECT_FALSE(c.doomed(ihA, other));
    EXPECT_FALSE(c.passedCopy(ihA, 0, kPiece, kBlock, copyOf(right, {good, good, good, good}, {})).size())
        << "the failed copy is forgotten once a copy passed";
    // By now good has been in one failed copy and in two that passed.
    EXPECT_TRUE(c.trusted(ihA, good));
  }
  {
    SCOPED_TRACE("two failed copies spoilt by two peers: the piece they give names both");
    Catcher c;
    Catcher::Copy first = copyOf(right, {good, bad, other, good}, {1});
    // Leaving out other takes block 0 from the first copy and the rest from this one, which
    // passes. Comparing both failed copies with that piece then shows bad's block 1 to be wrong as
    // well.
    Catcher::Copy second = copyOf(right, {other, good, good, good}, {0});
    EXPECT_TRUE(c.failedCopy(ti, ihA, 0, first).empty());
    auto named = c.failedCopy(ti, ihA, 0, second);
    // The order in which culprits are named is not part of the contract, so both lists are sorted
    // before they are compared.
    std::sort(named.begin(), named.end());
    std::vector<lt::tcp::endpoint> both{bad, other};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(named, both);
    EXPECT_EQ(std::string(second.data.get(), kPiece), right);
    EXPECT_TRUE(c.doomed(ihA, bad) && c.doomed(ihA, other));
    EXPECT_FALSE(c.doomed(ihA, good));
  }
}

TEST(Catcher, AFailedPieceIsMadeOnceEveryBlockOfASuspectCameFromAnotherPeer) {
  const std::string right = [] {
    std::string s(kPiece, 0);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 13 + 5);
    return s;
  }();
  const lt::torrent_info ti = onePiece(right);
  const lt::tcp::endpoint other(lt::make_address("127.0.0.1"), 6883);
  Catcher c;
  // The first copy: bad sent blocks 0 and 1 and spoilt 1.
  Catcher::Copy first = copyOf(right, {bad, bad, good, good}, {1});
  ASSERT_TRUE(c.failedCopy(ti, ihA, 0, first).empty());
  // Catching the piece anew must not drop the failed copy, as the trials below mix blocks of both.
  c.start(ihA, 0, kPiece, kBlock);
  // Sends the right bytes whoever the peer is, so the only spoilt block in this test is block 1 of
  // the first copy.
  const auto send = [&](int index, const lt::tcp::endpoint& peer) {
    lt::peer_request r{lt::piece_index_t(0), index * kBlock, kBlock};
    return c.block(ihA, r, {right.data() + index * kBlock, kBlock}, peer);
  };
  ASSERT_TRUE(send(2, other));
  EXPECT_FALSE(c.trialReady(ihA, 0)) << "nothing differs yet";
  ASSERT_TRUE(send(1, other));
  // Block 1 differs: bad or other spoilt it. Without other the piece can be
  // made (from the kept copy), without bad not yet: only it sent block 0.
  ASSERT_TRUE(c.trialReady(ihA, 0));
  auto trial = c.trial(ihA, 0);
  ASSERT_TRUE(trial);
  // The endpoint in a trial is the suspect left out of it. Without other, block 1 can only be
  // bad's version, so this piece fails its check.
  EXPECT_EQ(trial->first, other);
  EXPECT_FALSE(pieceMatches(ti, 0, trial->second.data.get(), kPiece)) << "bad's block 1 is in it";
  EXPECT_FALSE(c.trialReady(ihA, 0)) << "each suspect is tried once";
  // Now each block bad sent has also come from someone else: block 0 from good and block 1 from
  // other. Block 3 was never sent again and comes from the kept copy.
  ASSERT_TRUE(send(0, good));
  ASSERT_TRUE(c.trialReady(ihA, 0));
  trial = c.trial(ihA, 0);
  ASSERT_TRUE(trial);
  EXPECT_EQ(trial->first, bad);
  ASSERT_TRUE(pieceMatches(ti, 0, trial->second.data.get(), kPiece));
  // Reporting the mended piece settles it: the culprit is doomed, the failed copy is dropped and
  // the piece is no longer caught.
  EXPECT_EQ(c.mended(ihA, 0, kPiece, kBlock, trial->second), std::vector<lt::tcp::endpoint>{bad});
  EXPECT_TRUE(c.doomed(ihA, bad));
  EXPECT_FALSE(c.doomed(ihA, other));
  EXPECT_FALSE(c.hasFailed(ihA, 0));
  EXPECT_FALSE(send(3, good)) << "the piece is no longer caught";
}

TEST(Catcher, APeerWhoseBlocksDifferFromSeveralOthersIsSentAway) {
  constexpr int kBlocks = 8;
  const std::string right = [] {
    std::string s(kBlocks * kBlock, 0);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 11 + 3);
    return s;
  }();
  const auto peer = [](int n) {
    return lt::tcp::endpoint(lt::make_address("127.0.0.1"), static_cast<unsigned short>(7000 + n));
  };
  // Blocks of a kept failed copy, then of the new one: who sent each, and
  // whether it was spoilt.
  struct Sent {
    int index, sender;
    bool spoilt;
  };
  struct Case {
    std::string name;
    std::vector<int> keptFrom;
    std::vector<int> keptSpoilt;
    std::vector<Sent> next;
    std::optional<int> accused;
  };
  // A peer is accused when it is a party to every difference and at least three others disagree
  // with it. In the first case blocks 0 to 2 set peer 0 against peers 2, 3 and 4. In the third,
  // block 2 is the same in both copies, which leaves two others. In the fourth, the differences
  // are 0 against 2, 0 against 3, 5 against 4 and 1 against 6, with no peer common to all. In the
  // last, peer 0 contradicts itself, which is enough alone.
  const Case cases[] = {
      {"three others differ from the same peer",
       {0, 0, 0, 1, 1, 1, 1, 1},
       {0, 1, 2},
       {{0, 2, false}, {1, 3, false}, {2, 4, false}},
       0},
      {"the peer spoils its blocks of the new copy",
       {1, 2, 3, 1, 1, 1, 1, 1},
       {},
       {{0, 0, true}, {1, 0, true}, {2, 0, true}},
       0},
      {"two others are not enough",
       {0, 0, 0, 1, 1, 1, 1, 1},
       {0, 1},
       {{0, 2, false}, {1, 3, false}, {2, 4, false}},
       std::nullopt},
      {"two peers spoil: no peer is in every difference",
       {0, 0, 5, 1, 1, 1, 1, 1},
       {0, 1, 2},
       {{0, 2, false}, {1, 3, false}, {2, 4, false}, {3, 6, true}},
       std::nullopt},
      {"a peer that sent a block two ways", {0, 1, 1, 1, 1, 1, 1, 1}, {0}, {{0, 0, false}}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Catcher c;
    Catcher::Copy kept{boost::shared_array<char>(new char[right.size()]), {}};
    std::memcpy(kept.data.get(), right.data(), right.size());
    for (int f : k.keptFrom) kept.from.push_back(peer(f));
    for (int b : k.keptSpoilt) kept.data[static_cast<size_t>(b * kBlock)] ^= 1;
    // Stores the copy directly, without the hash check of failedCopy, so this test needs no
    // torrent_info.
    c.keepFailed(ihA, 0, kept);
    c.start(ihA, 0, static_cast<int>(right.size()), kBlock);
    for (const Sent& s : k.next) {
      std::string block = right.substr(static_cast<size_t>(s.index * kBlock), kBlock);
      // A different byte from the one changed in the kept copy, so a block spoilt in both would
      // still differ.
      if (s.spoilt) block[7] ^= 1;
      lt::peer_request r{lt::piece_index_t(0), s.index * kBlock, kBlock};
      ASSERT_TRUE(c.block(ihA, r, {block.data(), kBlock}, peer(s.sender)));
    }
    for (int n = 0; n < 7; ++n) {
      // The numbers 0 to 6 cover every sender in the table. An empty accused equals no number, so
      // in those cases no peer may be dismissed.
      EXPECT_EQ(c.dismiss(ihA, peer(n)), k.accused == n) << "peer " << n;
    }
    // A true answer from dismiss is given once and used up by the loop above, so asking again must
    // yield false.
    EXPECT_FALSE(c.dismiss(ihA, peer(k.accused.value_or(0)))) << "sent away once";
    EXPECT_FALSE(c.doomed(ihA, peer(k.accused.value_or(0)))) << "not doomed: it may be honest";
  }
}

TEST(Catcher, FailedCopiesGoWhenThePieceIsNoLongerWanted) {
  const std::string right(kPiece, 'k');
  const lt::torrent_info ti = onePiece(right);
  Catcher c;
  const auto fail = [&](const InfoHash& ih, int piece) {
    Catcher::Copy got = copyOf(right, {good, bad, good, good}, {1});
    c.failedCopy(ti, ih, piece, got);
  };
  fail(ihA, 0);
  fail(ihA, 1);
  fail(ihB, 0);
  // Starting a piece again keeps its failed copy, while stopping it, as for piece 1 below, drops
  // the copy.
  c.start(ihA, 0, kPiece, kBlock);
  c.doom(ihA, bad);
  c.stop(ihA, 1);
  EXPECT_TRUE(c.hasFailed(ihA, 0));
  EXPECT_FALSE(c.hasFailed(ihA, 1)) << "stopped";
  c.forget(ihA);
  EXPECT_FALSE(c.hasFailed(ihA, 0)) << "the torrent was dropped";
  EXPECT_FALSE(feed(c, ihA, 0, good)) << "nor is any of its pieces caught";
  EXPECT_TRUE(c.hasFailed(ihB, 0)) << "another torrent's stay";
  EXPECT_TRUE(c.doomed(ihA, bad)) << "who spoilt data is remembered";
}

TEST(Catcher, AGoodCopyNamesWhoSpoiltAFailedOne) {
  const std::string right(kPiece, 'g');
  const lt::tcp::endpoint other(lt::make_address("127.0.0.1"), 6883);
  const Catcher::Copy failed = copyOf(right, {good, bad, bad, other}, {2});
  // Only block 2 differs, so bad is named once, although it sent block 1 too, and the senders of
  // matching blocks are left out.
  EXPECT_EQ(sendersOfBadBlocks(right.data(), kPiece, kBlock, failed), (std::vector<lt::tcp::endpoint>{bad}));
  EXPECT_TRUE(sendersOfBadBlocks(right.data(), kPiece, kBlock, {}).empty()) << "no failed copy";
}

TEST(Catcher, ADoomedPeerIsNeverTrustedAgain) {
  Catcher c;
  c.judge(ihA, {bad}, true);
  c.doom(ihA, bad);
  // By counts alone the passes would far outnumber the failures; doom has to override them.
  for (int i = 0; i < 100; ++i) c.judge(ihA, {bad}, true);
  EXPECT_TRUE(c.doomed(ihA, bad));
  EXPECT_FALSE(c.trusted(ihA, bad));
  EXPECT_FALSE(c.doomed(ihB, bad)) << "in another torrent";
}

// A failed piece shared with the peer that spoils it must not get an honest
// peer banned, but a peer whose pieces keep failing runs out of excuses.
TEST(Catcher, FailedPiecesAreExcusedOnlySoFarBeyondThePassedOnes) {
  {
    Catcher c;
    for (int i = 0; i < Catcher::kExcuses; ++i) ASSERT_TRUE(c.excuse(ihA, good)) << "failure " << i;
    EXPECT_FALSE(c.excuse(ihA, good)) << "one failure too many";
    EXPECT_TRUE(c.excuse(ihA, bad)) << "another peer's excuses are its own";
    EXPECT_TRUE(c.excuse(ihB, good)) << "so are another torrent's";
    // All excuses are spent at this point, so one credit allows exactly one more failure, and the
    // next is refused again.
    c.credit(ihA, good);
    EXPECT_TRUE(c.excuse(ihA, good)) << "a passed piece gives one back";
    EXPECT_FALSE(c.excuse(ihA, good));
  }
  {
    // Passes before any failure are no credit to spend later.
    Catcher c;
    // The balance must not go below zero failures. If it did, these 20 passes would allow 20
    // failures beyond kExcuses and the last call would still be excused.
    for (int i = 0; i < 20; ++i) c.credit(ihA, good);
    for (int i = 0; i < Catcher::kExcuses; ++i) c.excuse(ihA, good);
    EXPECT_FALSE(c.excuse(ihA, good));
  }
  {
    Catcher c;
    c.doom(ihA, bad);
    EXPECT_FALSE(c.excuse(ihA, bad)) << "a doomed peer is left to libtorrent's ban";
  }
}

}  // namespace
}  // namespace zp::p2p
