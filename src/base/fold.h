// Matching a JSON key to a record's key regardless of letter case, as the
// records' rules read JSON: Unicode simple case folding, under which the only
// letters outside ASCII that equal an ASCII letter are the long s (U+017F,
// "s") and the Kelvin sign (U+212A, "k").
#pragma once

#include <string_view>

namespace zp {

// want is lower-case ASCII.
inline bool keyFolds(std::string_view key, std::string_view want) {
  size_t i = 0;
  for (const char w : want) {
    if (i >= key.size()) return false;
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == w) {
      ++i;
    } else if (w == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (w == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

}  // namespace zp
