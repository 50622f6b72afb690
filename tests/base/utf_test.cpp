/*
 * Pins how text moves between UTF-8 and UTF-16, how one code point is read from UTF-8, and what
 * malformed input turns into. Malformed input is no failure: U+FFFD takes its place and the valid
 * text around it survives. The two conversions are therefore checked as inverses on valid text
 * alone, since a replacement loses the original bytes. The decoder and the counter follow the same
 * rule of one replacement per bad byte.
 */
#include <gtest/gtest.h>

#include "base/utf.h"

namespace zp::utf {
namespace {

// Valid text converts both ways unchanged.
TEST(Utf16, RoundTrip) {
  // Beyond U+FFFF a code point takes two units. For U+1F600, subtracting 0x10000 leaves 0xF600;
  // its upper bits, 0x3D, give D83D and its low ten bits, 0x200, give DE00. The rows with a NUL
  // pass their length of 10, as the text would otherwise end at the NUL.
  struct {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"plain ASCII", u"plain ASCII"},
      {std::string("nul\0inside", 10), std::u16string(u"nul\0inside", 10)},
      {"\x7f", u"\x7f"},
      {"é", u"\u00e9"},
      {"\u07ff", u"\u07ff"},  // last two-byte form
      {"\u0800", u"\u0800"},  // first three-byte form
      {"€ 日本語", u"\u20ac \u65e5\u672c\u8a9e"},
      {"\ud7ff\ue000", u"\xd7ff\xe000"},  // either side of the surrogate block
      {"\uffff", u"\xffff"},
      {"😀", u"\xd83d\xde00"},
      {"\U00010000", u"\xd800\xdc00"},
      {"\U0010ffff", u"\xdbff\xdfff"},
      {"a😀b\U0001f1e9\U0001f1ea",
       u"a\xd83d\xde00"
       u"b\xd83c\xdde9\xd83c\xddea"},
      {"\ufffd", u"\xfffd"},  // a real replacement character stays one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(fromUtf16(c.utf16), c.utf8) << c.utf8;
  }
}

// Each byte that does not start a valid sequence becomes one U+FFFD; the
// decoder then resumes at the next byte.
TEST(Utf16, InvalidUtf8) {
  // Some literals are split in two because a hex escape takes in every hex digit after it: "\xff"
  // followed directly by b would be read as one longer escape.
  struct {
    const char* name;
    std::string utf8;
    std::u16string want;
  } cases[] = {
      {"lone continuation", "\x80", u"\xfffd"},
      {"invalid lead",
       "a\xff"
       "b",
       u"a\xfffd"
       u"b"},
      {"C0 and C1 leads", "\xc0\xc1", u"\xfffd\xfffd"},
      {"truncated at end", "a\xc3", u"a\xfffd"},
      {"truncated three-byte", "\xe2\x82", u"\xfffd\xfffd"},
      {"interrupted by ASCII",
       "\xe2\x82"
       "A",
       u"\xfffd\xfffd"
       u"A"},
      {"overlong slash", "\xc0\xaf", u"\xfffd\xfffd"},
      {"overlong three-byte NUL", "\xe0\x80\x80", u"\xfffd\xfffd\xfffd"},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", u"\xfffd\xfffd\xfffd\xfffd"},
      {"encoded high surrogate", "\xed\xa0\x80", u"\xfffd\xfffd\xfffd"},
      {"encoded low surrogate", "\xed\xbf\xbf", u"\xfffd\xfffd\xfffd"},
      {"encoded surrogate pair", "\xed\xa0\xbd\xed\xb8\x80", u"\xfffd\xfffd\xfffd\xfffd\xfffd\xfffd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", u"\xfffd\xfffd\xfffd\xfffd"},
      {"five-byte form", "\xf8\x88\x80\x80\x80", u"\xfffd\xfffd\xfffd\xfffd\xfffd"},
      {"valid after invalid", "\xff\xe2\x82\xac", u"\xfffd\x20ac"},
  };
  for (const auto& c : cases) EXPECT_EQ(toUtf16(c.utf8), c.want) << c.name;
}

// A high surrogate pairs with the unit right after it or not at all. In D83D D83D DE00 the first
// is replaced and the second still forms the emoji.
TEST(Utf16, UnpairedSurrogates) {
  struct {
    const char* name;
    std::u16string utf16;
    std::string want;
  } cases[] = {
      {"lone high", u"\xd800", "\ufffd"},
      {"lone low", u"\xdc00", "\ufffd"},
      {"high then ASCII",
       u"\xd83d"
       u"A",
       "\ufffd"
       "A"},
      {"high at end", u"A\xd83d", "A\ufffd"},
      {"low then high", u"\xdc00\xd800", "\ufffd\ufffd"},
      {"two highs then low", u"\xd83d\xd83d\xde00", "\ufffd😀"},
      {"pair then lone low", u"\xd83d\xde00\xde00", "😀\ufffd"},
  };
  for (const auto& c : cases) EXPECT_EQ(fromUtf16(c.utf16), c.want) << c.name;
}

TEST(Utf8, DecodeAndCount) {
  // The width is the number of bytes to step over. A bad byte gives kReplacement with width 1,
  // while a real U+FFFD in the text has width 3, which is how the two can be told apart.
  struct {
    std::string text;
    size_t pos;
    char32_t cp;
    size_t width;
  } cases[] = {
      {"A", 0, U'A', 1},
      {"é", 0, U'é', 2},
      {"€", 0, U'€', 3},
      {"😀", 0, U'😀', 4},
      {"x\xff", 1, kReplacement, 1},
      {"\xf0\x9f\x98", 0, kReplacement, 1},
      {"\ufffd", 0, kReplacement, 3},
  };
  for (const auto& c : cases) {
    const Rune r = decode(c.text, c.pos);
    EXPECT_EQ(r.cp, c.cp) << c.text;
    EXPECT_EQ(r.width, c.width) << c.text;
  }
  EXPECT_EQ(codePoints(""), 0u);
  // Six: a, the bad FF, é, the emoji, and then E2 and 82 counted singly because their sequence is
  // cut short.
  EXPECT_EQ(codePoints("a\xffé😀\xe2\x82"), 6u);
}

}  // namespace
}  // namespace zp::utf
