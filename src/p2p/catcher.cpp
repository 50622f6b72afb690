#include "p2p/catcher.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>

#include <libtorrent/hasher.hpp>

#include "base/log.h"

namespace zp::p2p {

void Catcher::start(const InfoHash& ih, int piece, int size, int block) {
  MutexLock lock(mu_);
  Catch& c = pieces_[{ih, piece}];
  if (c.data) return;
  c.data.reset(new char[static_cast<size_t>(size)]);
  c.size = size;
  c.block = block;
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
    m.erase(m.lower_bound({ih, std::numeric_limits<int>::min()}), m.upper_bound({ih, std::numeric_limits<int>::max()}));
  };
  drop(pieces_);
  drop(failed_);
  drop(uncaught_);
}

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
    uncaught_.emplace(ih, static_cast<int>(r.piece));
    return false;
  }
  if (r.length != static_cast<int>(data.size())) return false;
  return it->second.keep(r.start, data, from);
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
  boost::shared_array<char> data = std::move(it->second.data);
  pieces_.erase(it);
  return data;
}

void Catcher::doom(const InfoHash& ih, const lt::tcp::endpoint& peer) {
  MutexLock lock(mu_);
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
  if (s.excused > 0) s.excused--;
}

std::vector<Catcher::Copy> Catcher::keepFailed(const InfoHash& ih, int piece, const Copy& failed) {
  MutexLock lock(mu_);
  std::vector<Copy>& kept = failed_[{ih, piece}];
  std::vector<Copy> before = kept;
  kept.insert(kept.begin(), failed);
  if (kept.size() > kKept) kept.resize(kKept);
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
  std::vector<Copy> kept = std::move(it->second);
  failed_.erase(it);
  return kept;
}

namespace {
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

std::vector<lt::tcp::endpoint> Catcher::failedCopy(const lt::torrent_info& ti, const InfoHash& ih, int piece,
                                                   Copy& got) {
  const int size = ti.piece_size(lt::piece_index_t(piece));
  const int block = std::min(lt::default_block_size, ti.piece_length());
  // The kept copy is a copy of its own: findCulprit changes got.
  Copy keep{boost::shared_array<char>(new char[static_cast<size_t>(size)]), got.from};
  std::memcpy(keep.data.get(), got.data.get(), static_cast<size_t>(size));
  const std::vector<Copy> before = keepFailed(ih, piece, keep);
  const auto who = findCulprit(ti, piece, size, block, got, before);
  if (!who) {
    judge(ih, sendersBut(got.from, {}), false);
    return {};
  }
  // With the piece known, every kept copy names who spoilt it.
  std::vector<lt::tcp::endpoint> bad{*who};
  for (const Copy& failed : forgetFailed(ih, piece)) {
    for (const auto& peer : sendersOfBadBlocks(got.data.get(), size, block, failed)) {
      if (std::find(bad.begin(), bad.end(), peer) == bad.end()) bad.push_back(peer);
    }
  }
  for (const auto& peer : bad) doom(ih, peer);
  judge(ih, sendersBut(got.from, bad), true);
  return bad;
}

std::vector<lt::tcp::endpoint> Catcher::passedCopy(const InfoHash& ih, int piece, int size, int block,
                                                   const Copy& got) {
  std::vector<lt::tcp::endpoint> bad;
  for (const Copy& failed : forgetFailed(ih, piece)) {
    for (const auto& who : sendersOfBadBlocks(got.data.get(), size, block, failed)) {
      if (std::find(bad.begin(), bad.end(), who) == bad.end()) bad.push_back(who);
    }
  }
  for (const auto& who : bad) doom(ih, who);
  judge(ih, sendersBut(got.from, bad), true);
  return bad;
}

std::uint64_t Catcher::received(const InfoHash& ih) {
  MutexLock lock(mu_);
  auto it = received_.find(ih);
  return it == received_.end() ? 0 : it->second;
}

size_t Catcher::Catch::run(int64_t offset, const Scores* trust) const {
  if (!data || offset < 0 || offset >= size) return 0;
  size_t b = static_cast<size_t>(offset / block);
  while (b < got.size() && got[b] && (!trust || trustedIn(*trust, from[b]))) ++b;
  const int64_t end = std::min<int64_t>(static_cast<int64_t>(b) * block, size);
  return end > offset ? static_cast<size_t>(end - offset) : 0;
}

bool pieceMatches(const lt::torrent_info& ti, int piece, const char* data, int size) {
  return lt::hasher(data, size).final() == ti.hash_for_piece(lt::piece_index_t(piece));
}

namespace {
bool sameBlock(const char* a, const char* b, int index, int size, int block) {
  const int start = index * block;
  return std::memcmp(a + start, b + start, static_cast<size_t>(std::min(block, size - start))) == 0;
}
}  // namespace

std::optional<lt::tcp::endpoint> findCulprit(const lt::torrent_info& ti, int piece, int size, int block,
                                             Catcher::Copy& cur, const std::vector<Catcher::Copy>& kept) {
  if (!cur.data) return std::nullopt;
  const int blocks = static_cast<int>(cur.from.size());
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
    std::memcpy(trial.data(), cur.data.get(), trial.size());
    for (int b = 0; b < blocks; ++b) {
      const size_t i = static_cast<size_t>(b);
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
