// UTF-8 is the program's text; UTF-16 appears only at Windows calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zp::utf {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t cp;   // kReplacement for an invalid byte
  size_t width;  // bytes consumed: 1 for an invalid byte
};

// Decodes the code point at s[pos]. An invalid or truncated sequence, an
// overlong form or an encoded surrogate decodes as kReplacement with width 1,
// so each bad byte becomes one replacement character.
Rune decode(std::string_view s, size_t pos);

void appendUtf8(std::string& out, char32_t cp);

// Invalid bytes become U+FFFD.
std::u16string toUtf16(std::string_view s);
// Unpaired surrogates become U+FFFD.
std::string fromUtf16(std::u16string_view s);

// Number of code points, counting each invalid byte as one.
size_t codePoints(std::string_view s);

}  // namespace zp::utf
