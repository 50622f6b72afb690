// What lies beside the program: its folder, and a fixed-version WebView2
// Runtime shipped with it.
#pragma once

#include <string>

namespace zp::app::win {

// The running program's folder; empty when the system cannot tell.
std::string programFolder();

// A "WebView2Runtime" folder beside the program becomes the browser's
// executable folder (WEBVIEW2_BROWSER_EXECUTABLE_FOLDER), for PCs without
// an installed runtime. Returns the folder used, or empty when there is none.
std::string useRuntimeBesideProgram(const std::string& programDir);

}  // namespace zp::app::win
