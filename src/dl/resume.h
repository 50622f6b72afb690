// What an attempt does with the answer to its request: continue the ".part"
// file, start it over, or stop with an error. Pure, so that every answer a
// server may give is tested without one; the transfer does the I/O.
#pragma once

#include <cstdint>
#include <string>

namespace zp::dl {

inline constexpr const char* kChanged = "the file changed on the server, starting over";

// What the request asked for: the rest of the ".part" file from its size
// (the whole file when it is 0), under the validator sent as If-Range.
struct Asked {
  int64_t partSize = 0;
  std::string ifRange;  // "" when none was sent
};

// The final answer, as far as it decides.
struct Answer {
  int status = 0;
  std::string contentRange;    // the header's value, "" when absent
  int64_t contentLength = -1;  // -1 when absent
  bool chunked = false;        // a length the body does not keep to
  std::string etag, lastModified;
};

struct Resume {
  enum class Step { Append, Restart, GiveUp };
  enum class Why {
    Continues,      // Append: 206 that starts where the part file ends
    Whole,          // Restart: nothing was asked but the whole (200)
    RangeIgnored,   // Restart: the rest was asked, the whole came (200)
    NewVersion,     // Restart: the If-Range validator no longer holds (200)
    OtherOffset,    // GiveUp: 206 that does not say it starts where the part file ends
    Unsatisfiable,  // GiveUp: 416 to a resume: the part file is not a start of what is there
    Status,         // GiveUp: any other status, 206 or 416 to a request for the whole among them
  };
  Step step = Step::GiveUp;
  Why why = Why::Status;
  int64_t from = 0;       // Append, Restart: the offset the body is written at
  int64_t total = -1;     // the whole file's size; -1 unknown, 0 for a Content-Range total that is no number
  std::string validator;  // Restart: what the new version is known by, for the next If-Range ("" none)
  bool dropPart = false;  // GiveUp: the part file belongs to another version
  std::string error;      // GiveUp: what the attempt fails with
};

Resume decideResume(const Asked& asked, const Answer& answer);

// What tells the version a ".part" file began with: a strong ETag (a weak
// one may not be used for ranges), else the modification date.
std::string validatorOf(const std::string& etag, const std::string& lastModified);

}  // namespace zp::dl
