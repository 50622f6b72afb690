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
  if (platform::makePrivateDir(pathString(dir))) return false;
  std::error_code ec;
  const auto probe = dir / ".write-test";
  {
    std::ofstream f(probe, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f << "ok";
    f.close();
    if (!f) return false;
  }
  std::filesystem::remove(probe, ec);
  return true;
}

}  // namespace

std::string pickDataDir() {
  for (const std::string& base : dataDirCandidates()) {
    const auto dir = toPath(base) / "Zephlora";
    if (writable(dir)) return pathString(dir);
  }
  return platform::lastResortDir(platform::tempDir(), "Zephlora");
}

}  // namespace zp
