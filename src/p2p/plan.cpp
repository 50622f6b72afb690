/*
 * Works out a piece's priority from base, the readers' counted requests, the held set and the
 * opening guess. Nothing is cached: priorities() and wantsMore() both go through priority(), so a
 * changed field shows at the next call.
 */
#include "p2p/plan.h"

#include <algorithm>

namespace zp::p2p {

std::uint8_t PiecePlan::priority(int piece) const {
  if (held.count(piece) || (opening >= 0 && piece == opening)) return prio::top;
  std::uint8_t p = piece >= 0 && static_cast<size_t>(piece) < base.size() && outOfTurn == 0
                       ? base[static_cast<size_t>(piece)]
                       : prio::none;
  auto it = wanted.find(piece);
  if (it != wanted.end()) {
    // Testing before decrementing lets the unsigned index reach level 0 and stop without wrapping.
    for (size_t level = it->second.size(); level-- > 0;) {
      if (it->second[level] > 0) {
        // A request only raises: base 4 and a reader at 5 give 5.
        p = std::max(p, static_cast<std::uint8_t>(level));
        break;
      }
    }
  }
  return p;
}

std::vector<std::uint8_t> PiecePlan::priorities() const {
  std::vector<std::uint8_t> v(base.size());
  for (size_t p = 0; p < v.size(); ++p) v[p] = priority(static_cast<int>(p));
  return v;
}

bool PiecePlan::wantsMore(const std::vector<bool>& have) const {
  for (size_t p = 0; p < base.size(); ++p) {
    // A piece past the end of have counts as missing.
    const bool had = p < have.size() && have[p];
    if (!had && priority(static_cast<int>(p)) != prio::none) return true;
  }
  return false;
}

void PiecePlan::want(int piece, int level) { wanted[piece][static_cast<size_t>(level)]++; }

// A call with no matching want() is ignored, so counts never go below zero.
void PiecePlan::unwant(int piece, int level) {
  auto it = wanted.find(piece);
  if (it == wanted.end() || it->second[static_cast<size_t>(level)] == 0) return;
  if (--it->second[static_cast<size_t>(level)] == 0 &&
      std::all_of(it->second.begin(), it->second.end(), [](int n) { return n == 0; })) {
    wanted.erase(it);
  }
}

// Readers' requests, held pieces and outOfTurn carry over; only base and opening are reset.
void PiecePlan::choose(int numPieces, int64_t fileOffset, int64_t fileSize, int64_t pieceLength) {
  base.assign(static_cast<size_t>(std::max(numPieces, 0)), prio::none);
  opening = -1;
  if (fileSize <= 0 || pieceLength <= 0) return;
  const int64_t first = fileOffset / pieceLength;
  // The last byte decides: offset 250, size 50 and pieces of 100 give 299 / 100 = 2, while 300
  // would add piece 3.
  const int64_t last = std::min<int64_t>((fileOffset + fileSize - 1) / pieceLength, numPieces - 1);
  for (int64_t p = first; p <= last; ++p) base[static_cast<size_t>(p)] = prio::normal;
  opening = static_cast<int>(first);
}

int openingGuess(const std::vector<std::pair<int64_t, int64_t>>& files, int64_t pieceLength) {
  if (files.empty() || pieceLength <= 0) return -1;
  size_t largest = 0;
  for (size_t f = 1; f < files.size(); ++f) {
    if (files[f].second > files[largest].second) largest = f;
  }
  if (files[largest].second <= 0) return -1;
  return static_cast<int>(files[largest].first / pieceLength);
}

}  // namespace zp::p2p
