/*
 * Reads JSON text into an Activity, strict about value types but lenient about keys. Each member
 * of the object is tried against a table of text fields, a table of integer fields and then
 * "paused"; a key that matches none is ignored. The first value of the wrong type ends the parse
 * with an error naming its field.
 */
#include "discord/activity.h"

#include "base/fold.h"
#include "base/json.h"

namespace zp::discord {
namespace {

bool keyIs(std::string_view key, std::string_view want) { return keyFolds(key, want); }

std::string kind(const json::OrderedJson& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  // Callers deal with null beforehand, so only numbers get here.
  return "number " + v.dump();
}

// For {"start":1.5} the text is "json: cannot unmarshal number 1.5 into field activity.start of
// type int64".
Error mismatch(const json::OrderedJson& v, std::string_view field, std::string_view type) {
  return Error("json: cannot unmarshal " + kind(v) + " into field activity." + std::string(field) + " of type " +
               std::string(type));
}

}  // namespace

Result<Activity> parseActivity(std::string_view text) {
  auto read = json::read<json::OrderedJson>(text);
  if (!read.ok()) return read.error();
  const json::OrderedJson& doc = read.value();
  Activity a;
  if (doc.is_null()) return a;  // null reads as the empty record
  if (!doc.is_object()) return Error("json: cannot unmarshal " + kind(doc) + " into value of type activity");
  struct TextField {
    std::string_view key;
    std::string Activity::*field;
  };
  struct IntField {
    std::string_view key;
    int64_t Activity::*field;
  };
  static const TextField texts[] = {
      {"title", &Activity::Title}, {"sub", &Activity::Sub}, {"image", &Activity::Image}, {"url", &Activity::PageURL}};
  static const IntField ints[] = {{"start", &Activity::Start}, {"end", &Activity::End}};
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const auto& v = it.value();
    // A null leaves the field as it stands, be it the default or a value set by an earlier
    // matching key.
    if (v.is_null()) continue;
    for (const auto& f : texts) {
      if (!keyIs(it.key(), f.key)) continue;
      if (!v.is_string()) return mismatch(v, f.key, "string");
      a.*f.field = v.get<std::string>();
    }
    for (const auto& f : ints) {
      if (!keyIs(it.key(), f.key)) continue;
      // An unsigned value above INT64_MAX would turn negative in get<int64_t>, so
      // 9223372036854775808 is refused while 9223372036854775807 passes. A float such as 1.0 is
      // refused too.
      if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX))
        a.*f.field = v.get<int64_t>();
      else return mismatch(v, f.key, "int64");
    }
    if (keyIs(it.key(), "paused")) {
      if (!v.is_boolean()) return mismatch(v, "paused", "bool");
      a.Paused = v.get<bool>();
    }
  }
  return a;
}

}  // namespace zp::discord
