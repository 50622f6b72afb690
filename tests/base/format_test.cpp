// The log verbs against what Go's fmt and strconv.Quote print for the same
// format and arguments.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "base/format.h"
#include "base/paths.h"

namespace zp {
namespace {

// got is filled while the table is being built, so each row has already called format before check
// compares the first one. A call that crashes therefore takes the whole table with it, and no row
// name is printed.
struct Case {
  const char* name;
  std::string got;
  std::string want;
};

// Uses EXPECT, so one wrong row does not hide those after it. A failure is reported at the line in
// here whichever test called, which leaves the row's name as the way to find it: keep names
// distinct within a table.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Hex of a negative number is a minus sign and the magnitude, not the two's complement that C's
// printf shows: -42 is -2a, and %08x pads it to -000002a. The sign counts toward the width, and
// zeros go after it. A width is a minimum, so the nine digits of 0x123456789 are not cut to eight.
TEST(Format, Integers) {
  // The int64 minimum has a magnitude one above the int64 maximum, so code that negates it in the
  // signed type overflows. The HRESULT rows pass uint32_t on purpose: 0x80070005 has its top bit
  // set, and as an int32_t it would print with a minus sign.
  check({
      {"d positive", format("%d", 42), "42"},
      {"d negative", format("%d", -7), "-7"},
      {"d zero", format("%d", 0), "0"},
      {"d int64 min", format("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"d uint64 max", format("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"d width", format("%5d|", 42), "   42|"},
      {"d zero width negative", format("%05d", -42), "-0042"},
      {"d left", format("%-5d|", 42), "42   |"},
      {"08x", format("%08x", 0x1fu), "0000001f"},
      {"08X", format("%08X", 0xbeefu), "0000BEEF"},
      {"08X hresult", format("%08X", uint32_t{0x80070005}), "80070005"},
      {"08x hresult", format("%08x", uint32_t{0x8007000e}), "8007000e"},
      {"08x wider than 8", format("%08x", uint64_t{0x123456789}), "123456789"},
      {"08x negative", format("%08x", -42), "-000002a"},
      {"X no width", format("0x%X", uint32_t{0x8007000E}), "0x8007000E"},
      {"08x zero", format("%08x", 0), "00000000"},
      {"port and token", format("http://127.0.0.1:%d/%s", 49152, "00ff"), "http://127.0.0.1:49152/00ff"},
  });
}

// %x on text goes byte by byte with two digits each, so "hi" gives 6869 and the byte 01 keeps its
// leading zero. An absent Error depends on the verb: %v prints <nil>, while %s treats it as a bad
// argument and prints %!s(<nil>). Log lines that may carry no error therefore use %v.
TEST(Format, TextAndValues) {
  check({
      {"s", format("%s", "héllo"), "héllo"},
      {"s empty", format("[%s]", ""), "[]"},
      {"s std::string", format("%s", std::string("a\nb")), "a\nb"},
      {"s width", format("%5s|", "ab"), "   ab|"},
      {"s left", format("%-5s|", "ab"), "ab   |"},
      {"s path", format("%s", toPath("dir/ü")), "dir/ü"},
      {"x of text", format("%x", "hi"), "6869"},
      {"X of text", format("%X", "\xff\x01"), "FF01"},
      {"v error", format("%v", Error("boom")), "boom"},
      {"v absent error", format("%v", Error()), "<nil>"},
      {"s error", format("%s", Error("boom")), "boom"},
      {"s absent error", format("%s", Error()), "%!s(<nil>)"},
      {"v int", format("%v", -5), "-5"},
      {"v uint", format("%v", 5u), "5"},
      {"v bool", format("%v %v", true, false), "true false"},
      {"v text", format("%v", "text"), "text"},
      {"startup line",
       format("Zephlora for Windows %s, WebView2 runtime %q (err %v), data %s", "1.3.0", "120.0.2210.91", Error(),
              "C:\\Users\\a\\AppData\\Local\\Zephlora"),
       "Zephlora for Windows 1.3.0, WebView2 runtime \"120.0.2210.91\" (err <nil>), data "
       "C:\\Users\\a\\AppData\\Local\\Zephlora"},
      {"startup line, failed query", format("runtime %q (err %v)", "", Error("not found")),
       "runtime \"\" (err not found)"},
  });
}

// A mismatch between format and arguments compiles and does not fail at run time either; it leaves
// a marker in the text. A wrong type shows the verb, Go's name for the type and the value; too few
// arguments give MISSING, too many give EXTRA, and a percent sign at the end gives NOVERB.
TEST(Format, BadVerbsAndArguments) {
  check({
      {"percent", format("100%%"), "100%"},
      {"percent with args", format("%d%%", 5), "5%"},
      {"missing", format("%d %d", 1), "1 %!d(MISSING)"},
      {"missing s", format("a %s"), "a %!s(MISSING)"},
      {"d of text", format("%d", "x"), "%!d(string=x)"},
      {"q of number", format("%q", true), "%!q(bool=true)"},
      {"unknown verb", format("%z", "s"), "%!z(string=s)"},
      {"no verb", format("abc%"), "abc%!(NOVERB)"},
      {"extra", format("a", "x"), "a%!(EXTRA string=x)"},
  });
}

// strconv.Quote: printable runes as they are, the C escapes, \x for other
// ASCII controls and for each byte of invalid UTF-8, \u or \U for the other
// non-printable runes.
TEST(Format, Quote) {
  check({
      {"empty", format("%q", ""), R"("")"},
      {"plain", format("%q", "abc"), R"("abc")"},
      {"quotes and backslashes", format("%q", "a\"b\\c'd"), R"("a\"b\\c'd")"},
      {"c escapes", format("%q", "\a\b\f\n\r\t\v"), R"("\a\b\f\n\r\t\v")"},
      {"other controls", format("%q", std::string("\x00\x01\x1b\x1f\x7f", 5)), R"("\x00\x01\x1b\x1f\x7f")"},
      {"c1 control", format("%q", "\u0085"), R"("\u0085")"},
      {"invalid byte", format("%q", "\xff"), R"("\xff")"},
      {"truncated sequence", format("%q", "a\xc3(b"), R"("a\xc3(b")"},
      {"truncated at end", format("%q", "a\xe2\x82"), R"("a\xe2\x82")"},
      {"overlong", format("%q", "\xc0\xaf"), R"("\xc0\xaf")"},
      {"encoded surrogate", format("%q", "\xed\xa0\x80"), R"("\xed\xa0\x80")"},
      {"above U+10FFFF", format("%q", "\xf4\x90\x80\x80"), R"("\xf4\x90\x80\x80")"},
      {"line separator", format("%q", "a\u2028b\u2029"), R"("a\u2028b\u2029")"},
      {"no-break space", format("%q", "\u00a0"), R"("\u00a0")"},
      {"soft hyphen", format("%q", "\u00ad"), R"("\u00ad")"},
      {"zero width space", format("%q", "\u200b"), R"("\u200b")"},
      {"byte order mark", format("%q", "\ufeff"), R"("\ufeff")"},
      {"ideographic space", format("%q", "\u3000"), R"("\u3000")"},
      {"private use", format("%q", "\ue000"), R"("\ue000")"},
      {"noncharacter", format("%q", "\xef\xbf\xbe"), R"("\ufffe")"},
      {"astral format char", format("%q", "\U000e0001"), R"("\U000e0001")"},
      {"astral private use", format("%q", "\U0010fffd"), R"("\U0010fffd")"},
      {"joined emoji", format("%q", "👨\u200d👩"), "\"👨\\u200d👩\""},
      {"printable non-ASCII", format("%q", "héllo 日本語 Ωμέγα Привет"), "\"héllo 日本語 Ωμέγα Привет\""},
      {"emoji", format("%q", "😀"), "\"😀\""},
      {"combining mark", format("%q", "e\u0301"), "\"e\u0301\""},
      {"replacement character itself", format("%q", "\ufffd"), "\"\ufffd\""},
      {"ascii space", format("%q", " a b "), R"(" a b ")"},
      {"direct", quote("x\ty"), R"("x\ty")"},
  });
}

}  // namespace
}  // namespace zp
