// printf-like formatting with the log verbs %s %d %x %X %q %v and Go's
// semantics for them: %q quotes like strconv.Quote, %v of an absent error is
// "<nil>". Flags '0' and '-' and a width are honoured.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace zp {

class FmtArg {
 public:
  struct Nil {};
  using Value = std::variant<std::string_view, int64_t, uint64_t, double, bool, Nil, std::string>;

  FmtArg(std::string_view s) : v_(s) {}                      // NOLINT
  FmtArg(const std::string& s) : v_(std::string_view(s)) {}  // NOLINT
  FmtArg(const char* s) : v_(std::string_view(s)) {}         // NOLINT
  FmtArg(bool b) : v_(b) {}                                  // NOLINT
  FmtArg(double d) : v_(d) {}                                // NOLINT
  template <std::signed_integral I>
  FmtArg(I i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>) FmtArg(U u) : v_(static_cast<uint64_t>(u)) {}  // NOLINT
  FmtArg(const Error& e) {                                                        // NOLINT
    if (e) v_ = std::string_view(e.message());
    else v_ = Nil{};
  }
  FmtArg(const std::filesystem::path& p);  // NOLINT: UTF-8 text of the path

  const Value& value() const { return v_; }

 private:
  Value v_;
};

std::string vformat(std::string_view fmt, std::initializer_list<FmtArg> args);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  return vformat(fmt, {FmtArg(args)...});
}

// strconv.Quote: double quotes, Go escapes, non-printable runes as \x, \u or
// \U, each invalid UTF-8 byte as \x.
std::string quote(std::string_view s);

}  // namespace zp
