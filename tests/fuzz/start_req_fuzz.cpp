// The start request the page hands zpDL("start"), and the file name it
// suggests as safeName cleans it.
#include <string>

#include "base/json.h"
#include "dl/manager.h"
#include "fuzz.h"

using zp::fuzz::hex;

namespace {

bool unsafe(unsigned char c) {
  return c < 0x20 || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
         c == '|';
}

void checkName(std::string_view in) {
  const std::string out = zp::dl::safeName(in);
  ZP_FUZZ_CHECK(!out.empty() && out.front() != '.', hex(in), hex(out));
  ZP_FUZZ_CHECK(out.size() <= 120 + 8, hex(in), hex(out));  // the cut, then "Zephlora" in front
  for (unsigned char c : out) ZP_FUZZ_CHECK(!unsafe(c), "a character Windows refuses", hex(in), hex(out));
  ZP_FUZZ_CHECK(out.front() != ' ' && out.back() != ' ', hex(in), hex(out));
  ZP_FUZZ_CHECK(out.find("  ") == std::string::npos && out.find(" .") == std::string::npos, hex(in), hex(out));
  // Valid text stays valid: the cut never splits a character.
  if (zp::fuzz::validUtf8(in)) ZP_FUZZ_CHECK(zp::fuzz::validUtf8(out), hex(in), hex(out));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkName(text);
  auto got = zp::dl::parseStartReq(text);
  if (!got.ok()) {
    ZP_FUZZ_CHECK(got.error().message() == "bad request", got.error().message(), hex(text));
    ZP_FUZZ_CHECK(
        !zp::json::read<zp::json::OrderedJson>(text).ok() || !zp::json::read<zp::json::OrderedJson>(text)->is_null(),
        "null is an empty request", hex(text));
    return 0;
  }
  const auto& r = got.value();
  checkName(r.File);
  // Written back with its own keys, the request reads as itself.
  zp::json::OrderedJson again = {{"url", r.URL}, {"file", r.File}, {"subUrl", r.SubURL}};
  zp::json::OrderedJson headers = zp::json::OrderedJson::object();
  for (const auto& [k, v] : r.Headers) headers[k] = v;
  again["headers"] = headers;
  if (r.Meta) again["meta"] = *r.Meta;
  auto written = zp::json::write(again);
  ZP_FUZZ_CHECK(written.ok(), hex(text));
  auto back = zp::dl::parseStartReq(*written);
  ZP_FUZZ_CHECK(back.ok(), hex(*written), "from", hex(text));
  ZP_FUZZ_CHECK(back->URL == r.URL && back->File == r.File && back->SubURL == r.SubURL && back->Headers == r.Headers,
                hex(*written), "from", hex(text));
  ZP_FUZZ_CHECK(back->Meta.has_value() == r.Meta.has_value() && (!r.Meta || *back->Meta == *r.Meta), hex(text));
  return 0;
}
