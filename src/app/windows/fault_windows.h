// Faults that end the process, in the log: the crash guard's stack of the UI
// thread and the report of a fault on any thread.
#pragma once

#include <windows.h>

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
// access violation, an exception no one catches) into the open log file: a
// "fatal: " line and the stack of the faulting thread, then the process ends.
void installFaultReport(std::shared_ptr<platform::AppendFile> log);

}  // namespace zp::app::win
