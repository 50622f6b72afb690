// The WebView2 runtime checks: the loader library's copy in the data folder,
// and what the user is told when the runtime is missing or will not start.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/shell.h"
#include "base/error.h"

namespace zp::app {

inline constexpr std::string_view kMissingRuntimeText =
    "Zephlora needs the Microsoft Edge WebView2 Runtime, which is missing on this PC.\n\n"
    "It's free from Microsoft and takes a minute to install. Open the download page now?";

// Asks whether to open the runtime's download page, and opens it on Yes.
void offerRuntime(const std::string& text, const ShellActions& shell, std::string_view downloadURL);

// What a failed browser start tells the user, by its HRESULT.
struct StartFailedBox {
  std::string text;
  unsigned flags = 0;
  bool offer = false;  // a Yes/No question whose Yes opens the download page
};
// Nothing when the start was abandoned (ERROR_CANCELLED): no box at all.
std::optional<StartFailedBox> startFailedBox(uint32_t code, const std::string& dataDir);
// Logs the code, then shows its box or offer.
void startFailed(uint32_t code, const std::string& dataDir, const ShellActions& shell, std::string_view downloadURL);

std::string loaderPath(const std::string& dataDir);  // dataDir/runtime/WebView2Loader.dll

enum class LoaderFile {
  UpToDate,    // an equal copy was there; not written
  Written,     // created or repaired
  WriteFailed  // logged; nothing is to be loaded from disk
};
// Makes the loader file equal to image, writing it only when it differs.
LoaderFile placeLoaderFile(const std::string& dataDir, std::span<const unsigned char> image);

// placeLoaderFile, then load gets the file's path (the runtime loader's
// LoadLoaderFile in the program) and answers with the system's error;
// failures are logged, and the runtime loader then finds another copy and
// logs which one it uses.
void loadLoaderFromDisk(const std::string& dataDir, std::span<const unsigned char> image,
                        const std::function<Error(const std::string& path)>& load);

}  // namespace zp::app
