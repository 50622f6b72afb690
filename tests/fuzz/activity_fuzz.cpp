// The activity record the page hands zpPresence as JSON text.
#include <string>

#include "base/json.h"
#include "discord/activity.h"
#include "fuzz.h"

using zp::discord::Activity;
using zp::fuzz::foldToAscii;
using zp::fuzz::hex;
using zp::json::OrderedJson;

namespace {

// Names a value's type in the wording the error comparison below relies on, so a change here must
// match the parser's messages exactly. A number carries its own text: 1.5 gives "number 1.5". Null
// would fall through to the number case, so callers deal with it first.
std::string kind(const OrderedJson& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  return "number " + v.dump();
}

// The record as its rules state it: members in document order, keys
// regardless of case, null and unknown members skipped, the first
// member of the wrong type ending the parse; null is the empty record.
zp::Result<Activity> expected(const OrderedJson& doc) {
  if (doc.is_null()) return Activity{};
  if (!doc.is_object()) return zp::Error("json: cannot unmarshal " + kind(doc) + " into value of type activity");
  Activity a;
  // Members that fold to the same key are applied in turn and the last one stands:
  // {"title":"a","TITLE":"b"} leaves "b", while a later null leaves the earlier value in place.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const OrderedJson& v = it.value();
    if (v.is_null()) continue;
    // Errors name the folded key, so a bad "TITLE" is reported as activity.title.
    const std::string k = foldToAscii(it.key());
    auto bad = [&](const char* type) {
      return zp::Error("json: cannot unmarshal " + kind(v) + " into field activity." + k + " of type " + type);
    };
    std::string* text = k == "title"   ? &a.Title
                        : k == "sub"   ? &a.Sub
                        : k == "image" ? &a.Image
                        : k == "url"   ? &a.PageURL
                                       : nullptr;
    int64_t* number = k == "start" ? &a.Start : k == "end" ? &a.End : nullptr;
    if (text) {
      if (!v.is_string()) return bad("string");
      *text = v.get<std::string>();
    } else if (number) {
      // is_number_integer() is also true for unsigned values, hence the exclusion in the second
      // branch: without it 9223372036854775808, one above INT64_MAX, would wrap to a negative
      // number instead of being refused. Fractions match neither branch and are refused too.
      if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t{INT64_MAX})
        *number = static_cast<int64_t>(v.get<uint64_t>());
      else if (v.is_number_integer() && !v.is_number_unsigned()) *number = v.get<int64_t>();
      else return bad("int64");
    } else if (k == "paused") {
      if (!v.is_boolean()) return bad("bool");
      a.Paused = v.get<bool>();
    }
  }
  return a;
}

bool same(const Activity& a, const Activity& b) {
  return a.Title == b.Title && a.Sub == b.Sub && a.Start == b.Start && a.End == b.End && a.Paused == b.Paused &&
         a.Image == b.Image && a.PageURL == b.PageURL;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = zp::discord::parseActivity(text);
  auto doc = zp::json::read<OrderedJson>(text);
  if (!doc.ok()) {
    // Text the reader refuses never reaches expected(), which needs a parsed document; the parser
    // has to pass the reader's message on unchanged.
    ZP_FUZZ_CHECK(!got.ok() && got.error().message() == doc.error().message(), "the reader's error, as it stands",
                  hex(text));
    return 0;
  }
  auto want = expected(*doc);
  ZP_FUZZ_CHECK(got.ok() == want.ok(), hex(text), got.ok() ? "accepted" : got.error().message());
  if (!got.ok()) {
    // Both sides must stop at the same member, since the message holds its key and type.
    ZP_FUZZ_CHECK(got.error() == want.error(), got.error().message(), "want", want.error().message(), hex(text));
    return 0;
  }
  ZP_FUZZ_CHECK(same(*got, *want), hex(text));

  // Written back with its own keys, the record reads as itself.
  const Activity& a = *got;
  // A list of pairs that each start with a string builds a JSON object, not an array.
  OrderedJson again = {{"title", a.Title},   {"sub", a.Sub},     {"start", a.Start}, {"end", a.End},
                       {"paused", a.Paused}, {"image", a.Image}, {"url", a.PageURL}};
  auto written = zp::json::write(again);
  ZP_FUZZ_CHECK(written.ok(), hex(text));
  auto back = zp::discord::parseActivity(*written);
  ZP_FUZZ_CHECK(back.ok() && same(*back, a), hex(*written), "from", hex(text));
  return 0;
}
