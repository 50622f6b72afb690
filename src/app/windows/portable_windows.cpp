#include "app/windows/portable_windows.h"

#include <filesystem>
#include <system_error>

#include "app/windows/shell_windows.h"
#include "base/paths.h"
#include "base/platform.h"

namespace zp::app::win {

std::string programFolder() {
  const auto exe = ownPath();
  if (!exe) return {};
  return pathString(std::filesystem::path(*exe).parent_path());
}

std::string useRuntimeBesideProgram(const std::string& programDir) {
  if (programDir.empty()) return {};
  const auto dir = toPath(programDir) / "WebView2Runtime";
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return {};
  // The loader reads it for the version query and the browser's start alike.
  const std::string folder = pathString(dir);
  platform::setEnv("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", folder);
  return folder;
}

}  // namespace zp::app::win
