// Small text rules of HTTP header lines that the transfer and the resume
// decision share.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/ascii.h"

namespace zp::dl {

using ascii::equalFold;

// Leading blanks and trailing blanks or line ends.
inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Decimal digits only, at most 18 of them: a longer number is no size a
// server could mean.
inline bool parseInt(std::string_view s, int64_t& out) {
  if (s.size() > 18) return false;
  const std::optional<int64_t> v = ascii::parseDigits<int64_t>(s);
  if (v) out = *v;
  return v.has_value();
}

}  // namespace zp::dl
