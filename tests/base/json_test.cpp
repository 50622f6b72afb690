// JSON as Go's encoding/json writes it for the page: compact, HTML-safe.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json.h"

namespace zp::json {
namespace {

TEST(JsonQuote, Escapes) {
  // The "invalid byte" input is split into two literals because a hex escape takes every hex digit
  // that follows: "\xffb" would be read as one number.
  struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", R"("")"},
      {"plain", "abc", R"("abc")"},
      {"html", "<script>a && b</script>", R"("\u003cscript\u003ea \u0026\u0026 b\u003c/script\u003e")"},
      {"slash stays", "a/b", R"("a/b")"},
      {"quote and backslash", "\"\\", R"("\"\\")"},
      {"apostrophe stays", "it's", R"("it's")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"DEL stays", "\x7f", "\"\x7f\""},
      {"separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"non-ASCII stays", "é 日本 😀 \u0085", "\"é 日本 😀 \u0085\""},
      {"real replacement character stays", "\ufffd", "\"\ufffd\""},
      {"invalid byte",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"truncated sequence", "a\xe2\x82", R"("a\ufffd\ufffd")"},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.name;
}

// Json orders keys by their bytes, so "<k>" comes first although it is given third: < is 0x3c and
// a is 0x61. OrderedJson keeps the order given. Keys are escaped just as values are.
TEST(JsonWrite, Values) {
  // A braced list becomes an object only when each element is a pair that starts with a string.
  // The outer lists qualify; {true, nullptr, "x"} does not and becomes an array.
  Json sorted = {{"b", 1}, {"a", {true, nullptr, "x"}}, {"<k>", Json::object()}, {"c", Json::array()}};
  OrderedJson ordered = {{"b", 1}, {"a", -2}, {"c", "</script>"}};
  struct {
    const char* name;
    Result<std::string> got;
    std::string want;
  } cases[] = {
      {"keys sorted", write(sorted), R"({"\u003ck\u003e":{},"a":[true,null,"x"],"b":1,"c":[]})"},
      {"insertion order", write(ordered), R"({"b":1,"a":-2,"c":"\u003c/script\u003e"})"},
      {"null", write(Json()), "null"},
      {"bool", write(Json(false)), "false"},
      {"int64 min", write(Json(std::numeric_limits<int64_t>::min())), "-9223372036854775808"},
      {"uint64 max", write(Json(std::numeric_limits<uint64_t>::max())), "18446744073709551615"},
      {"text", write(Json("a\u2028<b>")), R"("a\u2028\u003cb\u003e")"},
      {"nested", write(Json::parse(R"([{"z":[{"y":"&"}]},"x"])")), R"([{"z":[{"y":"\u0026"}]},"x"])"},
  };
  for (auto& c : cases) {
    // Stops at a refused value and shows its message, so value() is compared only for a result
    // that holds one.
    ASSERT_TRUE(c.got.ok()) << c.name << ": " << c.got.error().message();
    EXPECT_EQ(c.got.value(), c.want) << c.name;
  }
}

// Values JSON cannot hold are an error, also deep inside.
TEST(JsonWrite, NonFiniteNumbersFail) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The last value hides the NaN in an object inside an array, so a check of the top value alone
  // would miss it.
  const Json cases[] = {Json(nan), Json(inf), Json(-inf), Json::array({1, Json({{"k", nan}})})};
  for (const Json& v : cases) {
    auto r = write(v);
    // dump writes null for a non-finite number, so a failure here shows where the value sat but
    // not which one it was.
    EXPECT_FALSE(r.ok()) << v.dump();
    EXPECT_NE(r.error().message().find("unsupported value"), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(write(Json(nan)).error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(write(OrderedJson({{"k", -inf}})).error().message(), "json: unsupported value: -Inf");
}

}  // namespace
}  // namespace zp::json

namespace zp::json {
namespace {

// Reading takes what the page's JSON.stringify writes: a lone surrogate
// escape, or a raw invalid byte inside a string, reads as U+FFFD.
TEST(JsonRead, UnpairedSurrogatesAndInvalidBytes) {
  struct {
    const char* name;
    std::string text;
    std::string want;  // the one string inside the array
  } cases[] = {
      {"pair", R"(["\ud83d\ude00"])", "😀"},
      {"pair in upper case", R"(["\uD83D\uDE00"])", "😀"},
      {"lone high", R"(["ab\ud83d"])", "ab\ufffd"},
      {"lone high before other escape", R"(["\ud83d\u0041"])", "\ufffdA"},
      {"lone high before a pair", R"(["\ud83d\ud83d\ude00"])", "\ufffd😀"},
      {"lone low", R"(["\ude00x"])", "\ufffdx"},
      {"low then high", R"(["\ude00\ud83d"])", "\ufffd\ufffd"},
      {"after an escaped quote", R"(["\"\ud800"])", "\"\ufffd"},
      {"escaped backslash is not an escape", R"(["\\ud83d"])", "\\ud83d"},
      {"raw invalid byte",
       "[\"a\xff"
       "b\"]",
       "a\ufffdb"},
      {"raw truncated sequence", "[\"\xe2\x82\"]", "\ufffd\ufffd"},
      {"raw valid text", "[\"é😀\"]", "é😀"},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.value().at(0).get<std::string>(), c.want) << c.name;
  }
  // Object keys are repaired in the same way as string values.
  auto key = read<OrderedJson>(R"({"k\udc00":1})");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key.value().begin().key(), "k\ufffd");
}

TEST(JsonRead, ErrorsCarryTheReadersMessage) {
  using namespace std::string_literals;
  // Replacement applies inside strings only: a surrogate escape or an ff byte between values is
  // still an error. 1e400 is beyond the range of a double and is refused rather than read as
  // infinity. The s suffix keeps the NUL bytes, which a plain literal converted to a string would
  // end at.
  for (const std::string& text :
       {""s, "{"s, "[1,]"s, R"(["\uZZZZ"])"s, R"([1,\ud800])"s, "[\xff]"s, "{} x"s, "[1e400]"s,
        // The reader alone would stop at the NUL and take "{}".
        "{}\0x"s, "{}\0"s, "[\"a\0b\"]"s}) {
    auto r = read(text);
    EXPECT_FALSE(r.ok()) << text;
    EXPECT_FALSE(r.error().message().empty()) << text;
  }
}

// Nesting beyond kMaxDepth is refused before any value is built; brackets
// inside strings do not count.
TEST(JsonRead, NestingDepth) {
  // nested(3) is [[[]]], which is exactly three levels deep.
  const auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  struct {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(kMaxDepth), true},
      {nested(kMaxDepth + 1), false},
      {"[" + std::string(kMaxDepth, '{') + "]", false},  // unclosed as well: refused either way
      {"[\"" + std::string(5000, '[') + "\"]", true},
      {"[\"\\\"" + std::string(5000, '{') + "\"]", true},  // after an escaped quote, still in the string
      {R"({"a":[{"b":[{}]}]})", true},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text.substr(0, 40);
  }
  // The exact message shows that the depth check refused the text, not the parser.
  auto deep = read<OrderedJson>(nested(100000));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "json: exceeded max depth");
  // The outer bracket is level 1, the object level 2, and [[]] reaches 3. Counting the brackets in
  // "]]]" would lower the level first, and 3 would not be reached.
  EXPECT_EQ(nestingDepth(R"([{"x":"]]]"},[[]]])"), 3u);
}

}  // namespace
}  // namespace zp::json
