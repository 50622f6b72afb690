// Pieces of platform_windows.cpp that its tests reach directly: the parts
// that depend on what the system answers or on text from outside.
#pragma once

#include <windows.h>
#include <shlobj.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace zp::dl::detail {

// SHGetKnownFolderPath's shape, so a test can make a known folder unavailable.
using KnownFolderFn = HRESULT(WINAPI*)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR*);
std::string defaultDirWith(KnownFolderFn known);

// The full command line Reveal starts Explorer with, or an error for a path
// that cannot be passed safely.
Result<std::wstring> revealCommandLine(const std::string& path);

}  // namespace zp::dl::detail
