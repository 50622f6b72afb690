/*
 * Collects the blocks of wanted pieces as they arrive, with the sender of each, and works out from
 * pieces that fail their check which peer spoils them. start opens a buffer, block and fill put
 * data into it, and copy or take reads it out. A failed copy goes through failedCopy, which either
 * finds the culprit by mixing copies or keeps the copy, so that blocks arriving later are compared
 * with it and a trial can mend the piece early. Verdicts end up in the per-peer scores, which
 * decide whose unchecked bytes are handed out. Methods ending in Locked expect mu_ to be held;
 * failedCopy, passedCopy and condemn take it only through the methods they call, so hashing runs
 * outside it.
 */
#include "p2p/catcher.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>

#include <libtorrent/hasher.hpp>

#include "base/log.h"

namespace zp::p2p {

namespace {
// Gives each sender once however many blocks it sent, so that one piece moves a peer's score by
// one. The default endpoint stands for an unknown sender and is left out, so it earns no score
// here.
std::vector<lt::tcp::endpoint> sendersBut(const std::vector<lt::tcp::endpoint>& from,
                                          const std::vector<lt::tcp::endpoint>& bad) {
  std::vector<lt::tcp::endpoint> out;
  for (const auto& who : from) {
    if (who != lt::tcp::endpoint() && std::find(bad.begin(), bad.end(), who) == bad.end() &&
        std::find(out.begin(), out.end(), who) == out.end()) {
      out.push_back(who);
    }
  }
  return out;
}
}  // namespace

void Catcher::start(const InfoHash& ih, int piece, int size, int block) {
  MutexLock lock(mu_);
  Catch& c = pieces_[{ih, piece}];
  // The lookup above creates an empty entry for a new piece, and a null data pointer is what tells
  // it from one already being caught. Going on here would throw away blocks already kept.
  if (c.data) return;
  c.data.reset(new char[static_cast<size_t>(size)]);
  c.size = size;
  c.block = block;
  // Rounds up so that a short last block has a slot: 40000 bytes in blocks of 16384 give (40000 +
  // 16383) / 16384 = 3 blocks, the last of 7232 bytes. block must be above zero.
  c.got.assign(static_cast<size_t>((size + block - 1) / block), false);
  c.from.assign(c.got.size(), lt::tcp::endpoint());
  c.left = static_cast<int>(c.got.size());
}

void Catcher::stop(const InfoHash& ih, int piece) {
  MutexLock lock(mu_);
  pieces_.erase({ih, piece});
  failed_.erase({ih, piece});
}

void Catcher::forget(const InfoHash& ih) {
  MutexLock lock(mu_);
  const auto drop = [&](auto& m) {
    // The keys sort by torrent and then by piece, so the range from the lowest to the highest int
    // covers every piece of this torrent and nothing of another.
    m.erase(m.lower_bound({ih, std::numeric_limits<int>::min()}), m.upper_bound({ih, std::numeric_limits<int>::max()}));
  };
  drop(pieces_);
  drop(failed_);
  accused_.erase(ih);
  drop(uncaught_);
}

// Reuses the buffer and only marks its blocks as absent, so old bytes stay in memory until
// overwritten and got decides what may be read. Failed copies are left alone, since the blocks
// that come next are to be compared with them.
void Catcher::restart(const InfoHash& ih, int piece) {
  MutexLock lock(mu_);
  auto it = pieces_.find({ih, piece});
  if (it == pieces_.end()) return;
  Catch& c = it->second;
  if (!c.data) return;
  c.got.assign(c.got.size(), false);
  c.from.assign(c.got.size(), lt::tcp::endpoint());
  c.left = static_cast<int>(c.got.size());
}

size_t Catcher::available(const InfoHash& ih, int piece, int64_t offset, bool trustedOnly) {
  MutexLock lock(mu_);
  auto it = pieces_.find({ih, piece});
  if (it == pieces_.end()) return 0;
  if (!trustedOnly) return it->second.run(offset, nullptr);
  // A null trust pointer makes run accept any sender, so a torrent without scores needs an empty
  // table instead: with it nobody is trusted and nothing is handed out early.
  static const Scores none;
  auto sc = scores_.find(ih);
  return it->second.run(offset, sc == scores_.end() ? &none : &sc->second);
}

size_t Catcher::copy(const InfoHash& ih, int piece, int64_t offset, char* buf, size_t n) {
  MutexLock lock(mu_);
  auto it = pieces_.find({ih, piece});
  if (it == pieces_.end()) return 0;
  static const Scores none;
  auto sc = scores_.find(ih);
  // The run is measured under the same lock as the copying, so the piece cannot be taken or
  // restarted in between. A result above zero also means that data exists and that offset lies
  // inside the piece.
  const size_t k = std::min(n, it->second.run(offset, sc == scores_.end() ? &none : &sc->second));
  if (k > 0) std::memcpy(buf, it->second.data.get() + offset, k);
  return k;
}

bool Catcher::block(const InfoHash& ih, const lt::peer_request& r, lt::span<char const> data,
                    const lt::tcp::endpoint& from) {
  MutexLock lock(mu_);
  received_[ih]++;
  auto it = pieces_.find({ih, static_cast<int>(r.piece)});
  if (it == pieces_.end()) {
    // The mark stays until forget, even if the piece is caught later: a block that came now will
    // not be sent to the catcher again by itself and has to be brought in through fill.
    uncaught_.emplace(ih, static_cast<int>(r.piece));
    return false;
  }
  if (r.length != static_cast<int>(data.size())) return false;
  if (!it->second.keep(r.start, data, from)) return false;
  auto kept = failed_.find({ih, static_cast<int>(r.piece)});
  // Only blocks arriving here are compared with failed copies; those added by fill are not. The
  // division is exact because keep has just refused any start that is not on a block boundary.
  if (kept != failed_.end()) suspectLocked(ih, it->second, kept->second, r.start / it->second.block);
  return true;
}

// Compares one newly kept block with the same block of each failed copy. A difference proves that
// at least one of the two is wrong but not which, so both senders become suspects. Copies with
// another number of blocks are skipped, as their indexes would not line up.
void Catcher::suspectLocked(const InfoHash& ih, const Catch& c, Kept& k, int index) {
  const auto i = static_cast<size_t>(index);
  const int start = index * c.block;
  const auto len = static_cast<size_t>(std::min(c.block, c.size - start));
  const auto suspect = [&](const lt::tcp::endpoint& who) {
    if (who != lt::tcp::endpoint() && std::find(k.suspects.begin(), k.suspects.end(), who) == k.suspects.end()) {
      k.suspects.push_back(who);
    }
  };
  for (const Copy& copy : k.copies) {
    if (copy.from.size() == c.from.size() && std::memcmp(copy.data.get() + start, c.data.get() + start, len) != 0) {
      suspect(copy.from[i]);
      suspect(c.from[i]);
      // A pair needs two known senders: an unknown one shared by several pairs would look like a
      // single peer that differs from everybody.
      if (copy.from[i] != lt::tcp::endpoint() && c.from[i] != lt::tcp::endpoint()) {
        k.pairs.emplace_back(copy.from[i], c.from[i]);
        accuseLocked(ih, k);
      }
    }
  }
  // Looked for after every block, not just a differing one, because a matching block from another
  // peer may be the last that a known suspect's trial was waiting for.
  if (!k.ready) k.ready = nextTrial(c, k);
}

std::optional<lt::tcp::endpoint> Catcher::nextTrial(const Catch& c, const Kept& k) {
  for (const auto& who : k.suspects) {
    if (std::find(k.tried.begin(), k.tried.end(), who) == k.tried.end() && coveredWithout(c, k, who)) return who;
  }
  return std::nullopt;
}

void Catcher::accuseLocked(const InfoHash& ih, Kept& k) {
  if (k.accused || k.pairs.empty()) return;
  // Only the newest pair needs this test, as the method runs after each pair is added and earlier
  // ones have been through it.
  const auto& [a, b] = k.pairs.back();
  if (a == b) {
    // Honest peers send the same bytes for a block every time.
    k.accused = accused_[ih].insert(a).second;
    return;
  }
  // A peer found in every pair must be in the first, so only its two names are candidates. With
  // pairs (A,B), (A,C) and (A,D), A is in all of them and others grows to B, C and D, which
  // reaches kAccusers. A pair (B,C) among them would rule A out.
  for (const auto& who : {k.pairs.front().first, k.pairs.front().second}) {
    std::set<lt::tcp::endpoint> others;
    bool inAll = true;
    for (const auto& [x, y] : k.pairs) {
      if (x != who && y != who) {
        inAll = false;
        break;
      }
      others.insert(x == who ? y : x);
    }
    if (inAll && others.size() >= kAccusers) {
      k.accused = accused_[ih].insert(who).second;
      return;
    }
  }
}

bool Catcher::dismiss(const InfoHash& ih, const lt::tcp::endpoint& peer) {
  MutexLock lock(mu_);
  auto it = accused_.find(ih);
  // Erasing the entry as it is found is what makes the answer true only once for an accusation.
  return it != accused_.end() && it->second.erase(peer) > 0;
}

// A block that has not arrived yet counts as covered if a failed copy has it from someone else, so
// a trial can be ready well before the new copy is complete.
bool Catcher::coveredWithout(const Catch& c, const Kept& k, const lt::tcp::endpoint& who) {
  for (size_t i = 0; i < c.got.size(); ++i) {
    if (c.got[i] && c.from[i] != who) continue;
    if (std::none_of(k.copies.begin(), k.copies.end(),
                     [&](const Copy& copy) { return copy.from.size() == c.from.size() && copy.from[i] != who; })) {
      return false;
    }
  }
  return true;
}

bool Catcher::trialReady(const InfoHash& ih, int piece) {
  MutexLock lock(mu_);
  auto it = failed_.find({ih, piece});
  return it != failed_.end() && it->second.ready.has_value();
}

std::optional<std::pair<lt::tcp::endpoint, Catcher::Copy>> Catcher::trial(const InfoHash& ih, int piece) {
  MutexLock lock(mu_);
  auto k = failed_.find({ih, piece});
  auto c = pieces_.find({ih, piece});
  if (k == failed_.end() || !k->second.ready || c == pieces_.end() || !c->second.data) return std::nullopt;
  Kept& kept = k->second;
  const Catch& cur = c->second;
  // Taking the value out and listing the peer as tried come before the building, so a trial that
  // cannot be built or does not match is not offered again for the same suspect until keepFailed
  // clears the list.
  const lt::tcp::endpoint who = *std::exchange(kept.ready, std::nullopt);
  kept.tried.push_back(who);
  Copy out{boost::shared_array<char>(new char[static_cast<size_t>(cur.size)]), cur.from};
  for (size_t i = 0; i < cur.got.size(); ++i) {
    const int start = static_cast<int>(i) * cur.block;
    const auto len = static_cast<size_t>(std::min(cur.block, cur.size - start));
    const char* src = nullptr;
    // The new copy's block is preferred, and otherwise the latest failed copy with another sender
    // supplies it. from is changed along with the bytes, so that credit for a matching trial goes
    // to the peer whose block was used.
    if (cur.got[i] && cur.from[i] != who) {
      src = cur.data.get() + start;
    } else {
      for (const Copy& copy : kept.copies) {
        if (copy.from.size() == cur.from.size() && copy.from[i] != who) {
          src = copy.data.get() + start;
          out.from[i] = copy.from[i];
          break;
        }
      }
    }
    // Readiness was worked out when a block arrived, and restart may have emptied the new copy
    // since then.
    if (!src) return std::nullopt;  // not covered after all
    std::memcpy(out.data.get() + start, src, len);
  }
  // Another suspect's trial may be ready too.
  kept.ready = nextTrial(cur, kept);
  return std::make_pair(who, std::move(out));
}

// The piece being caught joins the failed copies, so its bad blocks are found as well, and is then
// removed. The lock is held just for that step, because forgetFailed and condemn lock for
// themselves.
std::vector<lt::tcp::endpoint> Catcher::mended(const InfoHash& ih, int piece, int size, int block, const Copy& good) {
  std::vector<Copy> copies = forgetFailed(ih, piece);
  {
    MutexLock lock(mu_);
    auto c = pieces_.find({ih, piece});
    if (c != pieces_.end() && c->second.data) {
      // Blocks that have not come have no sender and are passed over.
      copies.push_back(Copy{c->second.data, c->second.from});
      pieces_.erase(c);
    }
  }
  return condemn(ih, good, size, block, copies, {});
}

void Catcher::judge(const InfoHash& ih, int piece, bool passed) {
  MutexLock lock(mu_);
  auto it = pieces_.find({ih, piece});
  if (it != pieces_.end()) judgeLocked(ih, it->second.senders(), passed);
}

void Catcher::judge(const InfoHash& ih, const std::vector<lt::tcp::endpoint>& senders, bool passed) {
  MutexLock lock(mu_);
  judgeLocked(ih, senders, passed);
}

// Adds one to each listed peer, so callers pass a list without duplicates. A peer not seen before
// starts from zero.
void Catcher::judgeLocked(const InfoHash& ih, const std::vector<lt::tcp::endpoint>& senders, bool passed) {
  Scores& s = scores_[ih];
  for (const auto& peer : senders) {
    Score& v = s[peer];
    (passed ? v.passed : v.failed)++;
  }
}

bool Catcher::trusted(const InfoHash& ih, const lt::tcp::endpoint& peer) {
  MutexLock lock(mu_);
  auto it = scores_.find(ih);
  return it != scores_.end() && trustedIn(it->second, peer);
}

bool Catcher::trustedIn(const Scores& s, const lt::tcp::endpoint& peer) {
  auto it = s.find(peer);
  // A strict comparison: a peer with one pass and one failure is not trusted, nor is one with no
  // record.
  return it != s.end() && it->second.passed > it->second.failed;
}

std::vector<lt::tcp::endpoint> Catcher::Catch::senders() const {
  std::vector<lt::tcp::endpoint> out;
  for (size_t b = 0; b < got.size(); ++b) {
    if (got[b] && from[b] != lt::tcp::endpoint() && std::find(out.begin(), out.end(), from[b]) == out.end()) {
      out.push_back(from[b]);
    }
  }
  return out;
}

bool Catcher::cameUncaught(const InfoHash& ih, int piece) {
  MutexLock lock(mu_);
  return uncaught_.count({ih, piece}) > 0;
}

std::vector<int> Catcher::missing(const InfoHash& ih, int piece) {
  MutexLock lock(mu_);
  std::vector<int> out;
  auto it = pieces_.find({ih, piece});
  if (it == pieces_.end() || !it->second.data) return out;
  for (size_t b = 0; b < it->second.got.size(); ++b) {
    if (!it->second.got[b]) out.push_back(static_cast<int>(b));
  }
  return out;
}

bool Catcher::fill(const InfoHash& ih, int piece, int index, lt::span<char const> data, const lt::tcp::endpoint& from) {
  MutexLock lock(mu_);
  auto it = pieces_.find({ih, piece});
  if (it == pieces_.end() || index < 0) return false;
  return it->second.keep(index * it->second.block, data, from);
}

// The one way into the buffer, for both block and fill. The start must lie on a block boundary and
// the length must be exactly that block's, shorter only at the piece's end. The first arrival
// wins: a second copy of a block is refused, so left drops once per block and reaches zero just
// when all are there.
bool Catcher::Catch::keep(int start, lt::span<char const> bytes, const lt::tcp::endpoint& sender) {
  if (!data || start < 0 || start >= size || start % block != 0 ||
      static_cast<int>(bytes.size()) != std::min(block, size - start)) {
    return false;
  }
  const auto b = static_cast<size_t>(start / block);
  if (got[b]) return false;
  std::memcpy(data.get() + start, bytes.data(), bytes.size());
  got[b] = true;
  from[b] = sender;
  --left;
  return true;
}

bool Catcher::complete(const InfoHash& ih, int piece) {
  MutexLock lock(mu_);
  auto it = pieces_.find({ih, piece});
  return it != pieces_.end() && it->second.left == 0;
}

boost::shared_array<char> Catcher::take(const InfoHash& ih, int piece, std::vector<lt::tcp::endpoint>* from) {
  MutexLock lock(mu_);
  auto it = pieces_.find({ih, piece});
  if (it == pieces_.end() || it->second.left != 0) return {};
  if (from) *from = it->second.from;
  // The buffer moves to the caller and the entry goes, so the piece is no longer caught and later
  // blocks of it are noted as uncaught.
  boost::shared_array<char> data = std::move(it->second.data);
  pieces_.erase(it);
  return data;
}

void Catcher::doom(const InfoHash& ih, const lt::tcp::endpoint& peer) {
  MutexLock lock(mu_);
  // Large enough that passed checks will not outweigh it in trustedIn, and doomed uses the same
  // number as its threshold, far above what ordinary failures add up to.
  scores_[ih][peer].failed += 1 << 20;
}

bool Catcher::doomed(const InfoHash& ih, const lt::tcp::endpoint& peer) {
  MutexLock lock(mu_);
  auto it = scores_.find(ih);
  if (it == scores_.end()) return false;
  auto p = it->second.find(peer);
  return p != it->second.end() && p->second.failed >= (1 << 20);
}

bool Catcher::excuse(const InfoHash& ih, const lt::tcp::endpoint& peer) {
  MutexLock lock(mu_);
  Score& s = scores_[ih][peer];
  if (s.failed >= (1 << 20) || s.excused >= kExcuses) return false;
  s.excused++;
  return true;
}

void Catcher::credit(const InfoHash& ih, const lt::tcp::endpoint& peer) {
  MutexLock lock(mu_);
  Score& s = scores_[ih][peer];
  // Stops at zero, so passed pieces do not build up a reserve beyond kExcuses.
  if (s.excused > 0) s.excused--;
}

std::vector<Catcher::Copy> Catcher::keepFailed(const InfoHash& ih, int piece, const Copy& failed) {
  MutexLock lock(mu_);
  Kept& kept = failed_[{ih, piece}];
  // Taken before the insert, so the caller gets only older copies to compare with its own. Copying
  // a Copy shares its buffer and does not duplicate the bytes.
  std::vector<Copy> before = kept.copies;
  kept.copies.insert(kept.copies.begin(), failed);
  if (kept.copies.size() > kKept) kept.copies.resize(kKept);
  // The next copy is compared with these from its first block on.
  kept.suspects.clear();
  kept.tried.clear();
  kept.ready.reset();
  kept.pairs.clear();
  kept.accused = false;
  return before;
}

bool Catcher::hasFailed(const InfoHash& ih, int piece) {
  MutexLock lock(mu_);
  return failed_.count({ih, piece}) > 0;
}

std::vector<Catcher::Copy> Catcher::forgetFailed(const InfoHash& ih, int piece) {
  MutexLock lock(mu_);
  auto it = failed_.find({ih, piece});
  if (it == failed_.end()) return {};
  std::vector<Copy> kept = std::move(it->second.copies);
  failed_.erase(it);
  return kept;
}

std::vector<lt::tcp::endpoint> Catcher::failedCopy(const lt::torrent_info& ti, const InfoHash& ih, int piece,
                                                   Copy& got) {
  const int size = ti.piece_size(lt::piece_index_t(piece));
  const int block = std::min(lt::default_block_size, ti.piece_length());
  // The kept copy is a copy of its own: findCulprit changes got.
  Copy keep{boost::shared_array<char>(new char[static_cast<size_t>(size)]), got.from};
  std::memcpy(keep.data.get(), got.data.get(), static_cast<size_t>(size));
  const std::vector<Copy> before = keepFailed(ih, piece, keep);
  // Up to three copies are compared here: this one and at most kKept from before.
  const auto who = findCulprit(ti, piece, size, block, got, before);
  if (!who) {
    // Nobody could be singled out, so every known sender takes one failure and the copy stays kept
    // for the next attempt.
    judge(ih, sendersBut(got.from, {}), false);
    return {};
  }
  // With the piece known, every kept copy names who spoilt it.
  return condemn(ih, got, size, block, forgetFailed(ih, piece), {*who});
}

std::vector<lt::tcp::endpoint> Catcher::passedCopy(const InfoHash& ih, int piece, int size, int block,
                                                   const Copy& got) {
  return condemn(ih, got, size, block, forgetFailed(ih, piece), {});
}

// Dooms first and credits after, leaving the doomed out of the credit: a peer may have sent good
// blocks of the piece and bad ones in another copy. bad starts with peers already known to be
// guilty and grows without duplicates.
std::vector<lt::tcp::endpoint> Catcher::condemn(const InfoHash& ih, const Copy& good, int size, int block,
                                                const std::vector<Copy>& copies, std::vector<lt::tcp::endpoint> bad) {
  for (const Copy& copy : copies) {
    for (const auto& who : sendersOfBadBlocks(good.data.get(), size, block, copy)) {
      if (std::find(bad.begin(), bad.end(), who) == bad.end()) bad.push_back(who);
    }
  }
  for (const auto& who : bad) doom(ih, who);
  judge(ih, sendersBut(good.from, bad), true);
  return bad;
}

std::uint64_t Catcher::received(const InfoHash& ih) {
  MutexLock lock(mu_);
  auto it = received_.find(ih);
  return it == received_.end() ? 0 : it->second;
}

// Counts whole blocks from the one holding offset until one is absent or its sender is not
// trusted. With 16384-byte blocks in a 40000-byte piece and offset 20000, having only block 1
// gives 32768 - 20000 = 12768 bytes; having block 2 too gives 40000 - 20000 = 20000, as the end is
// capped at size. If block 1 is absent, the end is 16384, before offset, and the result is 0.
size_t Catcher::Catch::run(int64_t offset, const Scores* trust) const {
  if (!data || offset < 0 || offset >= size) return 0;
  size_t b = static_cast<size_t>(offset / block);
  while (b < got.size() && got[b] && (!trust || trustedIn(*trust, from[b]))) ++b;
  const int64_t end = std::min<int64_t>(static_cast<int64_t>(b) * block, size);
  return end > offset ? static_cast<size_t>(end - offset) : 0;
}

// size must be this piece's own length, which for the last piece of a torrent can be shorter than
// the rest.
bool pieceMatches(const lt::torrent_info& ti, int piece, const char* data, int size) {
  return lt::hasher(data, size).final() == ti.hash_for_piece(lt::piece_index_t(piece));
}

namespace {
// index must name a block inside the piece, since the length of the last block is worked out from
// what remains after start.
bool sameBlock(const char* a, const char* b, int index, int size, int block) {
  const int start = index * block;
  return std::memcmp(a + start, b + start, static_cast<size_t>(std::min(block, size - start))) == 0;
}
}  // namespace

// Assumes a single culprit. With copies X and Y where A sent blocks 0 and 1 of X, and B sent block
// 0 and C block 1 of Y, the trial for A takes both blocks from Y and keeps the rest of X. If two
// peers spoilt different blocks of cur, replacing one peer's blocks is not enough and no trial
// matches.
std::optional<lt::tcp::endpoint> findCulprit(const lt::torrent_info& ti, int piece, int size, int block,
                                             Catcher::Copy& cur, const std::vector<Catcher::Copy>& kept) {
  if (!cur.data) return std::nullopt;
  const int blocks = static_cast<int>(cur.from.size());
  // cur goes first, so the search for replacements below can start at index 1 and look at kept
  // copies alone.
  std::vector<const Catcher::Copy*> copies{&cur};
  for (const auto& k : kept) {
    if (k.data && k.from.size() == cur.from.size()) copies.push_back(&k);
  }
  std::vector<lt::tcp::endpoint> suspects;
  const auto suspect = [&](const lt::tcp::endpoint& who) {
    if (who != lt::tcp::endpoint() && std::find(suspects.begin(), suspects.end(), who) == suspects.end()) {
      suspects.push_back(who);
    }
  };
  for (int b = 0; b < blocks; ++b) {
    const size_t i = static_cast<size_t>(b);
    for (size_t x = 0; x < copies.size(); ++x) {
      for (size_t y = x + 1; y < copies.size(); ++y) {
        if (!sameBlock(copies[x]->data.get(), copies[y]->data.get(), b, size, block)) {
          suspect(copies[x]->from[i]);
          suspect(copies[y]->from[i]);
        }
      }
    }
  }
  std::vector<char> trial(static_cast<size_t>(size));
  for (const auto& who : suspects) {
    // Each trial starts again from cur, so replacements made for one suspect do not leak into the
    // next. cur itself is written only on a match.
    std::memcpy(trial.data(), cur.data.get(), trial.size());
    for (int b = 0; b < blocks; ++b) {
      const size_t i = static_cast<size_t>(b);
      // A block the suspect sent in every copy has no replacement and stays as it is; the trial
      // can still match if that block was good.
      if (cur.from[i] != who) continue;
      for (size_t x = 1; x < copies.size(); ++x) {
        if (copies[x]->from[i] != who) {
          const int start = b * block;
          std::memcpy(trial.data() + start, copies[x]->data.get() + start,
                      static_cast<size_t>(std::min(block, size - start)));
          break;
        }
      }
    }
    if (pieceMatches(ti, piece, trial.data(), size)) {
      std::memcpy(cur.data.get(), trial.data(), trial.size());
      return who;
    }
  }
  return std::nullopt;
}

void logSpoilers(const std::vector<lt::tcp::endpoint>& peers, int piece) {
  for (const auto& who : peers) {
    std::ostringstream o;
    o << who;
    log::printf("p2p: %s sent bad data for piece %d, dropped", o.str(), piece);
  }
}

// One differing block is enough to name a peer, so its later blocks are not compared. good must
// hold size bytes, and failed must be split into the same blocks.
std::vector<lt::tcp::endpoint> sendersOfBadBlocks(const char* good, int size, int block, const Catcher::Copy& failed) {
  std::vector<lt::tcp::endpoint> out;
  if (!failed.data) return out;
  for (size_t b = 0; b < failed.from.size(); ++b) {
    const auto& who = failed.from[b];
    if (who == lt::tcp::endpoint() || std::find(out.begin(), out.end(), who) != out.end()) continue;
    if (!sameBlock(good, failed.data.get(), static_cast<int>(b), size, block)) out.push_back(who);
  }
  return out;
}

}  // namespace zp::p2p
