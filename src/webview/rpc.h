// Binding RPC: page script calls named native functions and gets a promise.
// Typed C++ callables are adapted to one generic form that takes the call's
// JSON arguments and gives a JSON value or an error.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "webview/host.h"

namespace zp::webview {

using json::Json;

// The last parameter of a variadic callable: takes every argument from its
// position on.
template <class T>
struct Variadic : std::vector<T> {
  using std::vector<T>::vector;
};

struct RpcMessage {
  int64_t ID = 0;
  std::string Method;
  std::vector<Json> Params;
};

// Who made a call, as the host knows it: the document its reply must reach
// (the host's own name for it, empty when the host has none) and that
// document's address.
struct Caller {
  std::string document;
  std::string address;
};

struct CallResult {
  std::optional<Json> value;  // none resolves with null
  Error err;
};

using Generic = std::function<CallResult(const std::vector<Json>& args)>;

// The text as a JSON string literal.
std::string jsString(std::string_view s);
// The stub script that defines window[name] in every document.
std::string stubScript(std::string_view name);
// Decodes one web message into a call record; the error is the reader's text.
Result<RpcMessage> decodeMessage(std::string_view text);

namespace detail {

template <class T>
struct IsVariadic : std::false_type {};
template <class T>
struct IsVariadic<Variadic<T>> : std::true_type {
  using elem = T;
};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
// Results of more than two parts (a tuple of three or more) cannot be bound.
template <class T>
struct TooManyParts : std::false_type {};
template <class... T>
struct TooManyParts<std::tuple<T...>> : std::bool_constant<(sizeof...(T) > 2)> {};

std::string kindOf(const Json& v);
Error mismatch(const Json& v, std::string_view type);

template <class T>
Result<T> decodeValue(const Json& v) {
  if (v.is_null()) return T{};
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return mismatch(v, "string");
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return mismatch(v, "bool");
    return v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    constexpr std::string_view name = std::is_signed_v<T> ? "int" : "uint";
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      const int64_t x = v.get<int64_t>();
      if (std::in_range<T>(x)) return static_cast<T>(x);
    } else if (v.is_number_unsigned()) {
      const uint64_t x = v.get<uint64_t>();
      if (std::in_range<T>(x)) return static_cast<T>(x);
    }
    return mismatch(v, name);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return mismatch(v, "float64");
    return v.get<T>();
  } else if constexpr (IsVector<T>::value || IsVariadic<T>::value) {
    if (!v.is_array()) return mismatch(v, "array");
    T out;
    for (const Json& e : v) {
      auto d = decodeValue<typename T::value_type>(e);
      if (!d.ok()) return d.error();
      out.push_back(std::move(d).value());
    }
    return out;
  } else if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else {
    static_assert(!sizeof(T), "parameter type cannot be filled from JSON");
  }
}

template <class T>
Json encodeValue(const T& v) {
  if constexpr (std::is_same_v<T, Json>) return v;
  else return Json(v);
}

template <class F>
struct Traits : Traits<decltype(&F::operator())> {};
template <class R, class... A>
struct Traits<R (*)(A...)> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
};
template <class R, class... A>
struct Traits<R(A...)> : Traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct Traits<R (C::*)(A...)> : Traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct Traits<R (C::*)(A...) const> : Traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct Traits<R (C::*)(A...) noexcept> : Traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct Traits<R (C::*)(A...) const noexcept> : Traits<R (*)(A...)> {};

template <class F, class = void>
struct Callable : std::false_type {};
template <class F>
struct Callable<F, std::void_t<typename Traits<F>::result>> : std::true_type {};

template <class R>
CallResult toCallResult(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, Error>) {
    return {std::nullopt, r};
  } else if constexpr (IsResult<T>::value) {
    if (!r.ok()) return {std::nullopt, r.error()};
    return {encodeValue(r.value()), {}};
  } else if constexpr (IsPair<T>::value) {
    if constexpr (std::is_same_v<typename T::second_type, Error>) {
      if (r.second) return {std::nullopt, r.second};
      return {encodeValue(r.first), {}};
    } else {
      return {std::nullopt, Error("second return value must be an error")};
    }
  } else {
    return {encodeValue(r), {}};
  }
}

// Decodes args into the callable's parameter tuple and calls it.
template <class F, class Args, size_t... I>
CallResult invoke(F& fn, const std::vector<Json>& args, std::index_sequence<I...>) {
  constexpr size_t n = sizeof...(I);
  using Last = std::tuple_element_t<n - 1, Args>;
  constexpr bool variadic = IsVariadic<Last>::value;
  const size_t k = args.size();
  if (variadic ? k + 1 < n : k != n) return {std::nullopt, Error("function arguments mismatch")};

  Args decoded;
  Error err;
  auto fill = [&](auto& slot, size_t i) {
    using P = std::decay_t<decltype(slot)>;
    if (err) return;
    if constexpr (IsVariadic<P>::value) {
      if (i == n - 1) {
        for (size_t j = i; j < k; ++j) {
          auto d = decodeValue<typename IsVariadic<P>::elem>(args[j]);
          if (!d.ok()) {
            err = d.error();
            return;
          }
          slot.push_back(std::move(d).value());
        }
        return;
      }
    }
    auto d = decodeValue<P>(args[i]);
    if (!d.ok()) err = d.error();
    else slot = std::move(d).value();
  };
  (fill(std::get<I>(decoded), I), ...);
  if (err) return {std::nullopt, err};

  using R = decltype(std::apply(fn, std::move(decoded)));
  if constexpr (std::is_void_v<R>) {
    std::apply(fn, std::move(decoded));
    return {};
  } else {
    return toCallResult(std::apply(fn, std::move(decoded)));
  }
}

template <class F>
Generic adapt(F fn) {
  using Args = typename Traits<F>::args;
  using R = typename Traits<F>::result;
  static_assert(!TooManyParts<std::decay_t<R>>::value, "function may only return a value or a value+error");
  constexpr size_t n = std::tuple_size_v<Args>;
  return [fn = std::move(fn)](const std::vector<Json>& args) mutable -> CallResult {
    if constexpr (n == 0) {
      if (!args.empty()) return {std::nullopt, Error("function arguments mismatch")};
      if constexpr (std::is_void_v<R>) {
        fn();
        return {};
      } else {
        return toCallResult(fn());
      }
    } else {
      return invoke<F, Args>(fn, args, std::make_index_sequence<n>{});
    }
  };
}

}  // namespace detail

class Rpc {
 public:
  // m is the host's mutex, shared with its dispatch queue.
  Rpc(HostOps& host, Mutex& m) : host_(host), m_(m) {}

  // Registers the callable under the name and installs its stub.
  template <class F>
  Error Bind(const std::string& name, F fn) {
    static_assert(detail::Callable<F>::value, "only functions can be bound");
    bindGeneric(name, detail::adapt(std::move(fn)));
    return {};
  }

  // Handles one web message from the page; its reply goes to the caller's
  // document alone.
  void msgcb(std::string_view message, Caller caller = {});

  CallResult callbinding(const RpcMessage& msg);

  // The caller of the call being handled (UI thread, inside a bound callable).
  const Caller& caller() const { return caller_; }

 private:
  void bindGeneric(const std::string& name, Generic fn);

  HostOps& host_;
  Mutex& m_;
  std::map<std::string, Generic> bindings_ GUARDED_BY(m_);
  Caller caller_;  // UI thread
};

}  // namespace zp::webview
