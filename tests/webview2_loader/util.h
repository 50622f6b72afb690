// Shared pieces of the loader tests under Wine.
#pragma once

#include <windows.h>
#include <objidl.h>

#include <atomic>
#include <string>
#include <vector>

namespace zp::loadertest {

// The folder of the test program, where the fixture DLLs are built.
inline std::wstring exeDir() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring p(buf, n);
  return p.substr(0, p.find_last_of(L"\\/"));
}

inline long envNumber(const wchar_t* name) {
  wchar_t buf[32];
  const DWORD n = GetEnvironmentVariableW(name, buf, 32);
  return n && n < 32 ? std::wcstol(buf, nullptr, 10) : 0;
}

inline void setEnv(const wchar_t* name, const wchar_t* value) { SetEnvironmentVariableW(name, value); }

// Sees every block the COM task allocator frees.
class FreeSpy : public IMallocSpy {
 public:
  static FreeSpy& install() {
    static FreeSpy* spy = [] {
      auto* s = new FreeSpy;
      if (FAILED(CoRegisterMallocSpy(s))) return static_cast<FreeSpy*>(nullptr);
      return s;
    }();
    return *spy;
  }
  bool freed(void* p) const {
    for (size_t i = 0; i < count_.load(); ++i)
      if (freed_[i] == p) return true;
    return false;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IMallocSpy) {
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  SIZE_T STDMETHODCALLTYPE PreAlloc(SIZE_T cb) override { return cb; }
  void* STDMETHODCALLTYPE PostAlloc(void* p) override { return p; }
  void* STDMETHODCALLTYPE PreFree(void* p, BOOL) override {
    const size_t i = count_.fetch_add(1);
    if (i < kMax) freed_[i] = p;
    else count_ = kMax;
    return p;
  }
  void STDMETHODCALLTYPE PostFree(BOOL) override {}
  SIZE_T STDMETHODCALLTYPE PreRealloc(void* p, SIZE_T cb, void** out, BOOL) override {
    *out = p;
    return cb;
  }
  void* STDMETHODCALLTYPE PostRealloc(void* p, BOOL) override { return p; }
  void* STDMETHODCALLTYPE PreGetSize(void* p, BOOL) override { return p; }
  SIZE_T STDMETHODCALLTYPE PostGetSize(SIZE_T cb, BOOL) override { return cb; }
  void* STDMETHODCALLTYPE PreDidAlloc(void* p, BOOL) override { return p; }
  int STDMETHODCALLTYPE PostDidAlloc(void*, BOOL, int actual) override { return actual; }
  void STDMETHODCALLTYPE PreHeapMinimize() override {}
  void STDMETHODCALLTYPE PostHeapMinimize() override {}

 private:
  static constexpr size_t kMax = 4096;
  void* freed_[kMax] = {};
  std::atomic<size_t> count_{0};
};

}  // namespace zp::loadertest

namespace zp::loadertest {

// ASCII only, for messages.
inline std::string narrow(const wchar_t* s) {
  std::string o;
  for (; *s; ++s) o += static_cast<char>(*s);
  return o;
}

}  // namespace zp::loadertest
