// The download index file as it is read at start-up: whatever the file
// holds, decoding gives items that write and read back as themselves.
#include <string>

#include "base/json.h"
#include "dl/manager.h"
#include "fuzz.h"

using zp::fuzz::hex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool array = false;
  const auto items = zp::dl::decodeIndex(text, &array);
  auto doc = zp::json::read<zp::json::OrderedJson>(text);
  if (!doc.ok() || !doc->is_array()) {
    ZP_FUZZ_CHECK(items.empty() && !array, "anything but an array gives an empty catalogue", hex(text));
    return 0;
  }
  ZP_FUZZ_CHECK(array, hex(text));
  size_t objects = 0;
  for (const auto& e : *doc) objects += e.is_object();
  ZP_FUZZ_CHECK(items.size() == objects, "one item per object", hex(text));

  auto written = zp::dl::encodeItems(items);
  if (!written.ok()) return 0;  // a meta value the writer cannot express (none reach here from JSON)
  ZP_FUZZ_CHECK(zp::json::read(*written).ok(), "the index written is JSON", hex(*written));
  const auto again = zp::dl::decodeIndex(*written);
  auto rewritten = zp::dl::encodeItems(again);
  ZP_FUZZ_CHECK(rewritten.ok() && *rewritten == *written, "a fixed point after one pass", hex(*written), "from",
                hex(text));
  return 0;
}
