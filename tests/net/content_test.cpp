// Ranged serving over a real connection: ranges, multipart answers, HEAD,
// conditional requests, content types and failing sources.
#include <gtest/gtest.h>

#include <mutex>

#include "net/client.h"
#include "net/http.h"

namespace zp::net {
namespace {

using testing::Client;
using testing::Reply;
using namespace std::chrono;

// Tests serveContent through a real server and client on the loopback address. For each request
// the fixture's handler wraps data in a fresh MemSource and serves it with the name, time, size
// and preset type held in served. A test sets those fields, calls get(), and compares status,
// headers and body with slices of data, mostly from tables of cases. The handler reads the fields
// without taking mu, so they may change only between requests. The mid-body failures use Client
// directly, because a reply that breaks off cannot be parsed whole.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The i / 251 term shifts each block of 251 bytes by one, so equal offsets in neighbouring
  // blocks differ: byte 0 is 0, byte 251 is (1757 + 1) % 251 = 1. A slice taken one block off is
  // therefore noticed.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 251);
  return s;
}

// An in-memory source that can be told to fail, and that remembers the
// largest read it was asked for.
class MemSource final : public ReadSeeker {
 public:
  explicit MemSource(std::string data) : data_(std::move(data)) {}
  Error seek(int64_t offset) override {
    if (failSeek) return Error("seek refused");
    if (offset < 0) return Error("negative position");
    pos_ = static_cast<size_t>(offset);
    return {};
  }
  Result<size_t> read(char* buf, size_t n) override {
    // Records the size asked for, not the bytes delivered, since the request shows how large the
    // caller's buffer is.
    largestRead = std::max(largestRead, n);
    if (failAt && pos_ >= *failAt) return Error("torrent dropped");
    // A position past the end is allowed by seek() and reads as 0 bytes; without the test the
    // unsigned subtraction would wrap.
    size_t k = std::min(n, pos_ < data_.size() ? data_.size() - pos_ : 0);
    // A read that crosses the failure point is cut short and the next one fails: with failAt 5000
    // and the position at 4990, a read of 100 returns 10 bytes first.
    if (failAt && pos_ + k > *failAt) k = *failAt - pos_;
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  // Absolute offset from which reads fail; 0 fails the very first read, and no value means reads
  // never fail.
  std::optional<size_t> failAt;
  bool failSeek = false;
  size_t largestRead = 0;

 private:
  std::string data_;
  size_t pos_ = 0;
};

struct Served {
  std::string name = "clip.mp4";
  ModTime modtime;
  std::optional<int64_t> size;  // default: the data's size
  // Set on the response before serveContent runs, as a handler that already knows its type would
  // do.
  std::optional<std::string> presetType;
};

class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new source per request starts at position 0 with its own failure settings, so no request
    // sees where an earlier one stopped reading.
    auto s = Server::listen([this](Request& r, Response& w) {
      MemSource src(data);
      src.failAt = failAt;
      src.failSeek = failSeek;
      if (served.presetType) w.setHeader("Content-Type", *served.presetType);
      serveContent(r, w, served.name, served.modtime, served.size.value_or(static_cast<int64_t>(data.size())), src);
      std::lock_guard l(mu);
      largestRead = std::max(largestRead, src.largestRead);
    });
    ASSERT_TRUE(s.ok()) << s.error().message();
    srv = std::move(s.value());
  }

  std::optional<Reply> get(const std::vector<std::string>& headers = {}, const std::string& method = "GET") {
    Client c(srv->port());
    auto r = c.request(method, "/f", headers);
    // The HEAD goes over the same connection, so body bytes left over or missing from the first
    // answer would be taken for the start of the next and spoil it. The probe runs the handler
    // once more. It is skipped when the server announced a close.
    if (r && r->keepAlive) {
      // The answer was framed right if the connection still works.
      auto next = c.request("HEAD", "/f");
      EXPECT_TRUE(next && next->status != 0) << "connection out of step after the answer";
    }
    return r;
  }

  std::string data = pattern(10000);
  Served served;
  std::optional<size_t> failAt;
  bool failSeek = false;
  std::mutex mu;
  size_t largestRead = 0;  // over every request, under mu
  // Declared last, so it is destroyed before the data, settings and mutex its handler uses.
  std::unique_ptr<Server> srv;
};

TEST_F(ContentTest, WholeContent) {
  auto r = get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, data);
  EXPECT_EQ(r->header("Content-Length"), "10000");
  EXPECT_EQ(r->header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r->header("Content-Type"), "video/mp4");
  // served.modtime is left unset here, and without a time there is no date to send.
  EXPECT_FALSE(r->has("Last-Modified"));
  EXPECT_FALSE(r->has("Content-Range"));
}

TEST_F(ContentTest, Ranges) {
  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    int64_t start, length;  // of the body, for 206 and 200
  };
  // Ends past the data are clamped: 9000-20000 becomes 9000-9999, and a suffix of 20000 becomes
  // the whole. In "0-9,10000-" the second range starts past the end and is dropped, leaving a
  // plain single-range answer. 0-6000,4000-9999 adds up to 6001 + 6000 = 12001 bytes, more than
  // the 10000 there are, so the whole is sent with 200.
  const Case cases[] = {
      {"bytes=0-99", 206, "bytes 0-99/10000", 0, 100},
      {"bytes=1000000-1999999", 416, "bytes */10000", 0, 0},
      {"bytes=9990-", 206, "bytes 9990-9999/10000", 9990, 10},
      {"bytes=-500", 206, "bytes 9500-9999/10000", 9500, 500},
      {"bytes=-20000", 206, "bytes 0-9999/10000", 0, 10000},
      {"bytes=9000-20000", 206, "bytes 9000-9999/10000", 9000, 1000},
      {"bytes=0-0", 206, "bytes 0-0/10000", 0, 1},
      {"bytes=0-9,10000-", 206, "bytes 0-9/10000", 0, 10},
      {"bytes=10000-", 416, "bytes */10000", 0, 0},
      {"bytes=-0", 416, "bytes */10000", 0, 0},
      {"bytes=5-2", 416, "bytes */10000", 0, 0},
      {"bytes=abc", 416, "bytes */10000", 0, 0},
      {"bytes=", 416, "bytes */10000", 0, 0},
      {"bytes 0-5", 416, "bytes */10000", 0, 0},
      {"items=0-5", 200, "", 0, 10000},            // a unit we do not know: ignored
      {"bytes=0-9999,0-9999", 200, "", 0, 10000},  // more than the whole: sent once
      {"bytes=0-6000,4000-9999", 200, "", 0, 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = get({"Range: " + c.range});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // A missing header reads as empty, so the rows with status 200 also assert that no
    // Content-Range is sent.
    EXPECT_EQ(r->header("Content-Range").value_or(""), c.contentRange);
    EXPECT_EQ(r->header("Accept-Ranges"), c.status == 416 ? std::nullopt : std::optional<std::string>("bytes"));
    // The body is then an error text, so the media type must be gone and the start and length
    // columns do not apply.
    if (c.status == 416) {
      EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
      continue;
    }
    EXPECT_EQ(r->body, data.substr(static_cast<size_t>(c.start), static_cast<size_t>(c.length)));
    EXPECT_EQ(r->header("Content-Length"), std::to_string(c.length));
    EXPECT_EQ(r->header("Content-Type"), "video/mp4");
  }
}

struct Part {
  std::string contentType, contentRange, body;
};

// Splits a multipart/byteranges body; false when its frame is wrong.
bool parseMultipart(const std::string& body, const std::string& boundary, std::vector<Part>& parts) {
  // sep stops before the line end so that it matches both the delimiter between parts and the
  // closing one, which continues with "--".
  const std::string open = "--" + boundary + "\r\n", sep = "\r\n--" + boundary, close = "\r\n--" + boundary + "--\r\n";
  if (!body.starts_with(open) || !body.ends_with(close)) return false;
  size_t pos = 0;
  for (;;) {
    // Only the first pass starts at 0; it skips the opening delimiter, which has no line break in
    // front of it. Later passes start where the previous one left pos.
    if (pos == 0) pos = open.size();
    const size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) return false;
    Part p;
    std::string_view head(body.data() + pos, headEnd - pos);
    while (!head.empty()) {
      const size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      // 14 and 15 are the lengths of the two prefixes. A part header other than these two fails
      // the parse.
      if (line.starts_with("Content-Type: ")) p.contentType = line.substr(14);
      else if (line.starts_with("Content-Range: ")) p.contentRange = line.substr(15);
      else return false;
      // The last header line has no line end inside head, because headEnd points at it, so eol is
      // npos there and the loop ends.
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    }
    const size_t next = body.find(sep, headEnd + 4);
    if (next == std::string::npos) return false;
    p.body = body.substr(headEnd + 4, next - headEnd - 4);
    parts.push_back(std::move(p));
    // ends_with() has already matched the closing delimiter, so a separator found exactly that far
    // from the end is the closing one.
    if (next + close.size() == body.size()) return true;
    // The 2 skips the line end that follows the delimiter, putting pos on the next part's headers.
    pos = next + sep.size() + 2;
  }
}

TEST_F(ContentTest, MultipleRanges) {
  struct Case {
    std::string range;
    std::vector<std::pair<int64_t, int64_t>> parts;  // first, last
  };
  // Parts come back in the order asked for, not sorted: "-10,0-4" gives 9990-9999 first. Blanks
  // around a range are accepted.
  const Case cases[] = {
      {"bytes=0-9,20-29", {{0, 9}, {20, 29}}},
      {"bytes=0-99,50-149", {{0, 99}, {50, 149}}},  // overlapping ranges are not merged
      {"bytes=-10,0-4", {{9990, 9999}, {0, 4}}},
      {"bytes= 100-199 , 9995-", {{100, 199}, {9995, 9999}}},
      {"bytes=0-0,1-1,2-2,3-3", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
  };
  std::string lastBoundary;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = get({"Range: " + c.range});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 206);
    // Each part carries its own Content-Range, so the response as a whole must not have one.
    EXPECT_FALSE(r->has("Content-Range"));
    const std::string ct = r->header("Content-Type").value_or("");
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_TRUE(ct.starts_with(prefix)) << ct;
    const std::string boundary = ct.substr(prefix.size());
    EXPECT_GE(boundary.size(), 30u);
    // Two answers in a row must not share a boundary.
    EXPECT_NE(boundary, lastBoundary);
    lastBoundary = boundary;
    EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
    std::vector<Part> parts;
    ASSERT_TRUE(parseMultipart(r->body, boundary, parts)) << r->body.substr(0, 200);
    ASSERT_EQ(parts.size(), c.parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      const auto [first, last] = c.parts[i];
      EXPECT_EQ(parts[i].contentType, "video/mp4");
      EXPECT_EQ(parts[i].contentRange, "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/10000");
      // Both ends are inclusive, hence the + 1: 20-29 is 10 bytes.
      EXPECT_EQ(parts[i].body, data.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1)));
    }
  }
}

TEST_F(ContentTest, HeadHasHeadersAndNoBody) {
  struct Case {
    std::string range;
    int status;
    std::string length;
  };
  const Case cases[] = {
      {"", 200, "10000"},
      {"Range: bytes=100-199", 206, "100"},
      {"Range: bytes=0-0,5-5", 206, ""},  // the multipart length, checked below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    std::vector<std::string> h;
    if (!c.range.empty()) h.push_back(c.range);
    auto head = get(h, "HEAD");
    auto full = get(h);
    ASSERT_TRUE(head && full);
    EXPECT_EQ(head->status, c.status);
    EXPECT_TRUE(head->body.empty());
    // The GET with the same headers supplies the length HEAD must declare. For the multipart row
    // this holds only while every boundary has the same length, as the two answers use different
    // ones.
    EXPECT_EQ(head->header("Content-Length"), std::to_string(full->body.size()));
    if (!c.length.empty()) {
      EXPECT_EQ(head->header("Content-Length"), c.length);
    }
    EXPECT_EQ(head->header("Accept-Ranges"), "bytes");
  }
}

TEST_F(ContentTest, OtherMethodsServeTheWholeContent) {
  auto r = get({"Range: bytes=0-9"}, "POST");
  ASSERT_TRUE(r);
  // Range counts for GET and HEAD only; a POST gets everything.
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, data);
}

TEST_F(ContentTest, ConditionalsWithModTime) {
  // Half a second past the full second: comparisons use whole seconds.
  served.modtime = sys_days{2024y / May / 1} + 12h + 500ms;
  // The modification time cut to the second, which is also what Last-Modified must show.
  const std::string at = "Wed, 01 May 2024 12:00:00 GMT";
  const std::string before = "Wed, 01 May 2024 11:59:59 GMT";
  const std::string after = "Wed, 01 May 2024 12:00:01 GMT";
  struct Case {
    std::vector<std::string> headers;
    int status;
    std::string method = "GET";
  };
  // The date is accepted in all three HTTP forms, and one that cannot be parsed is ignored.
  // If-Range wants the exact time: even a later date gives the full 200, where If-Modified-Since
  // would be content with it. The source has no entity tag, so a quoted tag never matches while
  // "*" does.
  const Case cases[] = {
      {{}, 200},
      {{"If-Modified-Since: " + at}, 304},
      {{"If-Modified-Since: " + after}, 304},
      {{"If-Modified-Since: " + before}, 200},
      {{"If-Modified-Since: Wednesday, 01-May-24 12:00:00 GMT"}, 304},
      {{"If-Modified-Since: Wed May  1 12:00:00 2024"}, 304},
      {{"If-Modified-Since: yesterday"}, 200},
      {{"If-Modified-Since: " + at}, 304, "HEAD"},
      {{"If-Modified-Since: " + at}, 200, "POST"},  // only GET and HEAD
      {{"If-Unmodified-Since: " + before}, 412},
      {{"If-Unmodified-Since: " + at}, 200},
      {{"If-Unmodified-Since: " + after}, 200},
      {{"If-Unmodified-Since: " + before}, 412, "POST"},
      {{"If-Unmodified-Since: nonsense"}, 200},
      {{"If-Range: " + at, "Range: bytes=0-9"}, 206},
      {{"If-Range: " + before, "Range: bytes=0-9"}, 200},
      {{"If-Range: " + after, "Range: bytes=0-9"}, 200},
      {{"If-Range: \"etag\"", "Range: bytes=0-9"}, 200},
      {{"If-Range: W/\"etag\"", "Range: bytes=0-9"}, 200},
      {{"If-Range: garbage", "Range: bytes=0-9"}, 200},
      {{"If-None-Match: *"}, 304},
      {{"If-None-Match: \"x\"", "If-Modified-Since: " + at}, 200},  // If-None-Match takes precedence
      {{"If-Match: \"x\""}, 412},
      {{"If-Match: *"}, 200},
      {{"If-Match: *", "If-Unmodified-Since: " + before}, 200},  // If-Match takes precedence
      {{"If-Unmodified-Since: " + before, "If-Modified-Since: " + before}, 412},
  };
  for (const auto& c : cases) {
    std::string trace = c.method;
    for (const auto& h : c.headers) trace += " | " + h;
    SCOPED_TRACE(trace);
    auto r = get(c.headers, c.method);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Expected with every status in the table, 304 and 412 included.
    EXPECT_EQ(r->header("Last-Modified"), at);
    if (c.status == 304) {
      EXPECT_TRUE(r->body.empty());
      EXPECT_FALSE(r->has("Content-Type"));
      EXPECT_FALSE(r->has("Content-Length"));
    }
    if (c.status == 200 && c.method != "HEAD") {
      EXPECT_EQ(r->body, data);
    }
    if (c.status == 206) {
      // Each row that expects 206 asks for bytes=0-9.
      EXPECT_EQ(r->body, data.substr(0, 10));
    }
  }
}

TEST_F(ContentTest, ConditionalsWithoutModTime) {
  const std::string date = "Wed, 01 May 2024 12:00:00 GMT";
  struct Case {
    std::vector<std::string> headers;
    int status;
  };
  // With no time to compare, date conditions are passed over, even a date in 2100, and If-Range
  // cannot match, so the range is dropped. If-None-Match: * needs no time and still gives 304.
  const Case cases[] = {
      {{"If-Modified-Since: " + date}, 200},
      {{"If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"}, 200},
      {{"If-Unmodified-Since: Thu, 01 Jan 1970 00:00:01 GMT"}, 200},
      {{"If-Range: " + date, "Range: bytes=0-9"}, 200},
      {{"Range: bytes=0-9"}, 206},
      {{"If-None-Match: *"}, 304},
  };
  for (const auto& zero : {false, true}) {
    // The Unix epoch counts as no modification time.
    served.modtime = zero ? ModTime(system_clock::time_point{}) : ModTime();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.headers.front() + (zero ? " (epoch)" : ""));
      auto r = get(c.headers);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      EXPECT_FALSE(r->has("Last-Modified"));
    }
  }
}

TEST_F(ContentTest, ContentType) {
  const std::string html = "<!DOCTYPE html><html><body>" + std::string(1000, 'x') + "</body></html>";
  const std::string binary = "\x01\x02\x03" + pattern(700);
  struct Case {
    const char* what;
    std::string name;
    std::string content;
    std::optional<std::string> preset;
    std::string want;
  };
  // The rows show the precedence: a type set by the handler beats the extension, and a known
  // extension, in either case, beats sniffing. Sniffing is left for an empty name or an extension
  // that is missing or unknown.
  const Case cases[] = {
      {"by extension", "Movie.MKV", data, std::nullopt, "video/x-matroska"},
      {"subtitles", "a.vtt", "WEBVTT\n", std::nullopt, "text/vtt; charset=utf-8"},
      {"sniffed html", "", html, std::nullopt, "text/html; charset=utf-8"},
      {"sniffed, unknown extension", "x.unknownext", html, std::nullopt, "text/html; charset=utf-8"},
      {"sniffed binary", "noext", binary, std::nullopt, "application/octet-stream"},
      {"sniffed from a short source", "", "tiny", std::nullopt, "text/plain; charset=utf-8"},
      {"set by the handler", "a.mkv", data, "video/custom", "video/custom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    data = c.content;
    served.name = c.name;
    served.presetType = c.preset;
    auto r = get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), c.want);
    EXPECT_EQ(r->body, c.content) << "sniffing must leave the source at its start";
    // Starting at byte 1 shows that the type still comes from the head of the content and not from
    // the slice sent. Contents need at least 4 bytes for this; "tiny" has exactly 4.
    auto part = get({"Range: bytes=1-3"});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->body, c.content.substr(1, 3));
    EXPECT_EQ(part->header("Content-Type"), c.want);
  }
}

TEST_F(ContentTest, EmptyContent) {
  data.clear();
  served.name = "empty.mp4";
  // No range can be satisfied on empty content, yet the answer is a plain 200 and not 416.
  for (const std::string range : {"", "bytes=0-10", "bytes=-5"}) {
    SCOPED_TRACE(range);
    auto r = get(range.empty() ? std::vector<std::string>{} : std::vector<std::string>{"Range: " + range});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Length"), "0");
    EXPECT_TRUE(r->body.empty());
  }
}

TEST_F(ContentTest, SourceFailures) {
  {
    SCOPED_TRACE("sniffing cannot seek back");
    // An empty name forces sniffing, which reads and must then seek back. The name stays empty for
    // the next block, which relies on it.
    served.name = "";
    failSeek = true;
    auto r = get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    // The client sees serveContent's own wording, not the source's "seek refused".
    EXPECT_EQ(r->body, "seeker can't seek\n");
    failSeek = false;
  }
  {
    SCOPED_TRACE("sniffing read fails");
    // Here the source's error text does reach the client, as the body of the 500.
    failAt = 0;
    auto r = get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "torrent dropped\n");
  }
  {
    SCOPED_TRACE("negative size");
    failAt.reset();
    // A known extension avoids sniffing, so the negative size is the only thing that can fail.
    served.name = "a.mp4";
    served.size = -1;
    auto r = get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    served.size.reset();
  }
  for (const std::string range : {"", "bytes=4000-9999", "bytes=0-9,4990-5010"}) {
    SCOPED_TRACE("read fails mid-body " + range);
    // Offset 5000 lies inside each of the requests: the single range breaks after 1000 bytes, and
    // the second part of the last one, 4990-5010, after 10.
    failAt = 5000;
    Client c(srv->port());
    ASSERT_TRUE(c.sendRequest(
        "GET", "/f", range.empty() ? std::vector<std::string>{} : std::vector<std::string>{"Range: " + range}));
    auto raw = c.readToClose();
    // readToClose() returns nothing when the wait runs out, so a value proves that the server
    // closed the connection.
    ASSERT_TRUE(raw) << "connection not broken after a failed read";
    const size_t bodyAt = raw->find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos);
    // The status line is sent before the failure, so it still reports success; only the short body
    // reveals the error.
    EXPECT_EQ(raw->find("HTTP/1.1 2"), 0u);
    const size_t clAt = raw->find("Content-Length: ");
    ASSERT_NE(clAt, std::string::npos);
    const size_t declared = std::stoul(raw->substr(clAt + 16));
    // The 4 is the blank line after the headers. Fewer bytes than declared is how a client can
    // tell that the body was cut off.
    EXPECT_LT(raw->size() - bodyAt - 4, declared);
  }
}

TEST_F(ContentTest, StreamsThroughABoundedBuffer) {
  // The extra 17 bytes keep the size from being a multiple of a power-of-two buffer, so the last
  // piece is a short one.
  data = pattern(3 * 1024 * 1024 + 17);
  auto r = get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), data.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 3 MiB.
  EXPECT_TRUE(r->body == data);
  std::lock_guard l(mu);
  EXPECT_GT(largestRead, 0u);
  // No single read may ask for more than 256 KiB, however large the content is.
  EXPECT_LE(largestRead, 256u * 1024);
}

}  // namespace
}  // namespace zp::net
