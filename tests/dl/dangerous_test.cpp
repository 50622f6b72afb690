// The built-in lists of types that run code when opened, as Windows and a
// Linux desktop read names.
#include <gtest/gtest.h>

#include <string>

#include "dl/platform.h"

namespace zp::dl {
namespace {

// The built-in lists by themselves, as both platforms read names.
TEST(DangerousType, WindowsAndLinuxLists) {
  struct {
    std::string name;
    bool windows, linux_;
  } cases[] = {
      // Types Windows runs, with those its own list may lack.
      {"setup.exe", true, true},
      {"C:\\Users\\a\\Videos\\Zephlora\\SETUP.EXE", true, true},
      {"remote.rdp", true, true},
      {"app.appx", true, true},
      {"app.appxbundle", true, true},
      {"app.msix", true, true},
      {"app.appinstaller", true, true},
      {"disk.iso", true, true},
      {"disk.img", true, true},
      {"disk.vhd", true, true},
      {"disk.vhdx", true, true},
      {"notes.one", true, true},
      {"x.library-ms", true, true},
      {"x.search-ms", true, true},
      {"x.settingcontent-ms", true, true},
      {"run.bat", true, true},
      {"script.ps1", true, true},
      {"link.url", true, true},
      {"setup.exe.", true, true},  // Windows drops trailing dots and spaces
      {"setup.exe . .", true, true},
      {"film.mkv:payload.exe", true, true},  // a stream of a file on Windows
      {"film.mkv:x", true, false},
      {std::string("film.exe\0.mkv", 13), true, true},
      // What a Linux desktop runs.
      {"launcher.desktop", false, true},
      {"install.sh", false, true},
      {"setup.run", false, true},
      {"tool.AppImage", false, true},
      {"app.jar", true, true},
      {"setup.msi", true, true},
      // Media and subtitles open.
      {"film.mkv", false, false},
      {"Film (2024).MKV", false, false},
      {"film.webm", false, false},
      {"film.vtt", false, false},
      {"film.exe.mkv", false, false},
      {"C:\\setup.exe\\film.mkv", false, false},
      {"/home/a/setup.sh/film.mkv", false, false},
      {"no extension", false, false},
      {"film.", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    EXPECT_EQ(dangerousType(c.name), c.windows);
    EXPECT_EQ(dangerousTypeOnLinux(c.name), c.linux_);
  }
}

}  // namespace
}  // namespace zp::dl
