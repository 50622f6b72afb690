// The loader tests' DLL: the two WebView2 loader exports, driven through
// environment variables, and one of each thing a mapped image needs from its
// loader: imports by ordinal and delay-loaded, relocated pointers, a TLS
// callback, C++ exceptions and SEH inside the image, DllMain. Exports are
// named in fixture.def (by name, by ordinal only, forwarded).
#include <windows.h>
#include <objbase.h>

#include <cstring>
#include <cwchar>
#include <stdexcept>
#include <string>

extern "C" int helper_by_ordinal();  // imported by ordinal
extern "C" int helper_delayed(int);  // delay-loaded

namespace {

int attachCount = 0;
int tlsRan = 0;
int attachSawTls = 0;
int sehHandled = 0;
void* lastCreate[4] = {};
int createCalls = 0;
wchar_t* lastVersion = nullptr;

// Environment variables count across every copy of this DLL in the process.
long envNumber(const wchar_t* name, long otherwise, int base = 10) {
  wchar_t buf[32];
  const DWORD n = GetEnvironmentVariableW(name, buf, 32);
  if (n == 0 || n >= 32) return otherwise;
  return static_cast<long>(std::wcstoul(buf, nullptr, base));
}

void bump(const wchar_t* name) { SetEnvironmentVariableW(name, std::to_wstring(envNumber(name, 0) + 1).c_str()); }

void NTAPI onTls(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_PROCESS_ATTACH) tlsRan = 1;
}

int twice(int v) { return 2 * v; }
int thrice(int v) { return 3 * v; }
// Absolute addresses in data: right only once relocated.
int (*table[])(int) = {twice, thrice};

[[gnu::noinline]] void thrower(int v) {
  if (v >= 0) throw std::runtime_error("fixture " + std::to_string(v));
}

bool onDisk() {
  HMODULE self = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&onTls), &self);
}

}  // namespace

// Picked up by the C runtime's TLS directory (between .CRT$XLA and .CRT$XLZ).
extern "C" __attribute__((section(".CRT$XLF"), used)) const PIMAGE_TLS_CALLBACK zp_fixture_tls = onTls;

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    ++attachCount;
    attachSawTls = tlsRan;
    bump(L"ZP_FIXTURE_ATTACHES");
    if (envNumber(L"ZP_FIXTURE_REFUSE_ATTACH", 0)) return FALSE;
  } else if (reason == DLL_PROCESS_DETACH) {
    bump(L"ZP_FIXTURE_DETACHES");
  }
  return TRUE;
}

extern "C" {

// The version is "<n> (disk)" or "<n> (memory)": a mapped copy is unknown to
// the system's module list. ZP_FIXTURE_VERSION_HR (hex) is the status; the
// string is allocated whatever the status, as a careless runtime might.
HRESULT STDMETHODCALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR browserFolder, LPWSTR* versionInfo) {
  std::wstring v = L"100.0.1185.36 (";
  v += onDisk() ? L"disk" : L"memory";
  v += browserFolder ? L", folder)" : L")";
  const size_t bytes = (v.size() + 1) * sizeof(wchar_t);
  lastVersion = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
  if (lastVersion) std::memcpy(lastVersion, v.c_str(), bytes);
  *versionInfo = lastVersion;
  return static_cast<HRESULT>(envNumber(L"ZP_FIXTURE_VERSION_HR", 0, 16));
}

HRESULT STDMETHODCALLTYPE CreateCoreWebView2EnvironmentWithOptions(PCWSTR browserFolder, PCWSTR userDataFolder,
                                                                   void* options, void* handler) {
  lastCreate[0] = const_cast<wchar_t*>(browserFolder);
  lastCreate[1] = const_cast<wchar_t*>(userDataFolder);
  lastCreate[2] = options;
  lastCreate[3] = handler;
  ++createCalls;
  return static_cast<HRESULT>(envNumber(L"ZP_FIXTURE_CREATE_HR", 0, 16));
}

int fixture_last_create_args(void** out) {
  std::memcpy(out, lastCreate, sizeof lastCreate);
  return createCalls;
}

void* fixture_last_version_string() { return lastVersion; }

int fixture_add(int a, int b) { return a + b; }
int fixture_ordinal_only() { return 42; }
int fixture_attach_count() { return attachCount; }
int fixture_tls_ran() { return tlsRan; }
int fixture_attach_saw_tls() { return attachSawTls; }
int fixture_by_ordinal_import() { return helper_by_ordinal(); }
int fixture_delayed(int v) { return helper_delayed(v); }
int fixture_through_table(int i, int v) { return table[i & 1](v); }

// v + 1 when the exception thrown for v is caught here with its message.
int fixture_throw_catch(int v) {
  try {
    thrower(v);
    return -1;
  } catch (const std::runtime_error& e) {
    return e.what() == "fixture " + std::to_string(v) ? v + 1 : -2;
  }
}

int fixture_seh_handled() { return sehHandled; }

// The exception handler of fixture_seh_probe: an access violation of its load
// gives 0xACCE55 instead and carries on after it.
EXCEPTION_DISPOSITION fixture_av_handler(EXCEPTION_RECORD* rec, void*, CONTEXT* ctx, void*) {
  if (rec->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return ExceptionContinueSearch;
  ++sehHandled;
  ctx->Rax = 0xACCE55;
  ctx->Rip += 2;  // the 2-byte load below
  return ExceptionContinueExecution;
}

}  // extern "C"

// int fixture_seh_probe(const int* p): *p, through a frame whose unwind data
// names fixture_av_handler; found only if the image's exception table is
// registered.
asm(R"(
  .text
  .globl fixture_seh_probe
  .def fixture_seh_probe; .scl 2; .type 32; .endef
  .seh_proc fixture_seh_probe
fixture_seh_probe:
  .seh_handler fixture_av_handler, @except
  subq $40, %rsp
  .seh_stackalloc 40
  .seh_endprologue
  movl (%rcx), %eax
  addq $40, %rsp
  ret
  .seh_endproc
)");
