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

// Portable mode: the marker beside the program puts the data folder there
// and leaves LOCALAPPDATA alone; anything short of a usable marker and
// folder is the ordinary choice.
TEST_F(DataDir, PortableBesideTheProgram) {
  struct Case {
    const char* what;
    void (*lay)(const fs::path& program);
    bool portable;
  } cases[] = {
      {"marker file", [](const fs::path& p) { test::writeFile(p / "portable", ""); }, true},
      {"marker and an existing data folder",
       [](const fs::path& p) {
         test::writeFile(p / "portable", "");
         fs::create_directories(p / "Zephlora-data");
         test::writeFile(p / "Zephlora-data" / "window.dat", "kept");
       },
       true},
      {"no marker", [](const fs::path&) {}, false},
      {"a folder named portable", [](const fs::path& p) { fs::create_directories(p / "portable"); }, false},
      {"the data folder cannot be made",
       [](const fs::path& p) {
         test::writeFile(p / "portable", "");
         test::writeFile(p / "Zephlora-data", "a file in the way");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir run;
    const fs::path program = run.path() / "Zephlora portable";
    fs::create_directories(program);
    c.lay(program);
    EnvVar local("LOCALAPPDATA", run.str("local"));
    const std::string got = pickDataDir(pathString(program));
    if (c.portable) {
      EXPECT_EQ(toPath(got), program / "Zephlora-data");
      EXPECT_TRUE(fs::is_directory(toPath(got)));
      EXPECT_FALSE(fs::exists(toPath(got) / ".write-test"));
      EXPECT_FALSE(fs::exists(run.path() / "local")) << "LOCALAPPDATA was touched";
    } else {
      EXPECT_EQ(toPath(got), run.path() / "local" / "Zephlora");
    }
    EXPECT_EQ(isPortable(pathString(program)), fs::is_regular_file(program / "portable"));
  }
  EXPECT_FALSE(isPortable(""));
}

}  // namespace
}  // namespace zp
