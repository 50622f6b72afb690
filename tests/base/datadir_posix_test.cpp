// The candidates in order off Windows: LOCALAPPDATA, the user cache folder
// ($XDG_CACHE_HOME, else $HOME/.cache), the temporary folder ($TMPDIR).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/datadir.h"
#include "base/log.h"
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

// The shared temporary folder is anyone's to write in: a "Zephlora" folder
// found there (or anywhere) is taken only when it is a real folder of this
// user's that nobody else may write to. Another user could otherwise read
// the log and the catalogue, or plant files and links in them.
TEST(DataDirPosix, OnlyAFolderOfTheUsersOwn) {
  TempDir dir;
  const auto base = [&](const char* name) { return dir.path() / name; };
  fs::create_directories(base("mine") / "Zephlora");
  fs::permissions(base("mine") / "Zephlora", fs::perms(0755));
  fs::create_directories(base("open") / "Zephlora");
  fs::permissions(base("open") / "Zephlora", fs::perms(0777));
  fs::create_directories(base("group") / "Zephlora");
  fs::permissions(base("group") / "Zephlora", fs::perms(0770));
  fs::create_directories(base("target"));
  fs::create_directories(base("link"));
  fs::create_directory_symlink(base("target"), base("link") / "Zephlora");
  fs::create_directories(base("theirs") / "Zephlora");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((base("theirs") / "Zephlora").c_str(), 65534, 65534), 0);
  }
  struct {
    const char* name;
    const char* local;
    bool taken;
  } cases[] = {
      {"the user's own, group and others reading", "mine", true},
      {"writable by everyone", "open", false},
      {"writable by its group", "group", false},
      {"a link to a folder", "link", false},
      {"another user's", "theirs", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.local) == "theirs" && !root) continue;  // only root can give a folder away
    EnvVar local("LOCALAPPDATA", dir.str(c.local)), xdg("XDG_CACHE_HOME", dir.str("xdg")),
        tmp("TMPDIR", dir.str("tmp"));
    const std::string got = pickDataDir();
    EXPECT_EQ(toPath(got), (c.taken ? base(c.local) : base("xdg")) / "Zephlora");
    struct stat st {};
    ASSERT_EQ(::lstat(got.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "the data folder is the user's alone";
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
  EXPECT_FALSE(fs::exists(base("target") / ".write-test")) << "written through the link";
}

// When the temporary folder's "Zephlora" is someone else's and nothing
// better is left, a new folder of the user's own is made there instead.
TEST(DataDirPosix, ARefusedTemporaryFolderGivesAFreshOne) {
  TempDir dir;
  test::writeFile(dir.path() / "file", "x");
  const std::string bad = dir.str("file/under-a-file");
  fs::create_directories(dir.path() / "tmp" / "Zephlora");
  fs::permissions(dir.path() / "tmp" / "Zephlora", fs::perms(0777));
  EnvVar local("LOCALAPPDATA", bad), xdg("XDG_CACHE_HOME", bad), home("HOME", bad), tmp("TMPDIR", dir.str("tmp"));
  const std::string got = pickDataDir();
  EXPECT_EQ(toPath(got).parent_path(), dir.path() / "tmp");
  EXPECT_TRUE(toPath(got).filename().string().starts_with("Zephlora-")) << got;
  struct stat st {};
  ASSERT_EQ(::lstat(got.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

// The log and every file the program keeps are the user's alone, also when
// an older run left one that others could read.
TEST(DataDirPosix, TheLogIsTheUsersAlone) {
  TempDir dir;
  const mode_t old = ::umask(022);
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "left by an older run" : "new");
    const auto log = dir.path() / "zephlora.log";
    if (existed) {
      test::writeFile(log, "old\n");
      fs::permissions(log, fs::perms(0644));
    } else {
      fs::remove(log);
    }
    auto f = log::startLog(dir.str());
    ASSERT_TRUE(f);
    log::setSink(nullptr);
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  ::umask(old);
}

}  // namespace
}  // namespace zp
