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
    for (size_t level = it->second.size(); level-- > 0;) {
      if (it->second[level] > 0) {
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
    const bool had = p < have.size() && have[p];
    if (!had && priority(static_cast<int>(p)) != prio::none) return true;
  }
  return false;
}

void PiecePlan::want(int piece, int level) { wanted[piece][static_cast<size_t>(level)]++; }

void PiecePlan::unwant(int piece, int level) {
  auto it = wanted.find(piece);
  if (it == wanted.end() || it->second[static_cast<size_t>(level)] == 0) return;
  if (--it->second[static_cast<size_t>(level)] == 0 &&
      std::all_of(it->second.begin(), it->second.end(), [](int n) { return n == 0; })) {
    wanted.erase(it);
  }
}

}  // namespace zp::p2p
