// The page's activity record, parsed from the JSON text it hands zpPresence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zp::discord {

struct Activity {
  std::string Title;    // "title"
  std::string Sub;      // "sub"
  int64_t Start = 0;    // "start"
  int64_t End = 0;      // "end"
  bool Paused = false;  // "paused"
  std::string Image;    // "image"
  std::string PageURL;  // "url", accepted and not used
};

// Keys match regardless of letter case, unknown keys are ignored, a missing
// key or null leaves the field empty. The error is the JSON reader's message.
Result<Activity> parseActivity(std::string_view text);

}  // namespace zp::discord
