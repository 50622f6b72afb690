// The one error and result type of the project: operations hand back a value
// together with an error that carries a message text; nothing is thrown across
// a module boundary.
#pragma once

#include <string>
#include <utility>

namespace zp {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message) : msg_(std::move(message)), set_(true) {}

  explicit operator bool() const { return set_; }
  const std::string& message() const { return msg_; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.set_ == b.set_ && a.msg_ == b.msg_;
  }

 private:
  std::string msg_;
  bool set_ = false;
};

// A value or an error. A default-constructed Result holds an empty value and no error.
template <class T>
class Result {
 public:
  Result() = default;
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : err_(std::move(err)) {}   // NOLINT(google-explicit-constructor)
  Result(T value, Error err) : value_(std::move(value)), err_(std::move(err)) {}

  bool ok() const { return !err_; }
  const Error& error() const { return err_; }
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  T& operator*() & { return value_; }

 private:
  T value_{};
  Error err_;
};

}  // namespace zp
