/*
 * Chooses the data folder by creating a file in each candidate, not by judging permissions. A
 * portable program's own folder is tried first and falls through to the general list. If every
 * candidate fails, the platform's last resort is returned without a write test here.
 */
#include "base/datadir.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/paths.h"
#include "base/platform.h"

namespace zp {

std::vector<std::string> dataDirCandidates() {
  std::vector<std::string> out;
  if (auto v = platform::getEnv("LOCALAPPDATA"); v && !v->empty()) out.push_back(*v);
  if (auto c = platform::userCacheDir(); c.ok()) out.push_back(c.value());
  out.push_back(platform::tempDir());
  return out;
}

namespace {

bool writable(const std::filesystem::path& dir) {
  // An error converts to true, so this leaves when the folder could not be made.
  if (platform::makePrivateDir(pathString(dir))) return false;
  std::error_code ec;
  const auto probe = dir / ".write-test";
  {
    std::ofstream f(probe, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f << "ok";
    // The bytes may sit in the stream's buffer until close, so a full drive may show only in the
    // test after it.
    f.close();
    if (!f) return false;
  }
  std::filesystem::remove(probe, ec);
  return true;
}

}  // namespace

bool isPortable(const std::string& programDir) {
  std::error_code ec;
  return !programDir.empty() && std::filesystem::is_regular_file(toPath(programDir) / "portable", ec);
}

std::string pickDataDir(const std::string& programDir) {
  if (isPortable(programDir)) {
    const auto dir = toPath(programDir) / "Zephlora-data";
    // Unwritable (a read-only share): the usual folders keep it working.
    if (writable(dir)) return pathString(dir);
  }
  return pickDataDir();
}

std::string pickDataDir() {
  for (const std::string& base : dataDirCandidates()) {
    const auto dir = toPath(base) / "Zephlora";
    if (writable(dir)) return pathString(dir);
  }
  return platform::lastResortDir(platform::tempDir(), "Zephlora");
}

}  // namespace zp
