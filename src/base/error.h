// The one error and result type of the project: operations hand back a value
// together with an error that carries a message text and a kind; nothing is
// thrown across a module boundary. Code decides on the kind, never on the
// text, which is for people and the log.
#pragma once

#include <string>
#include <utility>

namespace zp {

// The errors some caller tells apart. Every other error is Other and known
// by its text alone; a new kind comes with the decision that needs it.
enum class ErrorKind {
  Other,
  HttpStatus,        // the server answered with a status instead of the file; Error::status() holds it
  NoSpace,           // the drive is (nearly) full
  InsecureRedirect,  // a redirect from https to plain http
  NotMarked,         // a finished file could not be marked as coming from the internet
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message) : msg_(std::move(message)), set_(true) {}
  Error(ErrorKind kind, std::string message) : msg_(std::move(message)), kind_(kind), set_(true) {}
  // An HTTP status that is not the answer wanted.
  static Error httpStatus(int status, std::string message) {
    Error e(ErrorKind::HttpStatus, std::move(message));
    e.status_ = status;
    return e;
  }

  explicit operator bool() const { return set_; }
  const std::string& message() const { return msg_; }
  ErrorKind kind() const { return kind_; }  // Other for no error
  int status() const { return status_; }    // the HTTP status of an HttpStatus error, else 0

  friend bool operator==(const Error& a, const Error& b) {
    return a.set_ == b.set_ && a.kind_ == b.kind_ && a.status_ == b.status_ && a.msg_ == b.msg_;
  }

 private:
  std::string msg_;
  ErrorKind kind_ = ErrorKind::Other;
  int status_ = 0;
  bool set_ = false;
};

// A value or an error. A default-constructed Result holds an empty value and no error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result() = default;
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : err_(std::move(err)) {}    // NOLINT(google-explicit-constructor)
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
