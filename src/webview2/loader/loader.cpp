// The WebView2 loader functions: the library on disk by name first, else the
// copy the program carries, mapped from memory once per process.
#include "webview2/loader/loader.h"

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/win.h"
#include "webview2/loader/loader_internal.h"
#include "webview2/loader/memory_module.h"

namespace zp::webviewloader {

namespace {

using GetVersionFn = HRESULT(STDMETHODCALLTYPE*)(const wchar_t* browserFolder, wchar_t** versionInfo);
using CreateEnvFn = HRESULT(STDMETHODCALLTYPE*)(const wchar_t* browserFolder, const wchar_t* userDataFolder,
                                                void* options, void* handler);

constexpr char kGetVersion[] = "GetAvailableCoreWebView2BrowserVersionString";
constexpr char kCreateEnv[] = "CreateCoreWebView2EnvironmentWithOptions";

// The library on disk. A failed lookup is tried again on the next call; a
// successful one stays.
struct Disk {
  std::mutex mu;
  HMODULE lib = nullptr;
  FARPROC getVersion = nullptr;
  FARPROC createEnv = nullptr;
};

Disk& disk() {
  static Disk d;
  return d;
}

Result<void*> diskProc(FARPROC Disk::*slot, const char* name) {
  Disk& d = disk();
  std::lock_guard lock(d.mu);
  if (!d.lib) {
    d.lib = LoadLibraryW(L"WebView2Loader");
    if (!d.lib) return Error(format("LoadLibrary WebView2Loader: %s", win::errorText(GetLastError())));
  }
  if (!(d.*slot)) {
    d.*slot = GetProcAddress(d.lib, name);
    if (!(d.*slot)) return Error(format("GetProcAddress %s: %s", name, win::errorText(GetLastError())));
  }
  return reinterpret_cast<void*>(d.*slot);
}

// The copy mapped from LoaderImage: attempted at most once, its outcome kept.
struct Memory {
  std::once_flag once;
  std::atomic<bool> attempted{false};
  std::unique_ptr<pe::MemoryModule> module;
  Error err;
  GetVersionFn getVersion = nullptr;
  CreateEnvFn createEnv = nullptr;
};

Memory& memory() {
  static Memory m;
  return m;
}

void mapLoaderImage(Memory& m) {
  auto loaded = pe::MemoryModule::load(LoaderImage());
  if (!loaded.ok()) {
    m.err = loaded.error();
  } else {
    m.module = std::move(loaded).value();
    auto getVersion = m.module->proc(kGetVersion);
    auto createEnv = m.module->proc(kCreateEnv);
    if (!getVersion.ok()) m.err = getVersion.error();
    else if (!createEnv.ok()) m.err = createEnv.error();
    else {
      m.getVersion = reinterpret_cast<GetVersionFn>(getVersion.value());
      m.createEnv = reinterpret_cast<CreateEnvFn>(createEnv.value());
    }
  }
  m.attempted.store(true, std::memory_order_release);
}

Error loadFromMemory(const Error& diskErr) {
  Memory& m = memory();
  std::call_once(m.once, [&m] { mapLoaderImage(m); });
  if (m.err)
    return Error(format("Unable to load WebView2Loader.dll from disk: %v -- or from memory: %v", diskErr, m.err));
  return Error();
}

}  // namespace

Result<std::string> GetInstalledVersion() {
  GetVersionFn fn = nullptr;
  if (auto p = diskProc(&Disk::getVersion, kGetVersion); p.ok()) {
    fn = reinterpret_cast<GetVersionFn>(p.value());
  } else {
    if (Error err = loadFromMemory(p.error())) return err;
    fn = memory().getVersion;
  }
  wchar_t* out = nullptr;
  const HRESULT hr = fn(nullptr, &out);
  std::string version;
  if (hr == S_OK && out) version = win::narrow(out);
  CoTaskMemFree(out);
  if (hr == S_OK) return version;
  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND): no runtime installed.
  if ((static_cast<uint32_t>(hr) & 0xFFFF) == ERROR_FILE_NOT_FOUND) return std::string();
  return Error(format("%s returned HRESULT 0x%X", kGetVersion, static_cast<uint32_t>(hr)));
}

std::pair<int32_t, Error> CreateCoreWebView2EnvironmentWithOptions(const wchar_t* browserFolder,
                                                                   const wchar_t* userDataFolder, void* options,
                                                                   void* handler) {
  CreateEnvFn fn = nullptr;
  if (auto p = diskProc(&Disk::createEnv, kCreateEnv); p.ok()) {
    fn = reinterpret_cast<CreateEnvFn>(p.value());
  } else {
    if (Error err = loadFromMemory(p.error())) return {0, err};
    fn = memory().createEnv;
  }
  return {fn(browserFolder, userDataFolder, options, handler), Error()};
}

namespace detail {

bool memoryAttempted() { return memory().attempted.load(std::memory_order_acquire); }

const pe::MemoryModule* memoryModule() {
  Memory& m = memory();
  return m.attempted.load(std::memory_order_acquire) ? m.module.get() : nullptr;
}

}  // namespace detail

}  // namespace zp::webviewloader
