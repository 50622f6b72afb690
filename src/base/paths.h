// Paths are UTF-8 text inside the program; these cross into std::filesystem
// without going through the Windows ANSI code page.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zp {

inline std::filesystem::path toPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string pathString(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace zp
