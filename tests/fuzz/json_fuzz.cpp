// The JSON reader wrapper and writer: what the page sends is read through
// json::read, and what goes back is written by json::write and json::quote.
#include <algorithm>
#include <optional>
#include <string>

#include "base/json.h"
#include "fuzz.h"

using zp::fuzz::hex;
using zp::json::Json;
using zp::json::OrderedJson;

namespace {

// What the writers promise beyond valid JSON: no raw "<", ">", "&", control
// characters, U+2028/U+2029 or invalid UTF-8, so the text is safe inside a
// script element and in every JavaScript source.
void checkSafe(const std::string& w, std::string_view input) {
  for (unsigned char c : w) ZP_FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&', hex(w), "from", hex(input));
  ZP_FUZZ_CHECK(w.find("\xE2\x80\xA8") == w.npos && w.find("\xE2\x80\xA9") == w.npos, hex(w));
  ZP_FUZZ_CHECK(zp::fuzz::validUtf8(w), hex(w));
}

size_t depth(const Json& v) {
  size_t d = 0;
  if (v.is_structured())
    for (const Json& e : v) d = std::max(d, depth(e));
  return v.is_structured() ? d + 1 : 0;
}

template <class J>
void roundTrip(const J& v, std::string_view input) {
  auto w = zp::json::write(v);
  // Values read from text hold no NaN or infinity, so writing cannot fail.
  ZP_FUZZ_CHECK(w.ok(), w.ok() ? "" : w.error().message(), "from", hex(input));
  checkSafe(*w, input);
  J back;
  try {
    back = J::parse(*w);  // strict: no repair of the writer's output
  } catch (const std::exception& e) {
    ZP_FUZZ_CHECK(false, "written text does not parse:", e.what(), hex(*w));
  }
  ZP_FUZZ_CHECK(back == v, hex(*w), "from", hex(input));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Repair is idempotent, and leaves text that a strict reader takes alone.
  const std::string wf = zp::json::wellFormed(text);
  ZP_FUZZ_CHECK(zp::json::wellFormed(wf) == wf, hex(text));
  // nlohmann's reader on its own, which stops at a NUL byte as if the text
  // ended there: no JSON text holds a raw NUL.
  std::optional<Json> strict;
  try {
    if (text.find('\0') == text.npos) strict = Json::parse(text);
  } catch (const std::exception&) {
  }
  if (strict) ZP_FUZZ_CHECK(wf == text, "well-formed JSON changed by repair:", hex(text));

  auto r = zp::json::read(text);
  if (text.find('\0') != text.npos) ZP_FUZZ_CHECK(!r.ok(), "a NUL byte read as the end", hex(text));
  // What a strict reader takes is read alike, unless nested too deep.
  if (strict) ZP_FUZZ_CHECK(r.ok() == (depth(*strict) <= zp::json::kMaxDepth), hex(text));
  if (strict && r.ok()) ZP_FUZZ_CHECK(*r == *strict, hex(text));
  if (r.ok()) {
    roundTrip(*r, text);
  } else {
    ZP_FUZZ_CHECK(!r.error().message().empty(), hex(text));
  }
  // Member order is kept by the ordered reader and its writing.
  if (auto o = zp::json::read<OrderedJson>(text); o.ok()) {
    ZP_FUZZ_CHECK(r.ok(), hex(text));
    roundTrip(*o, text);
  } else {
    ZP_FUZZ_CHECK(!r.ok(), hex(text));
  }

  // Any bytes quote to one JSON string holding the same text, each invalid
  // UTF-8 byte as U+FFFD.
  const std::string q = zp::json::quote(text);
  checkSafe(q, text);
  try {
    const Json s = Json::parse(q);
    ZP_FUZZ_CHECK(s.is_string() && s.get<std::string>() == zp::fuzz::replaceInvalidUtf8(text), hex(q), "from",
                  hex(text));
  } catch (const std::exception& e) {
    ZP_FUZZ_CHECK(false, "quoted text does not parse:", e.what(), hex(q));
  }
  return 0;
}
