// JSON writing as the page and the log expect it: compact, members in the
// object's own order (sorted for nlohmann::json, insertion order for
// ordered_json), "<", ">" and "&" as \u003c, \u003e, \u0026, U+2028 and U+2029
// escaped, and each invalid UTF-8 byte as \ufffd. Reading uses nlohmann/json
// behind read().
#pragma once

#include <cmath>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zp::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The text as a JSON string literal, quotation marks included.
std::string quote(std::string_view s);
void appendQuoted(std::string& out, std::string_view s);

template <class J>
Error append(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        appendQuoted(out, it.key());
        out += ':';
        if (Error e = append(out, it.value())) return e;
      }
      out += '}';
      return {};
    }
    case nlohmann::detail::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (Error err = append(out, e)) return err;
      }
      out += ']';
      return {};
    }
    case nlohmann::detail::value_t::string:
      appendQuoted(out, v.template get_ref<const typename J::string_t&>());
      return {};
    case nlohmann::detail::value_t::number_float: {
      const double d = v.template get<double>();
      if (!std::isfinite(d))
        return Error("json: unsupported value: " + std::string(std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
      out += v.dump();
      return {};
    }
    case nlohmann::detail::value_t::discarded: return Error("json: unsupported value: discarded");
    default:  // null, boolean, integers, binary are not produced here
      out += v.dump();
      return {};
  }
}

template <class J>
Result<std::string> write(const J& v) {
  std::string out;
  if (Error e = append(out, v)) return e;
  return out;
}

// The text with every \u escape of an unpaired surrogate and every invalid
// UTF-8 byte inside strings replaced by U+FFFD. The page's JSON.stringify
// writes a lone surrogate (a string cut inside a pair) as such an escape;
// the reader must take it as U+FFFD rather than reject the whole text.
std::string wellFormed(std::string_view text);

// The deepest nesting of arrays and objects in the text, strings skipped.
size_t nestingDepth(std::string_view text);

// Far deeper than anything the page sends, and shallow enough for the
// recursive copying and writing of a value to stay well within a thread's
// stack: a page message nested a few hundred thousand deep would otherwise
// overflow it.
inline constexpr size_t kMaxDepth = 1000;

// Reads one JSON text; the error is the reader's message, "json: exceeded
// max depth" for values nested more than kMaxDepth deep, or "json: NUL byte
// in the text" (no JSON text holds one, and the reader would take it for the
// end of the text and ignore what follows).
template <class J = Json>
Result<J> read(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return Error("json: NUL byte in the text");
  const std::string repaired = wellFormed(text);
  if (nestingDepth(repaired) > kMaxDepth) return Error("json: exceeded max depth");
  try {
    return J::parse(repaired);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace zp::json
