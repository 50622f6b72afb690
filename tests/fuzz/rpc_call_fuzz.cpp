// The whole path of a web message: msgcb decodes it, finds the binding,
// decodes the arguments into the binding's parameter types, calls it and
// queues the script that settles the page's promise.
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "fuzz.h"
#include "webview/rpc.h"

using zp::fuzz::hex;
using zp::json::Json;
using zp::webview::Variadic;

namespace {

// Sends the fuzz bytes through msgcb and compares the queued script with a reply worked out
// independently from the same message. A static Fixture binds the handlers once and holds the
// recording host and log sink, whose records are cleared for each input. expected() repeats what
// the handlers return, using decode() for the arguments, so a handler, its bindings() row and its
// branch in expected() must change together. A message that does not decode must leave one log
// entry and no task; otherwise the single queued task is run by hand and its script taken apart.
class Host final : public zp::webview::HostOps {
 public:
  void Init(const std::string& s) override { inits.push_back(s); }
  void Eval(const std::string& s) override { evals.push_back(s); }
  void Dispatch(std::function<void()> t) override { queue.push_back(std::move(t)); }
  std::vector<std::string> inits, evals;
  std::vector<std::function<void()>> queue;
};

class Sink final : public zp::log::Sink {
 public:
  void write(std::string_view e) override { entries.emplace_back(e); }
  std::vector<std::string> entries;
};

// Parameter types of the bindings below, for the reference decoding.
enum class P { str, i64, boolean, bytes, f64, u16, i8, u32 };

struct Binding {
  std::vector<P> params;
  bool variadicStr = false;  // further arguments are strings
};

// Built once and kept, so expected() can hold references into it. Its size is also the number of
// stub scripts the Fixture demands, so a new row needs a matching Bind.
const std::map<std::string, Binding>& bindings() {
  static const std::map<std::string, Binding> b = {
      {"echo", {{}, false}},  // Variadic<Json>: anything, checked apart
      {"typed", {{P::str, P::i64, P::boolean, P::bytes, P::f64}}},
      {"count", {{P::u16}, true}},
      {"none", {{}}},
      {"small", {{P::i8, P::u32}}},
  };
  return b;
}

std::string kind(const Json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_null()) return "null";
  return "number " + v.dump();
}

// A decoded argument as the binding returns it, or the rejection text.
struct Arg {
  Json value;
  std::string err;
};

// The text names the kind of type but not its width: -1 for either u16 or u32 ends in "number -1
// into value of type uint".
Arg mismatch(const Json& v, const char* type) {
  return {nullptr, "json: cannot unmarshal " + kind(v) + " into value of type " + type};
}

template <class T>
Arg integer(const Json& v, const char* type) {
  if (v.is_null()) return {Json(T{}), ""};
  // The comparison is made in uint64_t before narrowing, so 200 for int8_t is seen to exceed 127
  // and falls through to the mismatch instead of wrapping to -56.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max()))
    return {Json(static_cast<T>(v.get<uint64_t>())), ""};
  // Unsigned values that were too large above must stay out of this branch, since reading them as
  // int64_t could turn them negative.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    const int64_t x = v.get<int64_t>();
    // For an unsigned T the minimum is 0, which refuses negatives here. The x < 0 test comes
    // before the cast because -5 as uint64_t would be huge and fail the upper bound.
    if (x >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
        (x < 0 || static_cast<uint64_t>(x) <= static_cast<uint64_t>(std::numeric_limits<T>::max())))
      return {Json(static_cast<T>(x)), ""};
  }
  return mismatch(v, type);
}

Arg decode(P p, const Json& v) {
  switch (p) {
    case P::str:
      if (v.is_null()) return {"", ""};
      return v.is_string() ? Arg{v, ""} : mismatch(v, "string");
    case P::boolean:
      if (v.is_null()) return {false, ""};
      return v.is_boolean() ? Arg{v, ""} : mismatch(v, "bool");
    case P::f64:
      if (v.is_null()) return {0.0, ""};
      return v.is_number() ? Arg{v.get<double>(), ""} : mismatch(v, "float64");
    case P::i64: return integer<int64_t>(v, "int");
    case P::u16: return integer<uint16_t>(v, "uint");
    case P::i8: return integer<int8_t>(v, "int");
    case P::u32: return integer<uint32_t>(v, "uint");
    case P::bytes: {
      if (v.is_null()) return {Json::array(), ""};
      if (!v.is_array()) return mismatch(v, "array");
      Json out = Json::array();
      for (const Json& e : v) {
        // A bad element rejects the whole argument with the element's own text: [1,256] reports
        // number 256 and "uint", not "array". A null element counts as 0.
        Arg a = integer<uint8_t>(e, "uint");
        if (!a.err.empty()) return a;
        out.push_back(a.value);
      }
      return {out, ""};
    }
  }
  return {};
}

// What the page should get: {true, value} resolves, {false, text} rejects.
std::pair<bool, Json> expected(const zp::webview::RpcMessage& m) {
  const auto it = bindings().find(m.Method);
  // A method without a binding is still answered: the promise resolves with null.
  if (it == bindings().end()) return {true, nullptr};
  const Binding& b = it->second;
  const auto& args = m.Params;
  if (m.Method == "echo") return {true, Json(args)};
  // The variadic tail counts as one parameter but may be empty: for "count" n is 2, so one
  // argument passes (1 + 1 is not below 2) and none is a mismatch.
  const size_t n = b.params.size() + (b.variadicStr ? 1 : 0);
  if (b.variadicStr ? args.size() + 1 < n : args.size() != n) return {false, "function arguments mismatch"};
  std::vector<Json> vals;
  for (size_t i = 0; i < args.size(); ++i) {
    Arg a = decode(i < b.params.size() ? b.params[i] : P::str, args[i]);
    // Arguments are decoded left to right and the first failure decides the text, so a bad later
    // argument also wins over a "fail:" string or a zero base.
    if (!a.err.empty()) return {false, a.err};
    vals.push_back(a.value);
  }
  if (m.Method == "typed") {
    const std::string s = vals[0].get<std::string>();
    if (s.rfind("fail:", 0) == 0) return {false, s.substr(5)};
    return {true, Json(vals)};
  }
  if (m.Method == "count") {
    // A null base decodes to 0 and so ends here too.
    if (vals[0] == 0) return {false, "base is zero"};
    return {true, Json(std::vector<Json>(vals.begin() + 1, vals.end()))};
  }
  // Both factors are widened first; the extreme -128 * 4294967295 = -549755813760 needs more than
  // 32 bits.
  if (m.Method == "small") return {true, vals[0].get<int64_t>() * vals[1].get<int64_t>()};
  return {true, nullptr};  // none
}

struct Fixture {
  Host host;
  zp::Mutex m;
  // Takes host and m by reference, so both must stay declared above it.
  zp::webview::Rpc rpc{host, m};
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();

  Fixture() {
    zp::log::setSink(sink);
    // A bind that did not take shows in the stub count checked below.
    (void)rpc.Bind("echo", [](Variadic<Json> args) { return Json(std::vector<Json>(args.begin(), args.end())); });
    (void)rpc.Bind(
        "typed", [](const std::string& s, int64_t n, bool b, std::vector<uint8_t> bytes, double d) -> zp::Result<Json> {
          if (s.rfind("fail:", 0) == 0) return zp::Error(s.substr(5));
          return Json::array({s, n, b, bytes, d});
        });
    (void)rpc.Bind("count", [](uint16_t base, Variadic<std::string> rest) {
      if (base == 0) return std::make_pair(std::vector<std::string>{}, zp::Error("base is zero"));
      return std::make_pair(std::vector<std::string>(rest.begin(), rest.end()), zp::Error());
    });
    (void)rpc.Bind("none", [] {});
    (void)rpc.Bind("small", [](int8_t a, uint32_t b) { return static_cast<int64_t>(a) * b; });
    ZP_FUZZ_CHECK(host.inits.size() == bindings().size(), "one stub script per binding");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  f.host.queue.clear();
  f.host.evals.clear();
  f.sink->entries.clear();

  f.rpc.msgcb(text);
  // Decoded a second time, apart from msgcb, to give expected() its input and the error text the
  // log must contain.
  auto msg = zp::webview::decodeMessage(text);
  if (!msg.ok()) {
    // Nothing reaches the page; the log says why.
    ZP_FUZZ_CHECK(f.host.queue.empty(), hex(text));
    ZP_FUZZ_CHECK(f.sink->entries.size() == 1 &&
                      f.sink->entries[0].find("invalid RPC message: " + msg.error().message()) != std::string::npos,
                  hex(text));
    return 0;
  }
  // Exactly one reply, and only through the UI thread's queue.
  ZP_FUZZ_CHECK(f.host.queue.size() == 1 && f.host.evals.empty() && f.sink->entries.empty(), hex(text));
  f.host.queue[0]();
  ZP_FUZZ_CHECK(f.host.evals.size() == 1, hex(text));
  const std::string& script = f.host.evals[0];

  // window._rpc[ID].resolve(JSON); window._rpc[ID] = undefined, or reject
  // with a JSON string; nothing else.
  const std::string id = std::to_string(msg->ID);
  const std::string head = "window._rpc[" + id + "].";
  const std::string tail = "); window._rpc[" + id + "] = undefined";
  // The length test must precede compare(), because script.size() - tail.size() would wrap around
  // on a script shorter than the tail.
  ZP_FUZZ_CHECK(script.rfind(head, 0) == 0 && script.size() >= head.size() + tail.size() &&
                    script.compare(script.size() - tail.size(), tail.size(), tail) == 0,
                script, "from", hex(text));
  std::string_view call(script);
  // The closing parenthesis belongs to the tail, so a null reply leaves "resolve(null" here, and
  // dropping the 8 characters of "resolve(" leaves plain JSON.
  call = call.substr(head.size(), call.size() - head.size() - tail.size());
  bool resolved;
  if (call.rfind("resolve(", 0) == 0) resolved = true;
  else if (call.rfind("reject(", 0) == 0) resolved = false;
  else ZP_FUZZ_CHECK(false, "neither resolve nor reject:", script);
  call.remove_prefix(resolved ? 8 : 7);
  // The JSON parser would accept a raw '<' inside a string, so this rule needs its own check.
  for (unsigned char c : call) ZP_FUZZ_CHECK(c >= 0x20 && c != '<', "unsafe byte in the reply", hex(script));
  Json arg;
  try {
    arg = Json::parse(call);
  } catch (const std::exception& e) {
    ZP_FUZZ_CHECK(false, "reply is not JSON:", e.what(), script);
  }
  if (!resolved) ZP_FUZZ_CHECK(arg.is_string(), script);

  const auto [ok, value] = expected(*msg);
  // Compared as parsed values, so the way the reply spells its JSON does not matter.
  ZP_FUZZ_CHECK(resolved == ok && arg == value, "got", script, "want", value.dump(), "from", hex(text));
  return 0;
}
