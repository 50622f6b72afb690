// pickDataDir when LOCALAPPDATA is usable; the fall-back order past it is
// platform-specific and tested beside each platform's candidates.
#include <gtest/gtest.h>

#include "base/datadir.h"
#include "support/testutil.h"

namespace zp {
namespace {

using test::EnvVar;
using test::TempDir;
namespace fs = std::filesystem;

class DataDir : public ::testing::Test {
 protected:
  // Checks that pickDataDir chose base's "Zephlora" folder, created it and
  // left no test file behind.
  void expectChosen(const fs::path& base) {
    const std::string got = pickDataDir();
    EXPECT_EQ(toPath(got), base / "Zephlora");
    EXPECT_TRUE(fs::is_directory(toPath(got)));
    EXPECT_FALSE(fs::exists(toPath(got) / ".write-test"));
  }

  TempDir dir;
};

TEST_F(DataDir, UnderLocalAppData) {
  EnvVar local("LOCALAPPDATA", dir.str("local"));
  fs::create_directories(dir.path() / "local");
  expectChosen(dir.path() / "local");
}

TEST_F(DataDir, CreatesMissingParents) {
  EnvVar local("LOCALAPPDATA", dir.str("a/b/c"));
  expectChosen(dir.path() / "a" / "b" / "c");
}

TEST_F(DataDir, NonAsciiFolderName) {
  const std::string base = dir.str("Пользователь Zoë 日本");
  EnvVar local("LOCALAPPDATA", base);
  expectChosen(toPath(base));
  EXPECT_TRUE(fs::is_directory(toPath(base) / "Zephlora"));
}

// An existing folder keeps its files; a stale test file is replaced by the
// test and then removed.
TEST_F(DataDir, ExistingFolderAndStaleTestFile) {
  const fs::path folder = dir.path() / "local" / "Zephlora";
  fs::create_directories(folder);
  test::writeFile(folder / "zephlora.log", "kept\n");
  test::writeFile(folder / ".write-test", "left over from a crash");
  EnvVar local("LOCALAPPDATA", dir.str("local"));
  expectChosen(dir.path() / "local");
  EXPECT_EQ(test::readFile(folder / "zephlora.log"), "kept\n");
}

}  // namespace
}  // namespace zp
