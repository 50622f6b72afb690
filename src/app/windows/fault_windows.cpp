#include "app/windows/fault_windows.h"

#include <dbghelp.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/mutex.h"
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
Mutex gSymbolsMu;  // DbgHelp is single-threaded

// From the system folder only: a dbghelp.dll planted beside the program or in
// the working folder is never loaded.
HMODULE dbghelpLibrary() {
  static HMODULE m = LoadLibraryExW(L"dbghelp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return m;
}
bool gSymbols = false;
using SymFromAddrFn = BOOL(WINAPI*)(HANDLE, DWORD64, PDWORD64, PSYMBOL_INFOW);
SymFromAddrFn gSymFromAddr = nullptr;

// The program's own function names from the COFF symbol table that MinGW
// links into an unstripped executable (DbgHelp reads PDBs, not DWARF).
struct OwnSymbols {
  std::vector<std::pair<uint32_t, std::string>> byRva;  // sorted by address
};

// The whole of the program's file; empty when it cannot be read.
std::vector<unsigned char> ownFile() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  const zp::win::Handle f(CreateFileW(std::wstring(path, n).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
  if (!f) return {};
  LARGE_INTEGER size{};
  GetFileSizeEx(f.get(), &size);
  std::vector<unsigned char> file(static_cast<size_t>(size.QuadPart));
  DWORD got = 0;
  if (!ReadFile(f.get(), file.data(), static_cast<DWORD>(file.size()), &got, nullptr) || got != file.size()) return {};
  return file;
}

const OwnSymbols& ownSymbols() {
  static const OwnSymbols syms = [] {
    OwnSymbols out;
    const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    const DWORD symOffset = nt->FileHeader.PointerToSymbolTable, count = nt->FileHeader.NumberOfSymbols;
    if (symOffset == 0 || count == 0) return out;
    // The table is not mapped with the image: read it from the file.
    const std::vector<unsigned char> file = ownFile();
    const size_t tableEnd = size_t{symOffset} + size_t{count} * 18;
    if (tableEnd + 4 > file.size()) return out;
    const unsigned char* table = file.data() + symOffset;
    const unsigned char* strings = file.data() + tableEnd;
    const size_t stringsSize = file.size() - tableEnd;
    const auto* sections = IMAGE_FIRST_SECTION(nt);
    for (DWORD i = 0; i < count; ++i) {
      const unsigned char* e = table + size_t{i} * 18;
      uint32_t value;
      int16_t section;
      uint16_t type;
      std::memcpy(&value, e + 8, 4);
      std::memcpy(&section, e + 12, 2);
      std::memcpy(&type, e + 14, 2);
      const uint8_t aux = e[17];
      if ((type >> 4) == 2 && section > 0 && section <= nt->FileHeader.NumberOfSections) {  // a function
        std::string name;
        uint32_t zeros, offset;
        std::memcpy(&zeros, e, 4);
        std::memcpy(&offset, e + 4, 4);
        if (zeros == 0) {
          if (offset < stringsSize) name = reinterpret_cast<const char*>(strings + offset);
        } else {
          name.assign(reinterpret_cast<const char*>(e), strnlen(reinterpret_cast<const char*>(e), 8));
        }
        out.byRva.emplace_back(sections[section - 1].VirtualAddress + value, std::move(name));
      }
      i += aux;
    }
    std::sort(out.byRva.begin(), out.byRva.end());
    return out;
  }();
  return syms;
}

std::string demangle(const std::string& name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !d) return name;
  std::string out(d);
  std::free(d);
  return out;
}

size_t imageSize(HMODULE module) {
  const auto* base = reinterpret_cast<const unsigned char*>(module);
  const auto* nt =
      reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  return nt->OptionalHeader.SizeOfImage;
}

// The module holding pc, or null.
HMODULE moduleOf(void* pc) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(pc), &module))
    return nullptr;
  const uintptr_t off = reinterpret_cast<uintptr_t>(pc) - reinterpret_cast<uintptr_t>(module);
  return off < imageSize(module) ? module : nullptr;
}

// The module's file name without its folder.
std::string moduleName(HMODULE module) {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
  std::wstring name(path, n);
  if (const size_t slash = name.find_last_of(L"\\/"); slash != std::wstring::npos) name.erase(0, slash + 1);
  return zp::win::narrow(name);
}

// "module+0xoffset", or the bare address outside every module.
std::string place(void* pc) {
  HMODULE module = moduleOf(pc);
  if (!module) return format("0x%x", reinterpret_cast<uintptr_t>(pc));
  return format("%s+0x%x", moduleName(module), reinterpret_cast<uintptr_t>(pc) - reinterpret_cast<uintptr_t>(module));
}

// "module+0xoffset", then the function and its offset where symbols say.
std::string describe(void* pc) {
  HMODULE module = moduleOf(pc);
  if (!module) return format("\t0x%x\n", reinterpret_cast<uintptr_t>(pc));
  const uintptr_t rva = reinterpret_cast<uintptr_t>(pc) - reinterpret_cast<uintptr_t>(module);
  std::string line = format("\t%s+0x%x", moduleName(module), rva);
  if (module == GetModuleHandleW(nullptr)) {
    const auto& syms = ownSymbols().byRva;
    auto it = std::upper_bound(syms.begin(), syms.end(), std::make_pair(static_cast<uint32_t>(rva), std::string()),
                               [](const auto& a, const auto& b) { return a.first < b.first; });
    if (it != syms.begin()) {
      --it;
      return line + format(" %s+0x%x\n", demangle(it->second), rva - it->first);
    }
    return line + "\n";
  }
  std::call_once(gSymbolsOnce, [] {
    HMODULE dbghelp = dbghelpLibrary();
    if (!dbghelp) return;
    const auto proc = [dbghelp](const char* name) { return reinterpret_cast<void*>(GetProcAddress(dbghelp, name)); };
    const auto setOptions = reinterpret_cast<DWORD(WINAPI*)(DWORD)>(proc("SymSetOptions"));
    const auto initialize = reinterpret_cast<BOOL(WINAPI*)(HANDLE, PCWSTR, BOOL)>(proc("SymInitializeW"));
    gSymFromAddr = reinterpret_cast<SymFromAddrFn>(proc("SymFromAddrW"));
    if (!setOptions || !initialize || !gSymFromAddr) return;
    setOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
    gSymbols = initialize(GetCurrentProcess(), nullptr, TRUE) != FALSE;
  });
  if (gSymbols) {
    MutexLock lock(gSymbolsMu);
    alignas(SYMBOL_INFOW) unsigned char buf[sizeof(SYMBOL_INFOW) + 256 * sizeof(wchar_t)];
    auto* sym = reinterpret_cast<SYMBOL_INFOW*>(buf);
    sym->SizeOfStruct = sizeof(SYMBOL_INFOW);
    sym->MaxNameLen = 255;
    DWORD64 displacement = 0;
    if (gSymFromAddr(GetCurrentProcess(), reinterpret_cast<DWORD64>(pc), &displacement, sym))
      line += format(" %s+0x%x", zp::win::narrow(std::wstring_view(sym->Name, sym->NameLen)), displacement);
  }
  return line + "\n";
}

std::string text(void* const* pc, int n) {
  std::string out;
  // The thread's first frame ends the walk; the system may report leftovers past it.
  for (int i = 0; i < n && pc[i]; ++i) out += describe(pc[i]);
  return out;
}

// A throw's frames from the thrower on: the exception dispatch in the system
// libraries before it says nothing about the program.
std::string throwText(const Frames& f) {
  int first = 0;
  const HMODULE self = GetModuleHandleW(nullptr);
  while (first < f.n && moduleOf(f.pc[first]) != self) ++first;
  return text(f.pc + first, f.n - first);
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
  // Mid-fault there is nowhere else to tell that the log could not take it.
  if (gFaultLog) (void)gFaultLog->write(report);
}

// What a structured exception was, in a line.
std::string faultText(const EXCEPTION_RECORD& r) {
  const auto code = static_cast<uint32_t>(r.ExceptionCode);
  std::string what;
  switch (r.ExceptionCode) {
    case EXCEPTION_ACCESS_VIOLATION: {
      const ULONG_PTR kind = r.NumberParameters >= 2 ? r.ExceptionInformation[0] : 0;
      what = format("access violation %s 0x%x",
                    kind == 1   ? "writing"
                    : kind == 8 ? "executing"
                                : "reading",
                    r.NumberParameters >= 2 ? static_cast<uintptr_t>(r.ExceptionInformation[1]) : 0);
      break;
    }
    case EXCEPTION_ILLEGAL_INSTRUCTION: what = "illegal instruction"; break;
    case EXCEPTION_PRIV_INSTRUCTION: what = "privileged instruction"; break;
    case EXCEPTION_STACK_OVERFLOW: what = "stack overflow"; break;
    case EXCEPTION_INT_DIVIDE_BY_ZERO: what = "integer division by zero"; break;
    case EXCEPTION_IN_PAGE_ERROR: what = "page not readable"; break;
    default: break;
  }
  return format("exception 0x%08X", code) + (what.empty() ? "" : " (" + what + ")") + " at " +
         place(r.ExceptionAddress);
}

// ---- The reporting thread: dumps and reports for a thread that may have no stack left ----

std::string gDumpFolder;
HANDLE gAsk = nullptr;                       // auto-reset: a request is waiting
HANDLE gDone = nullptr;                      // auto-reset: it was handled
Mutex gAskMu;                                // one request at a time
EXCEPTION_POINTERS* gAskPointers = nullptr;  // null: a dump of the process as it is
DWORD gAskThread = 0;
bool gAskStructured = false;
std::string gAnswer;  // the dump's path
// The request's fields above are handed to the reporting thread through gAsk
// and gDone, which order the two sides; gAskMu only keeps the askers apart.

std::atomic<DWORD> gGuardedThread{0};
StructuredFaultHandler gOnGuardedFault;
std::atomic<bool> gFaulting{false};

// Keeps the newest kCrashDumpsKept dumps (by time, then name).
void pruneDumps(const std::wstring& folder) {
  struct Entry {
    FILETIME written;
    std::wstring name;
  };
  std::vector<Entry> found;
  {
    WIN32_FIND_DATAW d;
    const zp::win::FindHandle h(FindFirstFileW((folder + L"\\*.dmp").c_str(), &d));
    if (!h) return;
    do {
      if (!(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) found.push_back({d.ftLastWriteTime, d.cFileName});
    } while (FindNextFileW(h.get(), &d));
  }
  std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
    const LONG c = CompareFileTime(&a.written, &b.written);
    return c != 0 ? c > 0 : a.name > b.name;
  });
  for (size_t i = kCrashDumpsKept; i < found.size(); ++i) DeleteFileW((folder + L"\\" + found[i].name).c_str());
}

// Writes dumpFolder\zephlora-<date>-<time>-<pid>.dmp; its path, or empty.
std::string writeDump(EXCEPTION_POINTERS* ep, DWORD thread) {
  if (gDumpFolder.empty()) return {};
  using WriteFn = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);
  HMODULE dbghelp = dbghelpLibrary();
  const auto write =
      dbghelp ? reinterpret_cast<WriteFn>(reinterpret_cast<void*>(GetProcAddress(dbghelp, "MiniDumpWriteDump")))
              : nullptr;
  if (!write) return {};
  const std::wstring folder = zp::win::wide(gDumpFolder);
  CreateDirectoryW(folder.c_str(), nullptr);
  SYSTEMTIME t;
  GetLocalTime(&t);
  const std::string name = format("zephlora-%04d%02d%02d-%02d%02d%02d-%d.dmp", t.wYear, t.wMonth, t.wDay, t.wHour,
                                  t.wMinute, t.wSecond, static_cast<uint64_t>(GetCurrentProcessId()));
  const std::string path = gDumpFolder + "\\" + name;
  BOOL ok;
  {
    // Closed before a failed dump is deleted: it is open without sharing.
    const zp::win::Handle f(CreateFileW(zp::win::wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return {};
    MINIDUMP_EXCEPTION_INFORMATION info{thread, ep, FALSE};
    MutexLock lock(gSymbolsMu);
    ok = write(GetCurrentProcess(), GetCurrentProcessId(), f.get(),
               static_cast<MINIDUMP_TYPE>(MiniDumpNormal | MiniDumpWithThreadInfo | MiniDumpWithUnloadedModules),
               ep ? &info : nullptr, nullptr, nullptr);
  }
  if (!ok) {
    DeleteFileW(zp::win::wide(path).c_str());
    return {};
  }
  pruneDumps(folder);
  return path;
}

// A structured exception: the guard's handler when it is on its thread,
// else the fatal report. Both with the dump; the process ends.
void reportStructured(EXCEPTION_POINTERS* ep, DWORD thread) {
  const std::string dump = writeDump(ep, thread);
  void* pc[kMaxFrames];
  const int n = unwind(*ep->ContextRecord, pc, kMaxFrames);
  if (gOnGuardedFault && thread == gGuardedThread.load()) {
    gOnGuardedFault(faultText(*ep->ExceptionRecord), text(pc, n), dump);
  } else {
    writeReport(format("fatal: exception 0x%08X at 0x%x on thread %d\n", ep->ExceptionRecord->ExceptionCode,
                       reinterpret_cast<uintptr_t>(ep->ExceptionRecord->ExceptionAddress),
                       static_cast<uint64_t>(thread)) +
                text(pc, n) + (dump.empty() ? "" : "crash dump saved to " + dump + "\n"));
  }
  // The faulting thread may have no stack left to end the process with.
  TerminateProcess(GetCurrentProcess(), ep->ExceptionRecord->ExceptionCode);
}

DWORD WINAPI reporterMain(void*) {
  for (;;) {
    WaitForSingleObject(gAsk, INFINITE);
    if (gAskStructured) {
      reportStructured(gAskPointers, gAskThread);
      gAnswer.clear();
    } else {
      gAnswer = writeDump(nullptr, gAskThread);
    }
    SetEvent(gDone);
  }
}

// Hands the request to the reporting thread and waits for it; false when
// there is none.
bool ask(EXCEPTION_POINTERS* ep, bool structured, std::string* answer = nullptr) {
  if (!gAsk) return false;
  MutexLock lock(gAskMu);
  gAskPointers = ep;
  gAskThread = GetCurrentThreadId();
  gAskStructured = structured;
  SetEvent(gAsk);
  WaitForSingleObject(gDone, INFINITE);
  if (answer) *answer = gAnswer;
  return true;
}

// The faulting thread hands its fault to the reporting thread and waits for
// the end; it may have next to no stack left, so it does little else. One
// report: a second thread faulting meanwhile waits too.
void handOver(EXCEPTION_POINTERS* ep) {
  if (gFaulting.exchange(true)) Sleep(INFINITE);
  if (!gAsk) {
    reportStructured(ep, GetCurrentThreadId());
    return;
  }
  gAskPointers = ep;
  gAskThread = GetCurrentThreadId();
  gAskStructured = true;
  SetEvent(gAsk);
  WaitForSingleObject(gDone, INFINITE);
}

LONG WINAPI onUnhandled(EXCEPTION_POINTERS* ep) {
  handOver(ep);
  return EXCEPTION_EXECUTE_HANDLER;
}

// A stack overflow is taken when it is raised: the search for a handler that
// follows needs more stack than is left, and the system may end the process
// before the unhandled-exception filter is reached.
LONG CALLBACK onFirstChance(EXCEPTION_POINTERS* ep) {
  if (ep->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW) handOver(ep);
  return EXCEPTION_CONTINUE_SEARCH;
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
  const std::string dump = writeCrashDumpNow();
  writeReport(
      format("fatal: uncaught exception on thread %d: %s\n", static_cast<uint64_t>(GetCurrentThreadId()), what) +
      currentStack() + (dump.empty() ? "" : "crash dump saved to " + dump + "\n"));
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
  return throwText(tLastThrow);
}

std::string currentStack() {
  void* pc[kMaxFrames];
  const int n = RtlCaptureStackBackTrace(1, kMaxFrames, pc, nullptr);
  return text(pc, n);
}

std::string crashFolder(const std::string& dataDir) { return dataDir + "\\crashes"; }

std::string writeCrashDumpNow() {
  std::string path;
  ask(nullptr, false, &path);
  return path;
}

void installFaultReport(std::shared_ptr<platform::AppendFile> log, const std::string& dumpFolder) {
  gFaultLog = std::move(log);
  gDumpFolder = dumpFolder;
  if (!gAsk) {
    zp::win::Handle askEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    zp::win::Handle doneEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    // Without both events the thread would spin on a failed wait.
    if (askEvent && doneEvent) {
      gAsk = askEvent.get();
      gDone = doneEvent.get();
      // The reporting thread waits on the two until the process ends, faults
      // while it exits included: they are never closed.
      if (zp::win::Handle t{CreateThread(nullptr, 256 * 1024, reporterMain, nullptr, 0, nullptr)}) {
        askEvent.release();
        doneEvent.release();
      } else {
        gAsk = gDone = nullptr;
      }
    }
  }
  static std::once_flag once;
  std::call_once(once, [] { AddVectoredExceptionHandler(1, onFirstChance); });
  SetUnhandledExceptionFilter(onUnhandled);
  std::set_terminate(onTerminate);
}

void armStructuredGuard(StructuredFaultHandler onFault) {
  // Room for the filter and the hand-over after the stack has overflowed.
  ULONG room = 64 * 1024;
  SetThreadStackGuarantee(&room);
  gOnGuardedFault = std::move(onFault);
  gGuardedThread.store(GetCurrentThreadId());
}

void disarmStructuredGuard() { gGuardedThread.store(0); }

}  // namespace zp::app::win
