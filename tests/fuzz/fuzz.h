// Shared pieces of the fuzz harnesses: a failing property aborts, so
// libFuzzer (or the replay runner) keeps the input that broke it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define ZP_FUZZ_CHECK(cond, ...)                                                       \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      zp::fuzz::explain(__VA_ARGS__);                                                  \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

namespace zp::fuzz {

inline void explain() {}
template <class... A>
void explain(const A&... parts) {
  std::string text;
  ((text += std::string_view(parts), text += ' '), ...);
  std::fprintf(stderr, "  %s\n", text.c_str());
}

// Folded as Unicode folds to ASCII: letter case, and the long s (U+017F)
// and the Kelvin sign (U+212A) as "s" and "k".
inline std::string foldToAscii(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      ++i;
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] + 32) : s[i];
    }
  }
  return out;
}

// Consumes the input from the front: small numbers and pieces, then the rest.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(reinterpret_cast<const char*>(data)), n_(size) {}

  bool empty() const { return n_ == 0; }
  uint8_t byte() {
    if (n_ == 0) return 0;
    --n_;
    return static_cast<uint8_t>(*p_++);
  }
  uint64_t u64(size_t bytes = 8) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = (v << 8) | byte();
    return v;
  }
  // Up to max bytes, the count chosen by the input.
  std::string_view piece(size_t max) {
    const size_t len = std::min<size_t>(byte() % (max + 1), n_);
    std::string_view s(p_, len);
    p_ += len;
    n_ -= len;
    return s;
  }
  std::string_view rest() {
    std::string_view s(p_, n_);
    p_ += n_;
    n_ = 0;
    return s;
  }

 private:
  const char* p_;
  size_t n_;
};

inline std::string hex(std::string_view s) {
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += k[c >> 4];
    out += k[c & 15];
  }
  return out;
}

// Code points of valid UTF-8 taken whole, every other byte replaced by
// U+FFFD on its own: the rule the writers promise, stated from the UTF-8
// definition (no overlong forms, no surrogates, nothing above U+10FFFF).
inline std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char lim_lo = k == 1 ? lo : 0x80, lim_hi = k == 1 ? hi : 0xBF;
      ok = b(i + k) >= lim_lo && b(i + k) <= lim_hi;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

inline bool validUtf8(std::string_view s) { return replaceInvalidUtf8(s) == s; }

}  // namespace zp::fuzz
