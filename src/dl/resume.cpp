#include "dl/resume.h"

#include <string_view>

#include "dl/text.h"

namespace zp::dl {

namespace {

// The total after the last "/" of a Content-Range: -1 when there is no "/"
// after the first character, 0 when what follows is no number ("*").
int64_t rangeTotal(std::string_view cr) {
  const size_t slash = cr.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return -1;
  int64_t t = 0;
  return parseInt(trim(cr.substr(slash + 1)), t) ? t : 0;
}

// The first byte a Content-Range names, -1 when it names none.
int64_t rangeStart(std::string_view cr) {
  std::string_view range = trim(cr);
  if (range.size() <= 6 || !equalFold(range.substr(0, 6), "bytes ")) return -1;
  range = trim(range.substr(6));
  const size_t dash = range.find('-');
  int64_t start = -1;
  if (dash == std::string_view::npos || !parseInt(range.substr(0, dash), start)) return -1;
  return start;
}

}  // namespace

std::string validatorOf(const std::string& etag, const std::string& lastModified) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return etag;
  return lastModified;
}

Resume decideResume(const Asked& asked, const Answer& answer) {
  using Step = Resume::Step;
  using Why = Resume::Why;
  Resume r;
  const bool resuming = asked.partSize > 0;
  if (answer.status == 206 && resuming) {
    // Bytes that do not start where the part file ends never join it.
    if (rangeStart(answer.contentRange) != asked.partSize) {
      r.why = Why::OtherOffset;
      r.dropPart = true;
      r.error = kChanged;
      return r;
    }
    r.step = Step::Append;
    r.why = Why::Continues;
    r.from = asked.partSize;
    r.total = rangeTotal(answer.contentRange);
    return r;
  }
  if (answer.status == 200) {
    r.step = Step::Restart;
    r.why = !resuming ? Why::Whole : asked.ifRange.empty() ? Why::RangeIgnored : Why::NewVersion;
    r.from = 0;
    r.total = answer.chunked ? -1 : answer.contentLength;
    r.validator = validatorOf(answer.etag, answer.lastModified);
    return r;
  }
  if (answer.status == 416 && resuming) {
    r.why = Why::Unsatisfiable;
    r.dropPart = true;
    r.error = kChanged;
    return r;
  }
  r.why = Why::Status;
  r.error = "HTTP " + std::to_string(answer.status);
  return r;
}

}  // namespace zp::dl
