/*
 * Turns a failed browser start into a message box, and keeps a copy of the loader library on disk
 * to be loaded from there. A failure code goes from startFailed to startFailedBox, which picks the
 * text, and then to a plain box or to the download question in offerRuntime. Separately,
 * loadLoaderFromDisk has placeLoaderFile compare the file with the image in memory and rewrite it
 * if they differ, then hands its path to the caller's load function.
 */
#include "app/runtime.h"

#include <filesystem>
#include <fstream>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"

namespace zp::app {

namespace fs = std::filesystem;

void offerRuntime(const std::string& text, const ShellActions& shell, std::string_view downloadURL) {
  if (shell.msg(text, kMbQuestion) == kIdYes) shell.openExternal(std::string(downloadURL));
}

// The listed codes are HRESULTs that carry a Win32 error in their low 16 bits: 0x80070020 holds
// 0x20, that is 32, a sharing violation. A code not listed falls to the default, which also offers
// the download.
std::optional<StartFailedBox> startFailedBox(uint32_t code, const std::string& dataDir) {
  switch (code) {
    case 0x80070002:  // ERROR_FILE_NOT_FOUND
    case 0x80070003:  // ERROR_PATH_NOT_FOUND
    case 0x8007007E:  // ERROR_MOD_NOT_FOUND
    case 0x80070490:  // ERROR_NOT_FOUND
      return StartFailedBox{format("Microsoft Edge WebView2 looks damaged or incomplete on this PC (error 0x%08X).\n\n"
                                   "Reinstalling it from Microsoft usually fixes this. Open the download page now?",
                                   code),
                            kMbQuestion, true};
    case 0x80070005:  // E_ACCESSDENIED
    case 0x80070020:  // ERROR_SHARING_VIOLATION
    case 0x800700AA:  // ERROR_BUSY
    case 0x8007139F:  // ERROR_INVALID_STATE
      return StartFailedBox{
          format("Zephlora couldn't open its data folder (error 0x%08X):\n%s\n\n"
                 "Close any other Zephlora windows and try again. If it keeps happening, restart your PC, "
                 "or check that your antivirus isn't blocking Zephlora.\n\nDetails: %s",
                 code, dataDir, logPath(dataDir)),
          kMbWarning, false};
    case 0x800704C7:  // ERROR_CANCELLED: the window went away while the browser was starting
      return std::nullopt;
    default:
      return StartFailedBox{
          format("Zephlora couldn't start Microsoft Edge WebView2 (error 0x%08X).\n\n"
                 "Reinstalling the WebView2 Runtime usually fixes this. Open the download page now?\n\nDetails: %s",
                 code, logPath(dataDir)),
          kMbQuestion, true};
  }
}

void startFailed(uint32_t code, const std::string& dataDir, const ShellActions& shell, std::string_view downloadURL) {
  log::printf("WebView2 failed to start: %08x", code);
  const std::optional<StartFailedBox> box = startFailedBox(code, dataDir);
  if (!box) return;
  // offerRuntime passes its own Yes/No flags, so box->flags takes effect only for the plain box.
  if (box->offer) offerRuntime(box->text, shell, downloadURL);
  else shell.msg(box->text, box->flags);
}

std::string loaderPath(const std::string& dataDir) {
  return pathString(toPath(dataDir) / "runtime" / "WebView2Loader.dll");
}

namespace {

bool equalsFile(const fs::path& path, std::span<const unsigned char> image) {
  std::error_code ec;
  // A copy of another length differs whatever it holds; no need to read it.
  if (fs::file_size(path, ec) != image.size() || ec) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // One byte more than the image, so that a file that grew after the size check shows up: for a
  // 100-byte image 101 bytes are asked for and exactly 100 must arrive. That short read sets
  // failbit as well as eofbit, hence the test of bad() alone.
  std::vector<char> bytes(image.size() + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad() || static_cast<size_t>(in.gcount()) != image.size()) return false;
  return std::equal(image.begin(), image.end(), reinterpret_cast<const unsigned char*>(bytes.data()));
}

bool writeFile(const fs::path& path, std::span<const unsigned char> image) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // For a folder that already exists create_directories returns false without an error, so ec is
  // what tells a failure.
  if (ec) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  // Buffered bytes may be written only at close, so the stream is checked after it; a write that
  // fails then would otherwise count as success.
  out.close();
  return !out.fail();
}

}  // namespace

LoaderFile placeLoaderFile(const std::string& dataDir, std::span<const unsigned char> image) {
  const std::string path = loaderPath(dataDir);
  if (equalsFile(toPath(path), image)) return LoaderFile::UpToDate;
  if (!writeFile(toPath(path), image)) {
    log::printf("could not write %s", path);
    return LoaderFile::WriteFailed;
  }
  return LoaderFile::Written;
}

void loadLoaderFromDisk(const std::string& dataDir, std::span<const unsigned char> image,
                        const std::function<Error(const std::string& path)>& load) {
  // After a failed write the file may be absent, outdated or cut short, so its path is not given
  // to load.
  if (placeLoaderFile(dataDir, image) == LoaderFile::WriteFailed) return;
  const std::string path = loaderPath(dataDir);
  if (const Error err = load(path)) log::printf("could not load %s: %v", path, err);
}

}  // namespace zp::app
