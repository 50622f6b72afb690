// The parsers behind the server: targets, queries, byte ranges, dates,
// content types and origins.
#include <gtest/gtest.h>

#include <chrono>

#include "net/detail.h"
#include "net/http.h"

namespace zp::net {
namespace {

using namespace std::chrono;
using namespace std::string_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The path comes back decoded, but the query stays raw because parseQuery must split it at '&' and
// '=' before decoding. Decoded too early, an escaped '&' inside a value would become a separator.
TEST(Target, DecodesPathKeepsQueryRaw) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, rawQuery;
  };
  // The split is at the first '?', so "/x?a?b" leaves "a?b" as the query. An escaped slash decodes
  // to a plain one: "/a%20b/c%2Fd" gives "/a b/c/d", and the two kinds can no longer be told
  // apart. An absolute target loses its scheme and host and gets "/" when no path follows, but an
  // empty host is refused.
  const Case cases[] = {
      {"/", true, "/", ""},
      {"/tok/stream?ih=AB&tr=udp%3A%2F%2Fx", true, "/tok/stream", "ih=AB&tr=udp%3A%2F%2Fx"},
      {"/a%20b/c%2Fd", true, "/a b/c/d", ""},
      {"/a+b", true, "/a+b", ""},  // '+' is a space only in queries
      {"/caf%C3%A9?", true, "/caf\xC3\xA9", ""},
      {"/x?a?b", true, "/x", "a?b"},
      {"http://127.0.0.1:5/p%41th?q=1", true, "/pAth", "q=1"},
      {"HTTP://host", true, "/", ""},
      {"http://host?x", true, "/", "x"},
      {"*", true, "*", ""},
      {"/bad%zz", false, "", ""},
      {"/bad%4", false, "", ""},
      {"/bad%", false, "", ""},
      {"relative/path", false, "", ""},
      {"ftp://host/x", false, "", ""},
      {"http:///nohost", false, "", ""},
      {"http://", false, "", ""},
      {"https://?q", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = detail::parseTarget(c.target);
    // This must be an ASSERT: a wrong answer ends the test here, before the lines below
    // dereference an empty result.
    ASSERT_EQ(t.has_value(), c.ok);
    // For refused targets the path and rawQuery columns are only fillers and are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->rawQuery, c.rawQuery);
  }
}

// Host headers (and absolute targets' authorities) that name the server
// itself, as browsers and command-line clients write them.
TEST(OwnHost, OnlyTheServersOwnAddressAndPort) {
  struct Case {
    std::string host;
    bool ours;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true},
      {"localhost:8080", true},
      {"LOCALHOST:8080", true},
      {"127.0.0.1:80", false},
      {"127.0.0.1", false},
      {"localhost", false},
      {"127.0.0.1:08080", false},
      {"127.0.0.1:8080 ", false},
      {" 127.0.0.1:8080", false},
      {"127.0.0.1:8080:8080", false},
      {"127.1:8080", false},
      {"127.0.0.2:8080", false},
      {"0.0.0.0:8080", false},
      {"[::1]:8080", false},
      {"localhost.:8080", false},
      {"evil.test:8080", false},
      {"127.0.0.1.evil.test:8080", false},
      {"user@127.0.0.1:8080", false},
      {":8080", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(detail::isOwnHost(c.host, 8080), c.ours);
  }
  // Only an absolute target carries an authority, and it keeps the port. A target that starts with
  // '/' yields an empty one.
  EXPECT_EQ(detail::parseTarget("http://evil.test:8080/x?q")->authority, "evil.test:8080");
  EXPECT_EQ(detail::parseTarget("/x?q")->authority, "");
}

// The result is a list of pairs and not a map, because a name such as "tr" may repeat and the
// order of its values is kept.
TEST(Query, ParsesLikeTheBrowserEncodesIt) {
  struct Case {
    std::string raw;
    Pairs want;
  };
  // Splitting comes first, then decoding: "q=a+b%20c&k%26=v%3D" is cut at its one bare '&', and
  // only then does "k%26" become "k&" and "v%3D" become "v=". Empty pieces between separators
  // vanish, yet "=v" stays as a pair with an empty name. Unlike a bad escape in a path, which
  // refuses the whole target, one here costs only its own pair.
  const Case cases[] = {
      {"", {}},
      {"ih=abc", {{"ih", "abc"}}},
      {"tr=a&ih=x&tr=b", {{"tr", "a"}, {"ih", "x"}, {"tr", "b"}}},
      {"q=a+b%20c&k%26=v%3D", {{"q", "a b c"}, {"k&", "v="}}},
      {"flag&empty=&=v", {{"flag", ""}, {"empty", ""}, {"", "v"}}},
      {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"a=%zz&b=2", {{"b", "2"}}},    // a bad escape drops its pair
      {"a=1;b=2&c=3", {{"c", "3"}}},  // ';' is no separator
      {"x=a=b", {{"x", "a=b"}}},      // split on the first '=' only
      {"tr=udp%3A%2F%2Ftracker%3A80", {{"tr", "udp://tracker:80"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(detail::parseQuery(c.raw), c.want);
  }
}

TEST(Query, RequestLookups) {
  Request r;
  // The request is filled in by hand, with no server involved, so only the lookups are under test.
  r.query = detail::parseQuery("tr=a&ih=x&tr=b&ih=y");
  // The two names differ only in case. Lookup ignores case and returns the first match, hence "a"
  // below.
  r.headers = {{"content-TYPE", "a"}, {"Content-Type", "b"}};
  EXPECT_EQ(r.queryValue("ih"), "x");
  // A missing query name gives nullopt, which stays distinct from a present but empty value. A
  // missing header gives "", so header() alone cannot tell those two apart.
  EXPECT_EQ(r.queryValue("idx"), std::nullopt);
  // The extra parentheses keep the comma in the braces from being read as a macro argument
  // separator.
  EXPECT_EQ(r.queryValues("tr"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(r.queryValues("none").empty());
  EXPECT_EQ(r.header("Content-Type"), "a");
  EXPECT_EQ(r.header("Origin"), "");
}

// The size of the content decides the outcome along with the header, so each case carries both.
TEST(Range, ParsesAndClipsToTheContent) {
  using detail::RangeStatus;
  struct Case {
    std::string header;
    int64_t size;
    // The status separates four outcomes: whole when there is no header or its unit is not bytes,
    // ranges when at least one piece overlaps the content, unsatisfiable when the syntax is good
    // but nothing overlaps, and invalid when any piece is malformed.
    RangeStatus status;
    std::vector<std::pair<int64_t, int64_t>> ranges;  // start, length
  };
  // Ends are inclusive, so "0-9" has length 10, and an end past the content is clipped: "50-1000"
  // of 100 becomes 50 to 99, length 50. A suffix counts from the end: "-30" starts at 100 - 30 =
  // 70. Numbers too large for 64 bits still count as very large: as an end they clip, as a start
  // they are unsatisfiable. Overlapping ranges are not merged. A late bad piece, as in
  // "0-1,5-9,7-3", invalidates the good ones before it.
  const Case cases[] = {
      {"", 100, RangeStatus::whole, {}},
      {"bytes=0-9", 100, RangeStatus::ranges, {{0, 10}}},
      {"bytes=90-", 100, RangeStatus::ranges, {{90, 10}}},
      {"bytes=-30", 100, RangeStatus::ranges, {{70, 30}}},
      {"bytes=-300", 100, RangeStatus::ranges, {{0, 100}}},
      {"bytes=50-1000", 100, RangeStatus::ranges, {{50, 50}}},
      {"bytes=0-99999999999999999999999", 100, RangeStatus::ranges, {{0, 100}}},
      {"bytes=99-99", 100, RangeStatus::ranges, {{99, 1}}},
      {"bytes=0-1,5-6", 100, RangeStatus::ranges, {{0, 2}, {5, 2}}},
      {"bytes= 0-1 ,\t5-6 ,", 100, RangeStatus::ranges, {{0, 2}, {5, 2}}},
      {"bytes=5-6,0-1", 100, RangeStatus::ranges, {{5, 2}, {0, 2}}},  // order kept
      {"bytes=0-50,25-75", 100, RangeStatus::ranges, {{0, 51}, {25, 51}}},
      {"BYTES=0-0", 100, RangeStatus::ranges, {{0, 1}}},
      {"bytes=0-9,100-200", 100, RangeStatus::ranges, {{0, 10}}},  // the unsatisfiable one drops out
      {"bytes=100-", 100, RangeStatus::unsatisfiable, {}},
      {"bytes=100-200,300-", 100, RangeStatus::unsatisfiable, {}},
      {"bytes=-0", 100, RangeStatus::unsatisfiable, {}},
      {"bytes=99999999999999999999999-", 100, RangeStatus::unsatisfiable, {}},
      {"bytes=0-5", 0, RangeStatus::unsatisfiable, {}},
      {"bytes=-5", 0, RangeStatus::unsatisfiable, {}},
      {"items=0-5", 100, RangeStatus::whole, {}},
      {"bytes=", 100, RangeStatus::invalid, {}},
      {"bytes= , ", 100, RangeStatus::invalid, {}},
      {"bytes=5-2", 100, RangeStatus::invalid, {}},
      {"bytes=abc", 100, RangeStatus::invalid, {}},
      {"bytes=1-2-3", 100, RangeStatus::invalid, {}},
      {"bytes=-", 100, RangeStatus::invalid, {}},
      {"bytes=--5", 100, RangeStatus::invalid, {}},
      {"bytes=+1-2", 100, RangeStatus::invalid, {}},
      {"bytes=0-1,x", 100, RangeStatus::invalid, {}},
      {"bytes=0-1,5-9,7-3", 100, RangeStatus::invalid, {}},
      {"bytes=0-1, 2", 100, RangeStatus::invalid, {}},
      {"bytes 0-5", 100, RangeStatus::invalid, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + " size " + std::to_string(c.size));
    // A fresh vector for each case, so ranges left by one header cannot be counted for the next.
    std::vector<detail::ByteRange> out;
    EXPECT_EQ(detail::parseRange(c.header, c.size, out), c.status);
    // Copied into pairs because those compare with == and gtest can print them when a case fails.
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const auto& r : out) got.emplace_back(r.start, r.length);
    // Only a usable header leaves ranges behind.
    EXPECT_EQ(got, c.ranges);
  }
}

TEST(HttpDate, FormatsIMFFixdate) {
  // 6 November 1994 was a Sunday. The time point holds no weekday, so the formatter has to work
  // out "Sun" from the date.
  const sys_seconds t = sys_days{1994y / November / 6} + 8h + 49min + 37s;
  EXPECT_EQ(detail::httpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // A time with a fraction is accepted and cut to the whole second: 37.123 s prints as 37.
  EXPECT_EQ(detail::httpDate(t + 123ms), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The last second of a leap day, where a slip in the calendar or in rounding would show up as 1
  // March.
  EXPECT_EQ(detail::httpDate(sys_days{2024y / February / 29} + 23h + 59min + 59s), "Thu, 29 Feb 2024 23:59:59 GMT");
}

// HTTP allows three spellings of a date: the fixed-length form that httpDate writes, the older one
// with a full weekday and a two-digit year, and the C asctime form, which pads a one-digit day
// with a space.
TEST(HttpDate, ParsesTheThreeForms) {
  const sys_seconds t = sys_days{1994y / November / 6} + 8h + 49min + 37s;
  struct Case {
    std::string text;
    // nullopt means the text was refused. The epoch itself is a valid result, so a zero time must
    // not be used as the failure value.
    std::optional<sys_seconds> want;
  };
  // Two-digit years are placed in a century: 94 and 70 become 1994 and 1970, while 68 becomes
  // 2068. The weekday must be a real name, so "Xyz" fails, but it is not checked against the date:
  // 1 January 2068 is a Sunday and the text says Monday. Impossible dates and times are refused
  // and not carried over, so 31 November does not become 1 December.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", t},
      {"Sunday, 06-Nov-94 08:49:37 GMT", t},
      {"Sun Nov  6 08:49:37 1994", t},
      {"Sun Nov 16 08:49:37 1994", t + days{10}},
      {"Thursday, 01-Jan-70 00:00:00 GMT", sys_seconds{}},
      {"Monday, 01-Jan-68 00:00:00 GMT", sys_days{2068y / January / 1}},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detail::parseHttpDate(c.text), c.want);
  }
}

TEST(Mime, TypeByExtension) {
  struct Case {
    std::string name, type;
  };
  // Only the last dot of the last path component counts: "dir.mkv/file" has no extension, and
  // "archive.tar.gz" is typed by "gz". Case is ignored. No extension, an unknown one and a
  // trailing dot all give the same empty string, so a caller cannot tell them apart.
  const Case cases[] = {
      {"movie.mkv", "video/x-matroska"},
      {"MOVIE.MKV", "video/x-matroska"},
      {"a.mp4", "video/mp4"},
      {"a.m4v", "video/mp4"},
      {"a.webm", "video/webm"},
      {"a.mov", "video/quicktime"},
      {"a.avi", "video/x-msvideo"},
      {"a.ts", "video/mp2t"},
      {"a.M2TS", "video/mp2t"},
      {"a.wmv", "video/x-ms-wmv"},
      {"a.mpg", "video/mpeg"},
      {"sub.vtt", "text/vtt; charset=utf-8"},
      {"sub.srt", "application/x-subrip"},
      {"index.html", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"x.json", "application/json"},
      {"x.png", "image/png"},
      {"x.jpeg", "image/jpeg"},
      {"x.svg", "image/svg+xml"},
      {"x.mp3", "audio/mpeg"},
      {"x.flac", "audio/flac"},
      {"x.wasm", "application/wasm"},
      {"dir.mkv/file", ""},
      {"dir/archive.tar.gz", "application/gzip"},
      {"c:\\videos\\film.mov", "video/quicktime"},
      {"noext", ""},
      {"x.unknownext", ""},
      {"", ""},
      {"trailingdot.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(typeByExtension(c.name), c.type);
  }
}

// The type is judged from the bytes alone, with no file name, and there is an answer even for
// empty data.
TEST(Mime, Sniffs) {
  struct Case {
    // A readable label for the trace, since much of the data is binary.
    const char* what;
    std::string data;
    std::string type;
  };
  // The s suffix matters: it keeps the literal's full length, while a plain literal would end at
  // its first zero byte, here leaving nothing. The literal is split after \x18 because a hex
  // escape takes every hex digit that follows, and the 'f' of "ftyp" is one.
  const std::string mp4 =
      "\x00\x00\x00\x18"
      "ftypisom\x00\x00\x02\x00"
      "isommp41"s;
  // Both samples open with the same four bytes, so only the name further in, "webm" or "matroska",
  // can separate them.
  const std::string ebmlWebm = "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87\x81\x02"s;
  const std::string ebmlMkv = "\x1A\x45\xDF\xA3\xA3\x42\x86\x81\x01\x42\x82\x88matroska\x42\x87\x81\x04"s;
  // RIFF files are told apart by the letters after the size: WEBP, AVI or WAVE. "ftyp" alone does
  // not make an MP4: a fitting brand must appear, first or in the compatible list, and the box
  // must fit the data, whereas 0x0104 claims 260 bytes and only 16 are there. Some names differ on
  // purpose of the table from those by extension, such as application/x-gzip here and
  // application/gzip there.
  const Case cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"html doctype", "<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"html after space", " \n\t<HtMl>", "text/html; charset=utf-8"},
      {"html comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"html tag needs an end", "<html", "text/plain; charset=utf-8"},
      {"html tag prefix only", "<htmlx>", "text/plain; charset=utf-8"},
      {"p tag", "<p>hello", "text/html; charset=utf-8"},
      {"xml", "  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFFhi"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEhi"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi"s, "text/plain; charset=utf-8"},
      {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x36\x00"s, "image/bmp"},
      {"gif87", "GIF87a....", "image/gif"},
      {"gif89", "GIF89a....", "image/gif"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"basic audio", ".snd\x00\x00"s, "audio/basic"},
      {"aiff",
       "FORM\x00\x00\x00\x10"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"mp3 with id3", "ID3\x03\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi",
       "RIFF\x10\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4", mp4, "video/mp4"},
      {"mp4 brand only in the compatible list",
       "\x00\x00\x00\x14"
       "ftypqt  \x00\x00\x00\x00mp42"s,
       "video/mp4"},
      {"ftyp without an mp4 brand",
       "\x00\x00\x00\x10"
       "ftypqt  \x00\x00\x00\x00"s,
       "application/octet-stream"},
      {"ftyp box longer than the data",
       "\x00\x00\x01\x04"
       "ftypmp42\x00\x00\x00\x00"s,
       "application/octet-stream"},
      {"webm", ebmlWebm, "video/webm"},
      {"matroska", ebmlMkv, "video/x-matroska"},
      {"ebml of another kind",
       "\x1A\x45\xDF\xA3\x9F\x42\x82\x84"
       "abcd"s,
       "application/octet-stream"},
      {"eot", std::string(34, '\0') + "LP", "application/vnd.ms-fontobject"},
      {"ttf", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"otf", "OTTO\x00\x10"s, "font/otf"},
      {"ttc", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      {"plain text", "just words, 1 2 3\r\n", "text/plain; charset=utf-8"},
      {"utf-8 text", "caf\xC3\xA9 \xE2\x82\xAC", "text/plain; charset=utf-8"},
      {"escape is text", "a\x1B[0m", "text/plain; charset=utf-8"},
      {"binary", "text\x01more"s, "application/octet-stream"},
      {"nul", "ab\x00"s, "application/octet-stream"},
      {"vertical tab", "a\x0B"s, "application/octet-stream"},
      {"binary past 512 bytes does not count", std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sniffContentType(c.data), c.type);
  }
}

TEST(Origin, HomeAndLoopback) {
  const std::string home = "zephlora.app";
  struct Case {
    std::string origin;
    // Two separate answers for one origin. No case expects both, since home needs https and
    // loopback needs http.
    bool home, loopback;
  };
  // A home origin is the name itself or whole, non-empty labels before a dot, so
  // "evilzephlora.app" fails. A port is refused even when it is 443, because browsers leave the
  // default port out of an origin. For loopback a port is optional but must be a valid number with
  // nothing after it: "localhost:" and 99999 both fail.
  const Case cases[] = {
      {"https://zephlora.app", true, false},
      {"https://www.zephlora.app", true, false},
      {"https://a.b.zephlora.app", true, false},
      {"https://x-1.y2.zephlora.app", true, false},
      {"http://x.zephlora.app", false, false},  // https only, subdomains too
      {"x.zephlora.app", false, false},
      {"http://zephlora.app", false, false},
      {"https://x.zephlora.app:8443", false, false},
      {"https://evil.com/.zephlora.app", false, false},
      {"https://evil.com?.zephlora.app", false, false},
      {"https://user@x.zephlora.app", false, false},
      {"https://.zephlora.app", false, false},
      {"https://x..zephlora.app", false, false},
      {"https://X.zephlora.app", false, false},  // browsers write origins in lower case
      {"https://zephlora.app:443", false, false},
      {"https://zephlora.app.evil.com", false, false},
      {"https://evilzephlora.app", false, false},
      {"https://evil.com", false, false},
      {"https://ZEPHLORA.APP", false, false},  // exact and case-sensitive
      {"null", false, false},
      {"", false, false},
      {"http://localhost", false, true},
      {"http://localhost:5173", false, true},
      {"http://127.0.0.1:8080", false, true},
      {"http://127.0.0.1", false, true},
      {"http://localhost.attacker.example", false, false},
      {"http://127.0.0.1.attacker.example", false, false},
      {"http://localhost:5173.attacker.example", false, false},
      {"http://localhost@attacker.example", false, false},
      {"http://localhost:", false, false},
      {"http://localhost:99999", false, false},
      {"http://localhost:80/path", false, false},
      {"http://localhost.", false, false},
      {"https://localhost:5173", false, false},
      {"http://LOCALHOST", false, false},
      {"http://[::1]:5173", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(isHomeOrigin(c.origin, home), c.home);
    EXPECT_EQ(isLoopbackOrigin(c.origin), c.loopback);
  }
}

TEST(Secret, EqualOnlyWhenEveryByteIs) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The differences sit at the first byte, at the last byte and in the length, so a comparison
  // that covers only part of the text fails somewhere. The explicit count of 4 keeps the byte
  // after the zero; without it both strings would shrink to "ab" and look equal.
  const Case cases[] = {
      {"", "", true},
      {"0123abcd", "0123abcd", true},
      {"0123abcd", "1123abcd", false},  // first byte
      {"0123abcd", "0123abce", false},  // last byte
      {"0123abcd", "0123abc", false},   // a prefix
      {"0123abc", "0123abcd", false},
      {"0123abcd", "0123ABCD", false},
      {std::string("ab\0c", 4), std::string("ab\0d", 4), false},
      {std::string("ab\0c", 4), "ab", false},
  };
  for (const auto& c : cases) {
    // PrintToString quotes the text and escapes zero bytes, which would be hard to see in a raw
    // trace.
    SCOPED_TRACE(::testing::PrintToString(c.a) + " " + ::testing::PrintToString(c.b));
    EXPECT_EQ(detail::equalSecret(c.a, c.b), c.equal);
  }
}

// The URL ends in the token with no slash, so a route that begins with '/' can be appended
// directly.
TEST(BaseURL, Formats) { EXPECT_EQ(baseURL(54321, "0123abcd"), "http://127.0.0.1:54321/0123abcd"); }

}  // namespace
}  // namespace zp::net
