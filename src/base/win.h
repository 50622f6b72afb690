// Windows-only helpers: UTF-16 at the API boundary, system error texts and
// owners that close what the system hands out.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/utf.h"

namespace zp::win {

// wchar_t is UTF-16 on Windows.
inline std::wstring wide(std::string_view s) {
  const std::u16string u = utf::toUtf16(s);
  return std::wstring(u.begin(), u.end());
}

inline std::string narrow(std::wstring_view s) {
  return utf::fromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}

inline std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n ? std::wstring(buf, n) : L"";
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
    text.pop_back();
  if (text.empty()) return "Windows error " + std::to_string(code);
  return narrow(text);
}

// One value the system handed out, freed by Free when its owner goes; moves,
// never copies. A null value is none, and with InvalidIsNone so is
// INVALID_HANDLE_VALUE, which the file and search calls give on failure.
template <class H, class Free, bool InvalidIsNone = false>
class Owned {
 public:
  constexpr Owned() = default;
  explicit Owned(H h) : h_(h) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& o) noexcept : h_(o.release()) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Owned() { reset(); }

  H get() const { return h_; }
  explicit operator bool() const { return !none(h_); }
  // Hands the value over without freeing it.
  H release() { return std::exchange(h_, H{}); }
  void reset(H h = H{}) {
    const H old = std::exchange(h_, h);
    if (!none(old)) Free{}(old);
  }
  // For a call that writes the value through a pointer; frees the one held first.
  H* put() {
    reset();
    return &h_;
  }

 private:
  static bool none(H h) {
    if constexpr (InvalidIsNone) return h == H{} || h == INVALID_HANDLE_VALUE;
    else return h == H{};
  }

  H h_{};
};

namespace detail {
struct CloseHandleFn {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
struct FindCloseFn {
  void operator()(HANDLE h) const { FindClose(h); }
};
}  // namespace detail

// A kernel object's handle: files, pipes, events, mutexes, processes, threads.
using Handle = Owned<HANDLE, detail::CloseHandleFn, true>;
// A FindFirstFile search.
using FindHandle = Owned<HANDLE, detail::FindCloseFn, true>;

}  // namespace zp::win
