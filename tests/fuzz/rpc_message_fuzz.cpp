// The page's web messages: {"id", "method", "params"} records decoded by
// decodeMessage before any binding runs.
#include <cctype>
#include <string>

#include "fuzz.h"
#include "webview/rpc.h"

using zp::fuzz::foldToAscii;
using zp::fuzz::hex;
using zp::json::Json;
using zp::json::OrderedJson;
using zp::webview::RpcMessage;

namespace {

// The record as the reader rules state it: members taken in document order
// with keys compared regardless of case, a null member leaving the
// field alone (except params, which it empties), nothing else accepted but
// an int64 id, a string method and an array of params.
bool expected(const OrderedJson& doc, RpcMessage& out) {
  if (!doc.is_object()) return false;
  for (const auto& [key, v] : doc.items()) {
    const std::string k = foldToAscii(key);
    if (k == "id" && !v.is_null()) {
      if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t{INT64_MAX})
        out.ID = static_cast<int64_t>(v.get<uint64_t>());
      else if (v.is_number_integer() && !v.is_number_unsigned()) out.ID = v.get<int64_t>();
      else return false;
    } else if (k == "method" && !v.is_null()) {
      if (!v.is_string()) return false;
      out.Method = v.get<std::string>();
    } else if (k == "params") {
      if (!v.is_null() && !v.is_array()) return false;
      out.Params.clear();
      if (v.is_array())
        for (const auto& e : v) out.Params.push_back(Json::parse(e.dump()));
    }
  }
  return true;
}

bool same(const RpcMessage& a, const RpcMessage& b) {
  return a.ID == b.ID && a.Method == b.Method && a.Params == b.Params;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = zp::webview::decodeMessage(text);

  auto doc = zp::json::read<OrderedJson>(text);
  RpcMessage want;
  const bool accepts = doc.ok() && expected(*doc, want);
  ZP_FUZZ_CHECK(got.ok() == accepts, hex(text), got.ok() ? "accepted" : got.error().message());
  if (!got.ok()) {
    ZP_FUZZ_CHECK(!got.error().message().empty(), hex(text));
    return 0;
  }
  ZP_FUZZ_CHECK(same(*got, want), hex(text));

  // The record written back as the page would send it decodes to itself.
  OrderedJson again = OrderedJson::object();
  again["id"] = got->ID;
  again["method"] = got->Method;
  again["params"] = OrderedJson::array();
  for (const Json& p : got->Params) again["params"].push_back(OrderedJson::parse(p.dump()));
  auto written = zp::json::write(again);
  ZP_FUZZ_CHECK(written.ok(), hex(text));
  auto back = zp::webview::decodeMessage(*written);
  ZP_FUZZ_CHECK(back.ok() && same(*back, *got), hex(*written), "from", hex(text));
  return 0;
}
