#include "p2p/catcher.h"

#include <algorithm>
#include <cstring>

#include <libtorrent/hasher.hpp>

namespace zp::p2p {

void Catcher::start(const InfoHash& ih, int piece, int size, int block) {
  std::lock_guard lock(mu_);
  Catch& c = pieces_[{ih, piece}];
  if (c.data) return;
  c.data.reset(new char[static_cast<size_t>(size)]);
  c.size = size;
  c.block = block;
  c.got.assign(static_cast<size_t>((size + block - 1) / block), false);
  c.left = static_cast<int>(c.got.size());
}

void Catcher::stop(const InfoHash& ih, int piece) {
  std::lock_guard lock(mu_);
  pieces_.erase({ih, piece});
}

void Catcher::restart(const InfoHash& ih, int piece) {
  std::lock_guard lock(mu_);
  auto it = pieces_.find({ih, piece});
  if (it == pieces_.end()) return;
  Catch& c = it->second;
  if (!c.data) return;
  c.got.assign(c.got.size(), false);
  c.left = static_cast<int>(c.got.size());
}

size_t Catcher::available(const InfoHash& ih, int piece, int64_t offset) {
  std::lock_guard lock(mu_);
  auto it = pieces_.find({ih, piece});
  return it == pieces_.end() ? 0 : it->second.run(offset);
}

size_t Catcher::copy(const InfoHash& ih, int piece, int64_t offset, char* buf, size_t n) {
  std::lock_guard lock(mu_);
  auto it = pieces_.find({ih, piece});
  if (it == pieces_.end()) return 0;
  const size_t k = std::min(n, it->second.run(offset));
  if (k > 0) std::memcpy(buf, it->second.data.get() + offset, k);
  return k;
}

bool Catcher::block(const InfoHash& ih, const lt::peer_request& r, lt::span<char const> data) {
  std::lock_guard lock(mu_);
  received_[ih]++;
  auto it = pieces_.find({ih, static_cast<int>(r.piece)});
  if (it == pieces_.end()) {
    uncaught_.emplace(ih, static_cast<int>(r.piece));
    return false;
  }
  if (r.length != static_cast<int>(data.size())) return false;
  return it->second.keep(r.start, data);
}

bool Catcher::cameUncaught(const InfoHash& ih, int piece) {
  std::lock_guard lock(mu_);
  return uncaught_.count({ih, piece}) > 0;
}

std::vector<int> Catcher::missing(const InfoHash& ih, int piece) {
  std::lock_guard lock(mu_);
  std::vector<int> out;
  auto it = pieces_.find({ih, piece});
  if (it == pieces_.end() || !it->second.data) return out;
  for (size_t b = 0; b < it->second.got.size(); ++b) {
    if (!it->second.got[b]) out.push_back(static_cast<int>(b));
  }
  return out;
}

bool Catcher::fill(const InfoHash& ih, int piece, int index, lt::span<char const> data) {
  std::lock_guard lock(mu_);
  auto it = pieces_.find({ih, piece});
  if (it == pieces_.end() || index < 0) return false;
  return it->second.keep(index * it->second.block, data);
}

bool Catcher::Catch::keep(int start, lt::span<char const> bytes) {
  if (!data || start < 0 || start >= size || start % block != 0 ||
      static_cast<int>(bytes.size()) != std::min(block, size - start)) {
    return false;
  }
  const auto b = static_cast<size_t>(start / block);
  if (got[b]) return false;
  std::memcpy(data.get() + start, bytes.data(), bytes.size());
  got[b] = true;
  --left;
  return true;
}

bool Catcher::complete(const InfoHash& ih, int piece) {
  std::lock_guard lock(mu_);
  auto it = pieces_.find({ih, piece});
  return it != pieces_.end() && it->second.left == 0;
}

boost::shared_array<char> Catcher::take(const InfoHash& ih, int piece) {
  std::lock_guard lock(mu_);
  auto it = pieces_.find({ih, piece});
  if (it == pieces_.end() || it->second.left != 0) return {};
  boost::shared_array<char> data = std::move(it->second.data);
  pieces_.erase(it);
  return data;
}

std::uint64_t Catcher::received(const InfoHash& ih) {
  std::lock_guard lock(mu_);
  auto it = received_.find(ih);
  return it == received_.end() ? 0 : it->second;
}

size_t Catcher::Catch::run(int64_t offset) const {
  if (!data || offset < 0 || offset >= size) return 0;
  size_t b = static_cast<size_t>(offset / block);
  while (b < got.size() && got[b]) ++b;
  const int64_t end = std::min<int64_t>(static_cast<int64_t>(b) * block, size);
  return end > offset ? static_cast<size_t>(end - offset) : 0;
}

bool pieceMatches(const lt::torrent_info& ti, int piece, const char* data, int size) {
  return lt::hasher(data, size).final() == ti.hash_for_piece(lt::piece_index_t(piece));
}

}  // namespace zp::p2p
