// Small Win32/COM helpers of the Windows host: failed HRESULTs as errors,
// owners for runtime-allocated strings and COM references, and the UI
// thread's COM apartment.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace zp::w32 {

// The error of a failed call, carrying its status; no error otherwise.
Error CheckHRESULT(HRESULT hr, std::string_view call);

// Enters the single-threaded COM apartment on the calling thread; a failure
// is logged ("Warning: CoInitializeEx call failed: E=%08x") and start-up goes on.
HRESULT EnterApartment();

// A string the runtime allocated; freed with CoTaskMemFree.
class CoTaskString {
 public:
  CoTaskString() = default;
  CoTaskString(const CoTaskString&) = delete;
  CoTaskString& operator=(const CoTaskString&) = delete;
  ~CoTaskString() { CoTaskMemFree(p_); }

  LPWSTR* out() { return &p_; }
  const wchar_t* get() const { return p_; }
  // UTF-8; empty for no string.
  std::string text() const;

 private:
  LPWSTR p_ = nullptr;
};

// One COM reference, released when the owner goes.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ComRef(ComRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComRef& operator=(ComRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~ComRef() { reset(); }

  // Takes a new reference to p.
  static ComRef retain(T* p) {
    ComRef r;
    if (p) {
      p->AddRef();
      r.p_ = p;
    }
    return r;
  }

  // Takes over the reference p already carries (a freshly made object's).
  static ComRef adopt(T* p) {
    ComRef r;
    r.p_ = p;
    return r;
  }

  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  T** out() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace zp::w32
