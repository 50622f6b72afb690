/*
 * Runs the decimal parser, the ASCII case helpers and the address splitter over literal inputs and
 * compares the results with answers written out by hand. In the tables nullopt means the input is
 * refused, which differs from an answer made of empty parts. The loops put the current input into
 * the trace, so a failure names its row. The splitter hands back text as it was written, except
 * for the scheme, which comes out in lower case.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/ascii.h"
#include "base/url.h"

namespace zp {
namespace {

// Leading zeros are accepted, and the limit is that of the requested type. 65536 fits int64_t, but
// for uint16_t it must give nullopt and not wrap round to 0.
TEST(ParseDigits, OnlyPlainDecimalThatFits) {
  struct Case {
    const char* text;
    std::optional<int64_t> asInt64;
    std::optional<uint16_t> asPort;
  } cases[] = {
      {"0", 0, 0},
      {"007", 7, 7},
      {"65535", 65535, 65535},
      {"65536", 65536, std::nullopt},
      {"9223372036854775807", INT64_MAX, std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt},
      // What from_chars or strtol would let through on their own.
      {"-1", std::nullopt, std::nullopt},
      {"-0", std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ascii::parseDigits<int64_t>(c.text), c.asInt64);
    EXPECT_EQ(ascii::parseDigits<uint16_t>(c.text), c.asPort);
  }
}

// C3 89 and C3 A9 are the UTF-8 forms of É and é. Bytes outside ASCII pass through unfolded, so
// the two stay different. A common prefix is not enough for equality either.
TEST(AsciiCase, LettersOnlyWhateverTheLocale) {
  EXPECT_EQ(ascii::lower("HeLLo-\xC3\x89.MKV"), "hello-\xC3\x89.mkv");
  EXPECT_TRUE(ascii::equalFold("Content-LENGTH", "content-length"));
  EXPECT_FALSE(ascii::equalFold("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(ascii::equalFold("ab", "abc"));
}

struct Expect {
  std::string scheme;
  bool hasAuthority;
  std::string userinfo, host;
  bool ipLiteral;
  std::string port, path;
  std::optional<std::string> query, fragment;
};

TEST(UrlSplit, TheGenericSyntax) {
  struct Case {
    const char* address;
    std::optional<Expect> want;
  } cases[] = {
      {"HTTPS://User:Pw@Host.Example:8443/a/b?x=1&y#frag",
       Expect{"https", true, "User:Pw", "Host.Example", false, "8443", "/a/b", "x=1&y", "frag"}},
      {"https://[2001:db8::1]:443/v.mp4", Expect{"https", true, "", "2001:db8::1", true, "443", "/v.mp4", {}, {}}},
      {"https://host.example?q", Expect{"https", true, "", "host.example", false, "", "", "q", {}}},
      {"https://host.example#f?x", Expect{"https", true, "", "host.example", false, "", "", {}, "f?x"}},
      {"http://h:/", Expect{"http", true, "", "h", false, "", "/", {}, {}}},
      {"https://", Expect{"https", true, "", "", false, "", "", {}, {}}},
      // The last "@" ends the user information.
      {"https://a@b@c.example/", Expect{"https", true, "a@b", "c.example", false, "", "/", {}, {}}},
      // The authority ends at the fragment, whatever follows.
      {"http://a.example#@b.example/", Expect{"http", true, "", "a.example", false, "", "", {}, "@b.example/"}},
      {"mailto:someone@example.com", Expect{"mailto", false, "", "", false, "", "someone@example.com", {}, {}}},
      {"//cdn.example/x", Expect{"", true, "", "cdn.example", false, "", "/x", {}, {}}},
      // A colon after the first slash is no scheme's.
      {"a/b:c", Expect{"", false, "", "", false, "", "a/b:c", {}, {}}},
      {"", Expect{"", false, "", "", false, "", "", {}, {}}},
      {"1http://x/", std::nullopt},
      {"ht_tp://x/", std::nullopt},
      {":x", std::nullopt},
      {"https://h:80x/", std::nullopt},
      {"https://h:-1/", std::nullopt},
      {"https://[::1/", std::nullopt},
      {"https://[::1]x/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const std::optional<url::Parts> got = url::split(c.address);
    // This has to stop the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    const Expect& w = *c.want;
    EXPECT_EQ(got->scheme, w.scheme);
    EXPECT_EQ(got->hasAuthority, w.hasAuthority);
    // The flag is derived from the text, so this table cannot express user information that is
    // present but empty.
    EXPECT_EQ(got->hasUserinfo, !w.userinfo.empty());
    EXPECT_EQ(got->userinfo, w.userinfo);
    EXPECT_EQ(got->host, w.host);
    EXPECT_EQ(got->ipLiteral, w.ipLiteral);
    EXPECT_EQ(got->port, w.port);
    EXPECT_EQ(got->path, w.path);
    EXPECT_EQ(got->hasQuery ? std::optional(got->query) : std::nullopt, w.query);
    EXPECT_EQ(got->hasFragment ? std::optional(got->fragment) : std::nullopt, w.fragment);
  }
}

}  // namespace
}  // namespace zp
