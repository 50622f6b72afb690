// The candidates in order off Windows: LOCALAPPDATA, the user cache folder
// ($XDG_CACHE_HOME, else $HOME/.cache), the temporary folder ($TMPDIR).
#include <gtest/gtest.h>

#include "base/datadir.h"
#include "support/testutil.h"

namespace zp {
namespace {

using test::EnvVar;
using test::TempDir;
namespace fs = std::filesystem;
using Opt = std::optional<std::string>;

TEST(DataDirPosix, CandidateOrder) {
  TempDir dir;  // before TMPDIR changes
  test::writeFile(dir.path() / "file", "x");
  fs::create_directories(dir.path() / "zephlora-is-a-file");
  test::writeFile(dir.path() / "zephlora-is-a-file" / "Zephlora", "x");
  fs::create_directories(dir.path() / "probe-is-a-folder" / "Zephlora" / ".write-test");

  const std::string bad = dir.str("file/under-a-file");
  struct {
    const char* name;
    Opt local, xdg, home;
    std::string tmp;
    std::string want;  // base folder of the chosen "Zephlora"
  } cases[] = {
      {"LOCALAPPDATA first", dir.str("local"), dir.str("xdg"), dir.str("home"), dir.str("tmp"), dir.str("local")},
      {"LOCALAPPDATA unset", std::nullopt, dir.str("xdg"), dir.str("home"), dir.str("tmp"), dir.str("xdg")},
      {"LOCALAPPDATA empty", "", dir.str("xdg"), dir.str("home"), dir.str("tmp"), dir.str("xdg")},
      {"LOCALAPPDATA under a file", bad, dir.str("xdg"), dir.str("home"), dir.str("tmp"), dir.str("xdg")},
      {"LOCALAPPDATA is a file", dir.str("file"), dir.str("xdg"), dir.str("home"), dir.str("tmp"), dir.str("xdg")},
      {"Zephlora is a file", dir.str("zephlora-is-a-file"), dir.str("xdg"), dir.str("home"), dir.str("tmp"),
       dir.str("xdg")},
      {"test file cannot be written", dir.str("probe-is-a-folder"), dir.str("xdg"), dir.str("home"), dir.str("tmp"),
       dir.str("xdg")},
      {"no XDG_CACHE_HOME", std::nullopt, std::nullopt, dir.str("home"), dir.str("tmp"), dir.str("home/.cache")},
      {"empty XDG_CACHE_HOME", std::nullopt, "", dir.str("home"), dir.str("tmp"), dir.str("home/.cache")},
      {"cache folder under a file", bad, bad, dir.str("home"), dir.str("tmp"), dir.str("tmp")},
      {"no cache folder at all", std::nullopt, std::nullopt, std::nullopt, dir.str("tmp"), dir.str("tmp")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar local("LOCALAPPDATA", c.local), xdg("XDG_CACHE_HOME", c.xdg), home("HOME", c.home), tmp("TMPDIR", c.tmp);
    const std::string got = pickDataDir();
    EXPECT_EQ(toPath(got), toPath(c.want) / "Zephlora");
    EXPECT_TRUE(fs::is_directory(toPath(got)));
    EXPECT_FALSE(fs::exists(toPath(got) / ".write-test"));
  }
}

// Nothing writable: the temporary folder's "Zephlora" is returned without
// being created or tested.
TEST(DataDirPosix, NothingWritable) {
  TempDir dir;
  test::writeFile(dir.path() / "file", "x");
  const std::string bad = dir.str("file/under-a-file");
  EnvVar local("LOCALAPPDATA", bad), xdg("XDG_CACHE_HOME", bad), home("HOME", bad), tmp("TMPDIR", dir.str("file/tmp"));
  EXPECT_EQ(toPath(pickDataDir()), dir.path() / "file" / "tmp" / "Zephlora");
  EXPECT_EQ(test::readFile(dir.path() / "file"), "x");
}

}  // namespace
}  // namespace zp
