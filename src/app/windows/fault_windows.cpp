#include "app/windows/fault_windows.h"

#include <dbghelp.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/win.h"

namespace zp::app::win {

namespace {

constexpr DWORD kGccThrow = 0x20474343;  // "GCC": how libgcc's unwinder raises a C++ exception
constexpr int kMaxFrames = 62;

struct Frames {
  void* pc[kMaxFrames];
  int n = 0;
};

thread_local bool tRecording = false;
thread_local Frames tLastThrow;

std::shared_ptr<platform::AppendFile> gFaultLog;

std::once_flag gSymbolsOnce;
std::mutex gSymbolsMu;  // DbgHelp is single-threaded
bool gSymbols = false;

// "module+0xoffset", and the function with its offset where the build has symbols.
std::string describe(void* pc) {
  std::string line = format("\t%s", format("0x%x", reinterpret_cast<uintptr_t>(pc)));
  HMODULE module = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCWSTR>(pc), &module)) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    std::wstring name(path, n);
    if (const size_t slash = name.find_last_of(L"\\/"); slash != std::wstring::npos) name.erase(0, slash + 1);
    line = format("\t%s+0x%x", zp::win::narrow(name),
                  reinterpret_cast<uintptr_t>(pc) - reinterpret_cast<uintptr_t>(module));
  }
  std::call_once(gSymbolsOnce, [] {
    SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
    gSymbols = SymInitializeW(GetCurrentProcess(), nullptr, TRUE) != FALSE;
  });
  if (gSymbols) {
    std::lock_guard lock(gSymbolsMu);
    alignas(SYMBOL_INFOW) unsigned char buf[sizeof(SYMBOL_INFOW) + 256 * sizeof(wchar_t)];
    auto* sym = reinterpret_cast<SYMBOL_INFOW*>(buf);
    sym->SizeOfStruct = sizeof(SYMBOL_INFOW);
    sym->MaxNameLen = 255;
    DWORD64 displacement = 0;
    if (SymFromAddrW(GetCurrentProcess(), reinterpret_cast<DWORD64>(pc), &displacement, sym))
      line += format(" %s+0x%x", zp::win::narrow(std::wstring_view(sym->Name, sym->NameLen)), displacement);
    IMAGEHLP_LINEW64 src{};
    src.SizeOfStruct = sizeof src;
    DWORD col = 0;
    if (SymGetLineFromAddrW64(GetCurrentProcess(), reinterpret_cast<DWORD64>(pc), &col, &src))
      line += format(" (%s:%d)", zp::win::narrow(src.FileName), src.LineNumber);
  }
  return line + "\n";
}

std::string text(void* const* pc, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += describe(pc[i]);
  return out;
}

LONG CALLBACK onThrow(EXCEPTION_POINTERS* ep) {
  if (tRecording && ep->ExceptionRecord->ExceptionCode == kGccThrow)
    tLastThrow.n = RtlCaptureStackBackTrace(1, kMaxFrames, tLastThrow.pc, nullptr);
  return EXCEPTION_CONTINUE_SEARCH;
}

// The faulting thread's frames from its context at the fault.
int unwind(CONTEXT ctx, void** pc, int max) {
  int n = 0;
  while (n < max && ctx.Rip) {
    pc[n++] = reinterpret_cast<void*>(ctx.Rip);
    DWORD64 imageBase = 0;
    PRUNTIME_FUNCTION fn = RtlLookupFunctionEntry(ctx.Rip, &imageBase, nullptr);
    if (!fn) {
      // A leaf function: the return address is on top of the stack.
      ctx.Rip = *reinterpret_cast<DWORD64*>(ctx.Rsp);
      ctx.Rsp += 8;
      continue;
    }
    void* handlerData = nullptr;
    DWORD64 establisher = 0;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, ctx.Rip, fn, &ctx, &handlerData, &establisher, nullptr);
  }
  return n;
}

void writeReport(const std::string& report) {
  if (gFaultLog) gFaultLog->write(report);
}

LONG WINAPI onUnhandled(EXCEPTION_POINTERS* ep) {
  void* pc[kMaxFrames];
  const int n = unwind(*ep->ContextRecord, pc, kMaxFrames);
  writeReport(format("fatal: exception 0x%08X at 0x%x on thread %d\n", ep->ExceptionRecord->ExceptionCode,
                     reinterpret_cast<uintptr_t>(ep->ExceptionRecord->ExceptionAddress),
                     static_cast<uint64_t>(GetCurrentThreadId())) +
              text(pc, n));
  return EXCEPTION_EXECUTE_HANDLER;  // the process ends with the fault's code
}

void onTerminate() {
  std::string what = "unknown exception";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
    }
  } else {
    what = "terminate called";
  }
  // No handler was found, so nothing was unwound: this is the throwing stack.
  writeReport(format("fatal: uncaught exception on thread %d: %s\n", static_cast<uint64_t>(GetCurrentThreadId()),
                     what) +
              currentStack());
  std::_Exit(3);
}

}  // namespace

void recordThrowsOnThisThread() {
  static std::once_flag once;
  std::call_once(once, [] { AddVectoredExceptionHandler(1, onThrow); });
  tRecording = true;
}

std::string lastThrowStack() {
  if (tLastThrow.n == 0) return currentStack();
  return text(tLastThrow.pc, tLastThrow.n);
}

std::string currentStack() {
  void* pc[kMaxFrames];
  const int n = RtlCaptureStackBackTrace(1, kMaxFrames, pc, nullptr);
  return text(pc, n);
}

void installFaultReport(std::shared_ptr<platform::AppendFile> log) {
  gFaultLog = std::move(log);
  SetUnhandledExceptionFilter(onUnhandled);
  std::set_terminate(onTerminate);
}

}  // namespace zp::app::win
