/*
 * Turns a web message into a call of a bound function, and the outcome into a script that settles
 * the page's promise. The stub numbers each call and keeps its resolve and reject under that
 * number in window._rpc; msgcb decodes the message, runs the callable on its own thread and queues
 * the settling script for the same number. The binding map is guarded by the host's mutex, which
 * is held for the map alone and not while a callable runs.
 */
#include "webview/rpc.h"

#include "base/fold.h"
#include "base/log.h"

namespace zp::webview {

std::string jsString(std::string_view s) { return json::quote(s); }

std::string stubScript(std::string_view name) {
  return "(function() { var name = " + jsString(name) + ";" +
         "\n\t\tvar RPC = window._rpc = (window._rpc || {nextSeq: 1});"
         "\n\t\twindow[name] = function() {"
         "\n\t\t  var seq = RPC.nextSeq++;"
         "\n\t\t  var promise = new Promise(function(resolve, reject) {"
         "\n\t\t\tRPC[seq] = {"
         "\n\t\t\t  resolve: resolve,"
         "\n\t\t\t  reject: reject,"
         "\n\t\t\t};"
         "\n\t\t  });"
         "\n\t\t  window.external.invoke(JSON.stringify({"
         "\n\t\t\tid: seq,"
         "\n\t\t\tmethod: name,"
         "\n\t\t\tparams: Array.prototype.slice.call(arguments),"
         "\n\t\t  }));"
         "\n\t\t  return promise;"
         "\n\t\t}"
         "\n\t})()";
}

namespace detail {

std::string kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    default: return "number " + v.dump();
  }
}

// For the number 3 where a string is wanted, the text is "json: cannot unmarshal number 3 into
// value of type string"; other kinds are named without their value.
Error mismatch(const Json& v, std::string_view type) {
  return Error("json: cannot unmarshal " + kindOf(v) + " into value of type " + std::string(type));
}

}  // namespace detail

namespace {

bool keyIs(std::string_view key, std::string_view want) { return keyFolds(key, want); }

std::string kindOf(const json::OrderedJson& v) { return detail::kindOf(Json(v)); }

}  // namespace

Result<RpcMessage> decodeMessage(std::string_view text) {
  auto read = json::read<json::OrderedJson>(text);
  if (!read.ok()) return read.error();
  const json::OrderedJson& doc = read.value();
  if (!doc.is_object()) return Error("json: cannot unmarshal " + kindOf(doc) + " into value of type rpcMessage");
  RpcMessage msg;
  // Members in document order, so a later spelling of a key wins, as keys match regardless of case.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const auto& v = it.value();
    if (keyIs(it.key(), "id")) {
      // A null leaves the ID as it stands, 0 or what an earlier spelling set, whereas a null for
      // params empties the list.
      if (v.is_null()) continue;
      if (v.is_number_unsigned()) {
        // The reader holds non-negative numbers as unsigned, so one above the int64 maximum is
        // refused here, before the cast could turn it negative.
        if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          return Error("json: cannot unmarshal number " + v.dump() + " into value of type int64");
        msg.ID = static_cast<int64_t>(v.get<uint64_t>());
      } else if (v.is_number_integer()) {
        msg.ID = v.get<int64_t>();
      } else {
        return Error("json: cannot unmarshal " + kindOf(v) + " into value of type int64");
      }
    } else if (keyIs(it.key(), "method")) {
      if (v.is_null()) continue;
      if (!v.is_string()) return Error("json: cannot unmarshal " + kindOf(v) + " into value of type string");
      msg.Method = v.get<std::string>();
    } else if (keyIs(it.key(), "params")) {
      if (v.is_null()) {
        msg.Params.clear();
        continue;
      }
      if (!v.is_array()) return Error("json: cannot unmarshal " + kindOf(v) + " into value of type []json.RawMessage");
      msg.Params.clear();
      for (const auto& e : v) msg.Params.emplace_back(Json(e));
    }
  }
  return msg;
}

void Rpc::bindGeneric(const std::string& name, Generic fn) {
  {
    MutexLock lock(m_);
    bindings_[name] = std::move(fn);
  }
  host_.Init(stubScript(name));
}

CallResult Rpc::callbinding(const RpcMessage& msg) {
  Generic fn;
  {
    MutexLock lock(m_);
    auto it = bindings_.find(msg.Method);
    // An unknown method gives neither value nor error, which msgcb resolves with null.
    if (it == bindings_.end()) return {};
    // Copied so that it runs with the mutex released: a callable may call Bind or Dispatch, which
    // lock it themselves.
    fn = it->second;
  }
  return fn(msg.Params);
}

void Rpc::msgcb(std::string_view message, Caller caller) {
  auto decoded = decodeMessage(message);
  if (!decoded.ok()) {
    log::printf("invalid RPC message: %v", decoded.error());
    return;
  }
  const std::string id = std::to_string(decoded->ID);
  caller_ = std::move(caller);
  const CallResult r = callbinding(*decoded);
  // Taken out before the caller is cleared, since the reply is only queued here and runs after
  // caller() is empty again.
  const std::string document = std::move(caller_.document);
  caller_ = {};

  auto settle = [&](std::string_view how, const std::string& arg) {
    std::string script =
        "window._rpc[" + id + "]." + std::string(how) + "(" + arg + "); window._rpc[" + id + "] = undefined";
    host_.Dispatch([host = &host_, document, script = std::move(script)] { host->EvalIn(document, script); });
  };
  if (r.err) {
    settle("reject", jsString(r.err.message()));
    return;
  }
  std::string text = "null";
  if (r.value) {
    auto written = json::write(*r.value);
    // A value that cannot be written as JSON still settles the promise, as a rejection, so the
    // page is not left waiting.
    if (!written.ok()) {
      settle("reject", jsString(written.error().message()));
      return;
    }
    text = std::move(written).value();
  }
  settle("resolve", text);
}

}  // namespace zp::webview
