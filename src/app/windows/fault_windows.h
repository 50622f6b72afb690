// Faults that end the process, in the log: the crash guard's stack of the UI
// thread and the report of a fault on any thread.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "base/platform.h"

namespace zp::app::win {

// From now on, the stack of each C++ exception thrown on the calling thread
// is kept (as addresses, cheaply) until the next one, for lastThrowStack.
void recordThrowsOnThisThread();
// The stack where the calling thread's last exception was thrown, one frame
// a line; the current stack when none was recorded.
std::string lastThrowStack();
std::string currentStack();

// Directs the report of an unrecoverable fault anywhere in the process (an
// access violation, an exception no one catches) into the open log file (none:
// no report): a "fatal: " line and the stack of the faulting thread, then the
// process ends. With a dump folder, every such fault also writes a minidump
// there (the newest kCrashDumpsKept are kept) and the report names it. The
// work is done on a thread of its own, made now, so that a thread whose
// stack overflowed needs next to none.
void installFaultReport(std::shared_ptr<platform::AppendFile> log, const std::string& dumpFolder = {});

inline constexpr int kCrashDumpsKept = 5;
// dataDir\crashes
std::string crashFolder(const std::string& dataDir);

// A structured exception (access violation, illegal instruction, stack
// overflow, ...) on the guarded thread while the guard is armed: its text
// ("exception 0xC0000005 (access violation writing 0x0) at zephlora.exe+0x1f2")
// and the stack at the fault. The handler runs on the reporting thread, after
// the dump is written (dumpPath empty when none could be), and ends the process.
using StructuredFaultHandler =
    std::function<void(const std::string& fault, const std::string& stack, const std::string& dumpPath)>;
// Arms the guard for the calling thread (and gives its stack room for the
// report after an overflow); needs installFaultReport first.
void armStructuredGuard(StructuredFaultHandler onFault);
void disarmStructuredGuard();

// A minidump of the process as it is now, through the reporting thread; its
// path, or empty when none was written.
std::string writeCrashDumpNow();

}  // namespace zp::app::win
