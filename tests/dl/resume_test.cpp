// What an attempt does with each answer a server may give to its request:
// continue the part file, start it over, or fail, and what it keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dl/resume.h"

namespace zp::dl {
namespace {

using Step = Resume::Step;
using Why = Resume::Why;

// Each row pairs what a request asked with what the server answered and states the whole expected
// verdict; the loop passes both to decideResume and compares. Nothing goes over the network, so a
// rule can be tried by adding a row. The same status means different things by request: 200 is the
// expected answer to {0, ""}, but after a resume from 1000 it means the range was ignored or the
// file changed, and 206 is accepted only when a range was asked for.
TEST(DecideResume, EveryAnswerToEveryRequest) {
  // Used both as a Last-Modified answer and as the validator expected when the ETag is weak or
  // absent.
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  // Expected in every row that drops the part file, and in no other.
  const std::string changed = "the file changed on the server, starting over";
  // Rows that give up still fill from, total and validator, but the loop never compares those
  // three.
  struct Case {
    const char* name;
    // The offset to resume from, then the validator sent as If-Range. {1000, "\"v1\""} asks for
    // the bytes from 1000 on, provided the version is still "v1".
    Asked asked;
    // In order: status, Content-Range, body length (-1 for none), whether it is chunked, ETag,
    // Last-Modified.
    Answer answer;
    Step step;
    // For a 200 the reason follows from the request: Whole at offset 0, RangeIgnored at 1000
    // without a validator, NewVersion at 1000 with one.
    Why why;
    int64_t from;
    // -1 and 0 differ: a Content-Range that ends without a total gives -1, while one whose total
    // is a star or nineteen digits long gives 0.
    int64_t total;
    // Filled by restarts only, since they begin a new version; an append expects it empty.
    std::string validator;
    // True where the answer rules out continuing: a 206 at the wrong place or a 416 to a range. A
    // plain HTTP error such as 503 leaves the bytes for a later try.
    bool dropPart;
    std::string error;
  };
  const std::vector<Case> cases = {
      // Nothing asked but the whole.
      {"200: the whole, known by its strong ETag", {0, ""}, {200, "", 5000, false, "\"v1\"", date},
       Step::Restart, Why::Whole, 0, 5000, "\"v1\"", false, ""},
      {"200 chunked: the length sent is not kept to", {0, ""}, {200, "", 5000, true, "", date},
       Step::Restart, Why::Whole, 0, -1, date, false, ""},
      {"200 without a length; a weak ETag gives way to the date", {0, ""}, {200, "", -1, false, "W/\"v1\"", date},
       Step::Restart, Why::Whole, 0, -1, date, false, ""},
      {"200 with no validator at all", {0, ""}, {200, "", 0, false, "W/\"v1\"", ""},
       Step::Restart, Why::Whole, 0, 0, "", false, ""},
      {"206 to a request for the whole", {0, ""}, {206, "bytes 0-4999/5000", 5000, false, "", ""},
       Step::GiveUp, Why::Status, 0, -1, "", false, "HTTP 206"},
      {"416 to a request for the whole", {0, ""}, {416, "bytes */5000", -1, false, "", ""},
       Step::GiveUp, Why::Status, 0, -1, "", false, "HTTP 416"},

      // The rest asked for.
      {"206 that continues the part file", {1000, "\"v1\""}, {206, "bytes 1000-4999/5000", 4000, false, "\"v1\"", ""},
       Step::Append, Why::Continues, 1000, 5000, "", false, ""},
      {"206 with another ETag than the If-Range sent is the server's word", {1000, "\"v1\""},
       {206, "bytes 1000-4999/5000", 4000, false, "\"v2\"", ""}, Step::Append, Why::Continues, 1000, 5000, "", false, ""},
      {"206 with the unit in capitals and blanks around the numbers", {1000, ""},
       {206, "  BYTES  1000-4999/ 5000 ", 4000, false, "", ""}, Step::Append, Why::Continues, 1000, 5000, "", false, ""},
      {"206 with an unknown total", {1000, ""}, {206, "bytes 1000-4999/*", 4000, false, "", ""},
       Step::Append, Why::Continues, 1000, 0, "", false, ""},
      {"206 with a total too long to be a number", {1000, ""}, {206, "bytes 1000-4999/1234567890123456789", -1, false, "", ""},
       Step::Append, Why::Continues, 1000, 0, "", false, ""},
      {"206 with no total at all", {1000, ""}, {206, "bytes 1000-4999", 4000, false, "", ""},
       Step::Append, Why::Continues, 1000, -1, "", false, ""},
      {"206 from the first byte", {1000, ""}, {206, "bytes 0-4999/5000", 5000, false, "", ""},
       Step::GiveUp, Why::OtherOffset, 0, -1, "", true, changed},
      {"206 past the end of the part file", {1000, ""}, {206, "bytes 2000-4999/5000", 3000, false, "", ""},
       Step::GiveUp, Why::OtherOffset, 0, -1, "", true, changed},
      {"206 without a Content-Range", {1000, ""}, {206, "", 4000, false, "", ""},
       Step::GiveUp, Why::OtherOffset, 0, -1, "", true, changed},
      {"206 in another unit", {1000, ""}, {206, "items 1000-4999/5000", 4000, false, "", ""},
       Step::GiveUp, Why::OtherOffset, 0, -1, "", true, changed},
      {"206 with no first byte", {1000, ""}, {206, "bytes */5000", 4000, false, "", ""},
       Step::GiveUp, Why::OtherOffset, 0, -1, "", true, changed},
      {"200 to a range without If-Range: ranges ignored", {1000, ""}, {200, "", 5000, false, "\"v1\"", ""},
       Step::Restart, Why::RangeIgnored, 0, 5000, "\"v1\"", false, ""},
      {"200 to If-Range: the validator changed", {1000, "\"v1\""}, {200, "", 5000, false, "\"v2\"", date},
       Step::Restart, Why::NewVersion, 0, 5000, "\"v2\"", false, ""},
      {"200 to If-Range by date: the new one has only a weak ETag", {1000, date}, {200, "", 6000, false, "W/\"v2\"", ""},
       Step::Restart, Why::NewVersion, 0, 6000, "", false, ""},
      {"416 to a resume of an incomplete file", {1000, ""}, {416, "bytes */5000", -1, false, "", ""},
       Step::GiveUp, Why::Unsatisfiable, 0, -1, "", true, changed},
      {"416 to a resume of a file already complete still starts over", {5000, "\"v1\""},
       {416, "bytes */5000", -1, false, "\"v1\"", ""}, Step::GiveUp, Why::Unsatisfiable, 0, -1, "", true, changed},
      {"404 keeps the part file", {1000, "\"v1\""}, {404, "", -1, false, "", ""},
       Step::GiveUp, Why::Status, 0, -1, "", false, "HTTP 404"},
      {"503 keeps the part file", {1000, ""}, {503, "", -1, false, "", ""},
       Step::GiveUp, Why::Status, 0, -1, "", false, "HTTP 503"},
      {"a redirect that was the final answer", {1000, ""}, {302, "", -1, false, "", ""},
       Step::GiveUp, Why::Status, 0, -1, "", false, "HTTP 302"},
      {"another success than 200 or 206", {0, ""}, {204, "", 0, false, "", ""},
       Step::GiveUp, Why::Status, 0, -1, "", false, "HTTP 204"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Resume r = decideResume(c.asked, c.answer);
    // Compared as integers so that a failure prints plain numbers; a scoped enum has no stream
    // output of its own.
    EXPECT_EQ(static_cast<int>(r.step), static_cast<int>(c.step));
    EXPECT_EQ(static_cast<int>(r.why), static_cast<int>(c.why));
    EXPECT_EQ(r.dropPart, c.dropPart);
    EXPECT_EQ(r.error, c.error);
    // Nothing is written after giving up, so offset, total and validator carry no meaning there.
    if (c.step == Step::GiveUp) continue;
    EXPECT_EQ(r.from, c.from);
    EXPECT_EQ(r.total, c.total);
    EXPECT_EQ(r.validator, c.validator);
  }
}

}  // namespace
}  // namespace zp::dl
