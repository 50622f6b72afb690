// The two WebView2 loader functions the program uses, from the library on
// disk (the shell's loader file, or "WebView2Loader" by name, so a copy
// already loaded is reused) or, when that fails, from the copy the program
// carries: written once to a folder of its own, else mapped from memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"

namespace zp::webviewloader {

// Loads the shell's loader file by its full path (its own folder and the
// system's for what it needs) as the disk library; the system's error text
// on failure.
Error LoadLoaderFile(const std::string& path);

// The installed runtime's version; empty text and no error when none is installed.
Result<std::string> GetInstalledVersion();

// The loader function of that name with its four arguments unchanged (texts
// NUL-terminated UTF-16, any of them null; options and handler are the COM
// interface pointers). The error is set only when no loader library can be
// had at all; the status is the function's own.
std::pair<int32_t /*HRESULT*/, Error> CreateCoreWebView2EnvironmentWithOptions(const wchar_t* browserFolder,
                                                                               const wchar_t* userDataFolder,
                                                                               void* options, void* handler);

// The loader library the program carries, byte for byte.
std::span<const unsigned char> LoaderImage();

}  // namespace zp::webviewloader
