// The WebView2 loader functions, from the first copy of the library that can
// be had: the loader file the shell placed, a library found by name (already
// loaded, or beside the program), a second copy written to a folder of its own
// in the temporary folder, or the carried image mapped from memory.
#include "webview2/loader/loader.h"

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/random.h"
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

// Libraries a loader copy needs come from its own folder, the system's or
// one the program added, never from the working folder or PATH.
constexpr DWORD kOwnFolderAndSystem =
    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_USER_DIRS;

std::string modulePath(HMODULE m) {
  wchar_t buf[MAX_PATH * 2];
  const DWORD n = GetModuleFileNameW(m, buf, static_cast<DWORD>(std::size(buf)));
  return n ? win::narrow(std::wstring_view(buf, n)) : std::string("?");
}

// Which copy answers is logged once, when it first does.
std::once_flag gReported;
void report(const std::string& line) {
  std::call_once(gReported, [&] { log::print(line); });
}

// The library on disk: the loader file, or one found by name. A failed
// lookup is tried again on the next call; a successful one stays.
struct Disk {
  Mutex mu;
  HMODULE lib GUARDED_BY(mu) = nullptr;
  bool isLoaderFile GUARDED_BY(mu) = false;
  FARPROC getVersion GUARDED_BY(mu) = nullptr;
  FARPROC createEnv GUARDED_BY(mu) = nullptr;
};

Disk& disk() {
  static Disk d;
  return d;
}

Result<void*> diskProc(FARPROC Disk::*slot, const char* name) {
  Disk& d = disk();
  MutexLock lock(d.mu);
  if (!d.lib) {
    // Reuses a module of that name already in the process; else the
    // program's folder, the system's and the folders the program added.
    d.lib = LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!d.lib) return Error(format("LoadLibrary WebView2Loader: %s", win::errorText(GetLastError())));
  }
  if (!(d.*slot)) {
    d.*slot = GetProcAddress(d.lib, name);
    if (!(d.*slot)) return Error(format("GetProcAddress %s: %s", name, win::errorText(GetLastError())));
  }
  report(d.isLoaderFile ? format("WebView2 loader: the loader file %s", modulePath(d.lib))
                        : format("WebView2 loader: %s, found by name", modulePath(d.lib)));
  return reinterpret_cast<void*>(d.*slot);
}

// The functions of a copy that is not the disk library: the second copy or
// the mapped one. Each is attempted at most once, its outcome kept.
struct Copy {
  std::once_flag once;
  std::atomic<bool> attempted{false};
  Error err;
  GetVersionFn getVersion = nullptr;
  CreateEnvFn createEnv = nullptr;
};

template <class Lookup>
void resolve(Copy& c, Lookup&& lookup) {
  auto getVersion = lookup(kGetVersion);
  auto createEnv = lookup(kCreateEnv);
  if (!getVersion.ok()) c.err = getVersion.error();
  else if (!createEnv.ok()) c.err = createEnv.error();
  else {
    c.getVersion = reinterpret_cast<GetVersionFn>(getVersion.value());
    c.createEnv = reinterpret_cast<CreateEnvFn>(createEnv.value());
  }
}

// The second copy: LoaderImage written to a new folder of a random name in
// the temporary folder, for when the data folder's copy cannot be written or
// loaded. The folder is left behind: a loaded library cannot be deleted.
struct Second {
  Copy copy;
  HMODULE lib = nullptr;
  std::string path;
};

Second& second() {
  static Second s;
  return s;
}

Error writeSecondCopy(std::string& path) {
  const std::span<const unsigned char> image = LoaderImage();
  if (image.empty()) return Error("the program carries no loader");
  wchar_t tmp[MAX_PATH + 1];
  const DWORD n = GetTempPathW(static_cast<DWORD>(std::size(tmp)), tmp);
  if (n == 0 || n > MAX_PATH) return Error(format("no temporary folder: %s", win::errorText(GetLastError())));
  auto token = randomHex(8);
  if (!token.ok()) return token.error();
  const std::wstring folder = std::wstring(tmp, n) + L"Zephlora-" + win::wide(token.value());
  // A new folder, so nobody else's file is loaded in its place.
  if (!CreateDirectoryW(folder.c_str(), nullptr))
    return Error(format("creating %s: %s", win::narrow(folder), win::errorText(GetLastError())));
  const std::wstring file = folder + L"\\WebView2Loader.dll";
  path = win::narrow(file);
  // Closed on the way out, before the copy is loaded: it is open without sharing.
  const win::Handle h(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return Error(format("creating %s: %s", path, win::errorText(GetLastError())));
  DWORD wrote = 0;
  const BOOL ok = WriteFile(h.get(), image.data(), static_cast<DWORD>(image.size()), &wrote, nullptr);
  const DWORD writeErr = GetLastError();
  if (!ok || wrote != image.size()) return Error(format("writing %s: %s", path, win::errorText(writeErr)));
  return Error();
}

Copy& secondCopy() {
  Second& s = second();
  std::call_once(s.copy.once, [&s] {
    if (Error err = writeSecondCopy(s.path)) {
      s.copy.err = err;
    } else if (!(s.lib = LoadLibraryExW(win::wide(s.path).c_str(), nullptr, kOwnFolderAndSystem))) {
      s.copy.err = Error(format("loading %s: %s", s.path, win::errorText(GetLastError())));
    } else {
      resolve(s.copy, [&s](const char* name) -> Result<void*> {
        if (FARPROC p = GetProcAddress(s.lib, name)) return reinterpret_cast<void*>(p);
        return Error(format("GetProcAddress %s: %s", name, win::errorText(GetLastError())));
      });
    }
    s.copy.attempted.store(true, std::memory_order_release);
  });
  return s.copy;
}

// The copy mapped from LoaderImage.
struct Memory {
  Copy copy;
  std::unique_ptr<pe::MemoryModule> module;
};

Memory& memory() {
  static Memory m;
  return m;
}

Copy& memoryCopy() {
  Memory& m = memory();
  std::call_once(m.copy.once, [&m] {
    auto loaded = pe::MemoryModule::load(LoaderImage());
    if (!loaded.ok()) {
      m.copy.err = loaded.error();
    } else {
      m.module = std::move(loaded).value();
      resolve(m.copy, [&m](const char* name) { return m.module->proc(name); });
    }
    m.copy.attempted.store(true, std::memory_order_release);
  });
  return m.copy;
}

// The copy to use when the disk library cannot be had, or the error naming
// every attempt.
Result<const Copy*> fallback(const Error& diskErr) {
  Copy& s = secondCopy();
  if (!s.err) {
    report(format("WebView2 loader: a second copy at %s", second().path));
    return &s;
  }
  Copy& m = memoryCopy();
  if (m.err)
    return Error(format("Unable to load WebView2Loader.dll from disk: %v; second copy: %v -- or from memory: %v",
                        diskErr, s.err, m.err));
  report("WebView2 loader: the built-in copy, mapped from memory");
  return &m;
}

}  // namespace

Error LoadLoaderFile(const std::string& path) {
  Disk& d = disk();
  MutexLock lock(d.mu);
  HMODULE m = LoadLibraryExW(win::wide(path).c_str(), nullptr, kOwnFolderAndSystem);
  if (!m) return Error(win::errorText(GetLastError()));
  if (!d.lib) {
    d.lib = m;
    d.isLoaderFile = true;
  }
  return Error();
}

Result<std::string> GetInstalledVersion() {
  GetVersionFn fn = nullptr;
  if (auto p = diskProc(&Disk::getVersion, kGetVersion); p.ok()) {
    fn = reinterpret_cast<GetVersionFn>(p.value());
  } else {
    auto copy = fallback(p.error());
    if (!copy.ok()) return copy.error();
    fn = copy.value()->getVersion;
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
    auto copy = fallback(p.error());
    if (!copy.ok()) return {0, copy.error()};
    fn = copy.value()->createEnv;
  }
  return {fn(browserFolder, userDataFolder, options, handler), Error()};
}

namespace detail {

bool memoryAttempted() { return memory().copy.attempted.load(std::memory_order_acquire); }

const pe::MemoryModule* memoryModule() {
  Memory& m = memory();
  return m.copy.attempted.load(std::memory_order_acquire) ? m.module.get() : nullptr;
}

bool secondCopyAttempted() { return second().copy.attempted.load(std::memory_order_acquire); }

std::string secondCopyPath() {
  Second& s = second();
  return s.copy.attempted.load(std::memory_order_acquire) ? s.path : std::string();
}

}  // namespace detail

}  // namespace zp::webviewloader
