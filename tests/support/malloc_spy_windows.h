// Watches the COM task allocator, where a runtime hands out its strings, so a
// test can tell whether a block was freed.
#pragma once

#include <windows.h>
#include <objidl.h>

#include <mutex>
#include <set>

namespace zp::test {

class MallocSpy final : public IMallocSpy {
 public:
  // Registered once per process and never released: COM takes one spy only.
  static MallocSpy* install() {
    static MallocSpy* spy = [] {
      auto* s = new MallocSpy;
      return SUCCEEDED(CoRegisterMallocSpy(s)) ? s : nullptr;
    }();
    return spy;
  }
  // Allocated while the spy was registered and not freed since.
  bool alive(void* p) {
    std::lock_guard lock(mu_);
    return live_.count(p) != 0;
  }
  // Freed at some time while the spy was registered.
  bool freed(void* p) {
    std::lock_guard lock(mu_);
    return freed_.count(p) != 0;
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
  void* STDMETHODCALLTYPE PostAlloc(void* p) override {
    std::lock_guard lock(mu_);
    if (p) live_.insert(p);
    return p;
  }
  void* STDMETHODCALLTYPE PreFree(void* p, BOOL) override {
    std::lock_guard lock(mu_);
    live_.erase(p);
    freed_.insert(p);
    return p;
  }
  void STDMETHODCALLTYPE PostFree(BOOL) override {}
  SIZE_T STDMETHODCALLTYPE PreRealloc(void* p, SIZE_T cb, void** out, BOOL) override {
    std::lock_guard lock(mu_);
    live_.erase(p);
    *out = p;
    return cb;
  }
  void* STDMETHODCALLTYPE PostRealloc(void* p, BOOL) override {
    std::lock_guard lock(mu_);
    if (p) live_.insert(p);
    return p;
  }
  void* STDMETHODCALLTYPE PreGetSize(void* p, BOOL) override { return p; }
  SIZE_T STDMETHODCALLTYPE PostGetSize(SIZE_T cb, BOOL) override { return cb; }
  void* STDMETHODCALLTYPE PreDidAlloc(void* p, BOOL) override { return p; }
  int STDMETHODCALLTYPE PostDidAlloc(void*, BOOL, int actual) override { return actual; }
  void STDMETHODCALLTYPE PreHeapMinimize() override {}
  void STDMETHODCALLTYPE PostHeapMinimize() override {}

 private:
  std::mutex mu_;
  std::set<void*> live_;
  std::set<void*> freed_;
};

}  // namespace zp::test
