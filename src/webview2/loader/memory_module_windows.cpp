/*
 * Turns the bytes of a DLL into a running library by doing the system loader's steps by hand, with
 * the parsing left to the pe_image functions. load builds a State as it goes, and proc and base
 * later read from it. The order matters: the bytes are laid out and relocated, imports bound,
 * pages protected and the unwind table registered before any of the image's own code runs. What
 * has been acquired is recorded in State, so an early return from load is undone by State's
 * destructor, the same path a normal unload takes.
 */
#include "webview2/loader/memory_module.h"

#include <windows.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/win.h"
#include "webview2/loader/pe_image.h"

namespace zp::pe {

namespace {

using DllMainFn = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);
using TlsCallbackFn = void(NTAPI*)(PVOID, DWORD, PVOID);

// Windows has no write-only page, so write access also grants read. Read plus execute gives
// PAGE_EXECUTE_READ, and no access bits at all give PAGE_NOACCESS.
DWORD pageProtection(uint32_t access) {
  const bool r = access & kScnRead, w = access & kScnWrite, x = access & kScnExecute;
  if (x) return w ? PAGE_EXECUTE_READWRITE : r ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
  if (w) return PAGE_READWRITE;
  return r ? PAGE_READONLY : PAGE_NOACCESS;
}

// No range check here: rva must already have been checked against the image by the pe_image
// functions.
template <class F>
F at(void* base, uint32_t rva) {
  return reinterpret_cast<F>(static_cast<char*>(base) + rva);
}

}  // namespace

struct MemoryModule::State {
  void* base = nullptr;
  Headers headers;
  // Each entry holds one LoadLibrary reference, so a DLL named by two descriptors appears twice
  // and is freed twice.
  std::vector<HMODULE> libraries;  // loaded for the imports, freed last
  std::vector<uint32_t> tlsCallbacks;
  RUNTIME_FUNCTION* functionTable = nullptr;
  // Set only after DllMain accepted or when there is none, so a load that failed earlier never
  // sends a detach from the destructor.
  bool attached = false;

  // The whole mapping as a span; meaningful only once base is allocated and headers are filled in.
  std::span<uint8_t> image() const { return {static_cast<uint8_t*>(base), headers.sizeOfImage}; }

  // Undoes whatever was done, in reverse.
  ~State() {
    if (attached) {
      if (headers.entryPoint)
        at<DllMainFn>(base, headers.entryPoint)(static_cast<HINSTANCE>(base), DLL_PROCESS_DETACH, nullptr);
      for (uint32_t cb : tlsCallbacks) at<TlsCallbackFn>(base, cb)(base, DLL_PROCESS_DETACH, nullptr);
    }
    // The table lies inside the mapping, so it is unregistered before the memory goes, yet after
    // the detach calls, which may still need to unwind.
    if (functionTable) RtlDeleteFunctionTable(functionTable);
    for (auto it = libraries.rbegin(); it != libraries.rend(); ++it) FreeLibrary(*it);
    if (base) VirtualFree(base, 0, MEM_RELEASE);
  }

  // Writes the resolved addresses straight into the image, so it must run while the pages are
  // still writable, before load applies the protections.
  Error bind(const std::vector<ImportedLibrary>& libs) {
    for (const ImportedLibrary& lib : libs) {
      const std::string dll(lib.dll);
      HMODULE h = LoadLibraryA(dll.c_str());
      if (!h) return Error(format("loading %s: %s", dll, win::errorText(GetLastError())));
      // Recorded before the functions are looked up, so that a missing export still gets this
      // library freed by the destructor.
      libraries.push_back(h);
      for (const Import& f : lib.functions) {
        const std::string name(f.name);
        FARPROC p = GetProcAddress(h, f.byOrdinal ? MAKEINTRESOURCEA(f.ordinal) : name.c_str());
        if (!p) {
          const std::string what = f.byOrdinal ? format("#%d", f.ordinal) : format("%q", name);
          return Error(format("%s has no export %s", dll, what));
        }
        *at<FARPROC*>(base, f.slot) = p;
      }
      if (lib.moduleHandleSlot) *at<HMODULE*>(base, lib.moduleHandleSlot) = h;
    }
    return Error();
  }
};

MemoryModule::MemoryModule(std::unique_ptr<State> s) : s_(std::move(s)) {}
MemoryModule::~MemoryModule() = default;

void* MemoryModule::base() const { return s_->base; }

Result<std::unique_ptr<MemoryModule>> MemoryModule::load(std::span<const unsigned char> file) {
  auto headers = parseHeaders(file);
  if (!headers.ok()) return headers.error();
  auto s = std::make_unique<State>();
  s->headers = std::move(headers).value();
  const Headers& h = s->headers;

  // At the preferred address when it is free, so nothing needs moving;
  // elsewhere only with relocations.
  s->base = VirtualAlloc(reinterpret_cast<void*>(h.imageBase), h.sizeOfImage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  // Without relocations the addresses inside the image hold only at its preferred base, so a
  // second allocation elsewhere would be useless.
  if (!s->base) {
    if (h.relocsStripped() || h.dirs[kRelocDir].size == 0)
      return Error(format("the image cannot be moved from its base 0x%X, which is taken", h.imageBase));
    s->base = VirtualAlloc(nullptr, h.sizeOfImage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!s->base) return Error(format("reserving 0x%X bytes: %s", h.sizeOfImage, win::errorText(GetLastError())));
  }
  // The address actually obtained. When it is the preferred one, relocate runs with a difference
  // of zero and changes no address.
  const auto base = reinterpret_cast<uint64_t>(s->base);
  layout(file, h, s->image());
  if (Error err = relocate(s->image(), h, base)) return err;
  // Before any of its code or imports are touched.
  auto tlsData = pe::tlsData(s->image(), h, base);
  if (!tlsData.ok()) return tlsData.error();
  if (tlsData->size) return Error(format("%s (%d bytes)", kStaticTlsRefused, tlsData->size));

  auto imps = imports(s->image(), h);
  if (!imps.ok()) return imps.error();
  if (Error err = s->bind(*imps)) return err;
  // Delay-load imports are bound now: the image's own helper then finds
  // every address already in place.
  auto delayed = delayImports(s->image(), h, base);
  if (!delayed.ok()) return delayed.error();
  if (Error err = s->bind(*delayed)) return err;

  auto tls = tlsCallbacks(s->image(), h, base);
  if (!tls.ok()) return tls.error();
  auto ex = exceptionTable(s->image(), h);
  if (!ex.ok()) return ex.error();

  SYSTEM_INFO si;
  GetSystemInfo(&si);
  // The pages were plain read-write until now because layout, relocate and bind all write to them.
  for (const Protection& p : protections(h, si.dwPageSize)) {
    DWORD old;
    if (!VirtualProtect(static_cast<char*>(s->base) + p.rva, p.size, pageProtection(p.access), &old))
      return Error(format("protecting 0x%X bytes at 0x%X: %s", p.size, p.rva, win::errorText(GetLastError())));
  }
  // The code was written as ordinary data, so the processor must not run stale instructions from
  // these addresses.
  FlushInstructionCache(GetCurrentProcess(), s->base, h.sizeOfImage);

  // Unwinding needs the tables before any code of the image runs.
  if (ex->count) {
    auto* table = at<RUNTIME_FUNCTION*>(s->base, ex->rva);
    if (!RtlAddFunctionTable(table, ex->count, base)) return Error("registering the exception table failed");
    s->functionTable = table;
  }

  // Stored before they run, but the destructor uses the list only once attached is set.
  s->tlsCallbacks = std::move(tls).value();
  for (uint32_t cb : s->tlsCallbacks) at<TlsCallbackFn>(s->base, cb)(s->base, DLL_PROCESS_ATTACH, nullptr);
  // An entry point of 0 means the image has no DllMain; it then counts as attached.
  if (h.entryPoint) {
    auto entry = at<DllMainFn>(s->base, h.entryPoint);
    if (!entry(static_cast<HINSTANCE>(s->base), DLL_PROCESS_ATTACH, nullptr)) {
      // A refused attach still gets its detach, as the system loader does.
      entry(static_cast<HINSTANCE>(s->base), DLL_PROCESS_DETACH, nullptr);
      return Error("DllMain refused to attach");
    }
  }
  s->attached = true;
  // Plain new, because std::make_unique cannot reach the private constructor.
  return std::unique_ptr<MemoryModule>(new MemoryModule(std::move(s)));
}

namespace {

// The address of an export, following a forwarder into the library it names
// (which stays loaded: the address handed out points into it).
Result<void*> resolve(void* base, Result<Export> e, const std::string& what) {
  if (!e.ok()) return e.error();
  // An ordinary export is an offset into this mapping, so the pointer dies with the MemoryModule.
  if (e->forwarder.empty()) return static_cast<void*>(static_cast<char*>(base) + e->rva);
  auto f = parseForwarder(e->forwarder);
  if (!f.ok()) return f.error();
  HMODULE h = LoadLibraryA(f->dll.c_str());
  if (!h) return Error(format("export %s forwarded to %s: %s", what, f->dll, win::errorText(GetLastError())));
  FARPROC p = GetProcAddress(h, f->byOrdinal ? MAKEINTRESOURCEA(f->ordinal) : f->name.c_str());
  if (!p) return Error(format("export %s forwarded to %q, which does not exist", what, e->forwarder));
  return reinterpret_cast<void*>(p);
}

}  // namespace

Result<void*> MemoryModule::proc(std::string_view name) const {
  return resolve(s_->base, findExport(s_->image(), s_->headers, name), format("%q", name));
}

Result<void*> MemoryModule::proc(uint16_t ordinal) const {
  return resolve(s_->base, findExport(s_->image(), s_->headers, ordinal), format("#%d", ordinal));
}

}  // namespace zp::pe
