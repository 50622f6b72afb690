// The program's start-up and shutdown pieces that need no window: exit codes,
// message-box flags and texts, the hand-over to a running instance, the
// browser's extra arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zp::app {

// Exit codes of the program.
inline constexpr int kExitOk = 0;             // every ordinary path
inline constexpr int kExitBrowserFailed = 1;  // after the browser process died
inline constexpr int kExitPanic = 2;          // after the crash guard

// Message boxes: the flags the shell passes and the answer it acts on.
inline constexpr unsigned kMbError = 0x10;          // MB_OK | MB_ICONERROR
inline constexpr unsigned kMbWarning = 0x30;        // MB_OK | MB_ICONWARNING
inline constexpr unsigned kMbQuestion = 0x34;       // MB_YESNO | MB_ICONWARNING
inline constexpr unsigned kMbForeground = 0x10000;  // MB_SETFOREGROUND, added to every box
inline constexpr int kIdYes = 6;

inline constexpr std::string_view kCaption = "Zephlora";
inline constexpr std::string_view kWindowClass = "webview";
inline constexpr std::string_view kWindowTitle = "Zephlora";
inline constexpr std::string_view kClosingTitle = "Zephlora (closing)";
inline constexpr std::string_view kInstanceMutex = "Local\\Zephlora.SingleInstance";
inline constexpr std::string_view kAppUserModelID = "Zephlora.App";
inline constexpr int kIconResource = 2;

// The calls the shell's decisions act through: Windows in the program, fakes in tests.
struct ShellActions {
  std::function<int(const std::string& text, unsigned flags)> msg;  // the button pressed
  std::function<void(const std::string& target)> openExternal;
};

std::string logPath(const std::string& dataDir);  // dataDir/zephlora.log

// "Zephlora for Windows 1.3.0, WebView2 runtime "…" (err <nil>), data …"
std::string startupLine(std::string_view version, std::string_view runtimeVersion, const Error& err,
                        const std::string& dataDir);

// The crash guard's log entry and the text of its box.
std::string panicEntry(std::string_view fault, std::string_view stack);
std::string panicText(std::string_view fault, const std::string& dataDir);

// What the crash guard does with a fault: the log entry, the dump's path when
// one was written ("crash dump saved to %s"), then the error box naming the log.
void reportPanic(std::string_view fault, std::string_view stack, const std::string& dumpPath,
                 const std::string& dataDir, const ShellActions& shell);

// The crash guard around the start-up sequence: runs it and returns its exit
// code; an exception that escapes it is reported (reportPanic, with the stack
// that stackTrace gives and the dump that writeDump makes, if any) and ends
// it with kExitPanic.
int crashGuard(const std::function<int()>& sequence, const std::string& dataDir,
               const std::function<std::string()>& stackTrace, const ShellActions& shell,
               const std::function<std::string()>& writeDump = {});

// Hand-over to a running instance: up to 30 looks for its window, 100 ms
// apart. bringForward looks once and answers whether it found (and raised)
// the window. True when it was found; otherwise logs that the program starts
// anyway.
inline constexpr int kHandOverTries = 30;
bool handOver(const std::function<bool()>& bringForward, const std::function<void()>& wait100ms);

// Lets the page start video with sound without a user gesture; replaces an
// inherited value. Must precede the browser's creation.
inline constexpr std::string_view kBrowserArgumentsVar = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
inline constexpr std::string_view kBrowserArguments = "--autoplay-policy=no-user-gesture-required";
void setBrowserArguments();

}  // namespace zp::app
