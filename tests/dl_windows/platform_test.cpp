// The downloads' Windows pieces against the system itself: known folders,
// free space, Explorer's command line, the Mark of the Web, the dangerous
// types, and files that stay deletable and renamable while they are open.
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/win.h"
#include "dl/platform.h"
#include "dl/platform_windows.h"
#include "net/http.h"
#include "support/testutil.h"

namespace zp::dl {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  HANDLE h = CreateFileW(win::wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<cannot open: " + win::errorText(GetLastError()) + ">";
  std::string out;
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  CloseHandle(h);
  return out;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool exists(const std::string& path) { return GetFileAttributesW(win::wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// ---- DefaultDir -------------------------------------------------------------

TEST(DefaultDir, TheVideosFolderOfTheUser) {
  const std::string dir = DefaultDir();
  ASSERT_TRUE(dir.ends_with("\\Zephlora")) << dir;
  const std::string videos = dir.substr(0, dir.size() - 9);
  // The known folder is the user's own, and it exists in a fresh profile.
  EXPECT_TRUE(fs::is_directory(toPath(videos))) << videos;
  const auto profile = platform::getEnv("USERPROFILE");
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(lower(videos).rfind(lower(*profile), 0), 0u) << videos << " not under " << *profile;
}

// Stand-ins for SHGetKnownFolderPath: each answers from a table, handing out
// memory the way the system does (the caller frees it, even on failure).
struct KnownAnswer {
  HRESULT hr;
  const wchar_t* path;  // nullptr: no string handed out
};
KnownAnswer gVideos, gProfile;

HRESULT WINAPI fakeKnown(REFKNOWNFOLDERID id, DWORD, HANDLE, PWSTR* out) {
  const KnownAnswer& a = IsEqualGUID(id, FOLDERID_Videos) ? gVideos : gProfile;
  *out = nullptr;
  if (a.path) {
    const size_t n = wcslen(a.path) + 1;
    *out = static_cast<PWSTR>(CoTaskMemAlloc(n * sizeof(wchar_t)));
    wcscpy_s(*out, n, a.path);
  }
  return a.hr;
}

TEST(DefaultDir, FallsBackToTheProfile) {
  const HRESULT notFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  struct Case {
    const char* name;
    KnownAnswer videos, profile;
    std::string want;
  } cases[] = {
      {"videos", {S_OK, L"D:\\Media\\Vidéos"}, {S_OK, L"C:\\Users\\zoë"}, "D:\\Media\\Vidéos\\Zephlora"},
      {"videos with a final separator", {S_OK, L"D:\\"}, {S_OK, L"C:\\Users\\a"}, "D:\\Zephlora"},
      {"videos unavailable", {notFound, nullptr}, {S_OK, L"C:\\Users\\zoë"}, "C:\\Users\\zoë\\Videos\\Zephlora"},
      {"videos failing but handing out text",
       {E_FAIL, L"X:\\junk"},
       {S_OK, L"C:\\Users\\a"},
       "C:\\Users\\a\\Videos\\Zephlora"},
      {"videos empty", {S_OK, L""}, {S_OK, L"C:\\Users\\a"}, "C:\\Users\\a\\Videos\\Zephlora"},
      {"both unavailable", {notFound, nullptr}, {E_FAIL, nullptr}, "Videos\\Zephlora"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gVideos = c.videos;
    gProfile = c.profile;
    EXPECT_EQ(detail::defaultDirWith(&fakeKnown), c.want);
  }
}

// ---- FreeBytes --------------------------------------------------------------

TEST(FreeBytes, RealFoldersAndFailures) {
  TempDir tmp;
  const int64_t free = FreeBytes(tmp.str());
  EXPECT_GT(free, 0);
  ULARGE_INTEGER avail, total;
  ASSERT_TRUE(GetDiskFreeSpaceExW(win::wide(tmp.str()).c_str(), &avail, &total, nullptr));
  EXPECT_LE(free, static_cast<int64_t>(total.QuadPart));

  // A drive letter that is not mapped.
  const DWORD drives = GetLogicalDrives();
  std::string missingDrive;
  for (char d = 'Z'; d >= 'D'; --d)
    if (!(drives & (1u << (d - 'A')))) {
      missingDrive = std::string(1, d) + ":\\Videos";
      break;
    }
  ASSERT_FALSE(missingDrive.empty());

  const std::string cases[] = {
      missingDrive,
      tmp.str("no such folder"),
      // Without the NUL check the call would measure the folder before it.
      tmp.str() + std::string("\0\\x", 3),
      "",
  };
  for (const std::string& dir : cases) {
    SCOPED_TRACE(testing::PrintToString(dir));
    EXPECT_EQ(FreeBytes(dir), -1);
  }
}

// ---- Reveal -----------------------------------------------------------------

std::vector<std::wstring> argv(const std::wstring& line) {
  int n = 0;
  LPWSTR* a = CommandLineToArgvW(line.c_str(), &n);
  std::vector<std::wstring> out(a, a + n);
  LocalFree(a);
  return out;
}

std::wstring explorerPath() {
  wchar_t windir[MAX_PATH];
  const UINT n = GetWindowsDirectoryW(windir, MAX_PATH);
  return std::wstring(windir, n) + L"\\explorer.exe";
}

TEST(Reveal, CommandLineKeepsThePathOneArgument) {
  TempDir tmp;
  const std::wstring base = win::wide(tmp.str());
  struct Case {
    std::string path;
    std::vector<std::wstring> args;  // after the program
  } cases[] = {
      {tmp.str("film.mkv"), {L"/select,", base + L"\\film.mkv"}},
      {tmp.str("a folder"), {base + L"\\a folder"}},
      {tmp.str("two words, and more.mp4"), {L"/select,", base + L"\\two words, and more.mp4"}},
      // A trailing backslash must not escape the closing quote.
      {tmp.str("folder\\"), {base + L"\\folder"}},
      {"C:\\", {L"C:\\"}},
      // Slashes and dot segments are resolved, so no argument looks like an option.
      {tmp.str() + "/sub/../film.mkv", {L"/select,", base + L"\\film.mkv"}},
      {"\\\\server\\share\\Videos", {L"\\\\server\\share\\Videos"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto line = detail::revealCommandLine(c.path);
    ASSERT_TRUE(line.ok()) << line.error().message();
    std::vector<std::wstring> want{explorerPath()};
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(argv(*line), want) << win::narrow(*line);
  }

  // Relative text, even text shaped like an option, becomes one absolute path.
  for (const char* rel : {"/root,C:\\Windows", "-n", "/e,"}) {
    SCOPED_TRACE(rel);
    auto line = detail::revealCommandLine(rel);
    ASSERT_TRUE(line.ok());
    const auto a = argv(*line);
    ASSERT_GE(a.size(), 2u);
    EXPECT_EQ(a[0], explorerPath());
    EXPECT_TRUE(a.back().size() > 3 && a.back()[1] == L':' && a.back()[2] == L'\\') << win::narrow(a.back());
  }

  // A quote would split the path into arguments of the caller's choosing.
  for (const std::string& bad :
       {tmp.str("x\" /root,\"C:\\evil"), std::string("C:\\a\nb"), std::string(), std::string("C:\\a\0b", 6)}) {
    SCOPED_TRACE(testing::PrintToString(bad));
    EXPECT_FALSE(detail::revealCommandLine(bad).ok());
    EXPECT_TRUE(Reveal(bad));
  }
}

// Explorer processes this test started, by process id.
std::vector<DWORD> childExplorers() {
  std::vector<DWORD> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
    if (e.th32ParentProcessID == GetCurrentProcessId() && _wcsicmp(e.szExeFile, L"explorer.exe") == 0)
      out.push_back(e.th32ProcessID);
  CloseHandle(snap);
  return out;
}

TEST(Reveal, StartsExplorerWithoutWaiting) {
  TempDir tmp;
  test::writeFile(tmp.path() / "film.mkv", "x");
  std::vector<DWORD> started;
  for (const std::string& p : {tmp.str(), tmp.str("film.mkv")}) {
    SCOPED_TRACE(p);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(Reveal(p));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10)) << "waited for Explorer";
  }
  // Both show up as our children (or have already ended, which a snapshot
  // cannot tell from never having started; so wait for at least one).
  for (int i = 0; i < 100 && started.empty(); ++i) {
    started = childExplorers();
    if (started.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(started.empty()) << "no explorer.exe started";
  for (DWORD pid : childExplorers()) {
    if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
      TerminateProcess(h, 0);
      WaitForSingleObject(h, 5000);
      CloseHandle(h);
    }
  }
}

// ---- Mark of the Web --------------------------------------------------------

TEST(MarkFromWeb, WritesTheStreamBesideTheContent) {
  TempDir tmp;
  const std::string file = tmp.str("Film é.mkv");
  test::writeFile(toPath(file), "video bytes");
  ASSERT_FALSE(markFromWeb(file, "https://dl.example.net/a/b.mkv?expires=1&sig=xyz", "https://zephlora.app/w"));
  EXPECT_EQ(readAll(file + ":Zone.Identifier"),
            "[ZoneTransfer]\r\nZoneId=3\r\nReferrerUrl=https://zephlora.app/w\r\n"
            "HostUrl=https://dl.example.net/a/b.mkv?expires=1&sig=xyz\r\n");
  EXPECT_EQ(readAll(file), "video bytes");

  // Marking again replaces the mark; a malformed source still gets the zone.
  ASSERT_FALSE(markFromWeb(file, "bogus", ""));
  EXPECT_EQ(readAll(file + ":Zone.Identifier"), "[ZoneTransfer]\r\nZoneId=3\r\n");

  // A missing file is an error and is not created by the marking.
  const std::string missing = tmp.str("gone.mkv");
  const Error e = markFromWeb(missing, "https://x.example/", "");
  EXPECT_TRUE(e);
  EXPECT_TRUE(e.message().starts_with("open " + missing + ": ")) << e.message();
  EXPECT_FALSE(exists(missing));
  EXPECT_TRUE(markFromWeb(tmp.str(), "https://x.example/", "")) << "a folder";
}

// ---- Dangerous types --------------------------------------------------------

TEST(DangerousToOpen, ProgramsAndScriptsButNotMedia) {
  const char* refused[] = {
      "C:\\Users\\a\\Videos\\Zephlora\\setup.exe",
      "SETUP.EXE",
      "run.bat",
      "run.cmd",
      "script.ps1",
      "x.vbs",
      "x.js",
      "installer.msi",
      "screen.scr",
      "shortcut.lnk",
      "app.hta",
      "old.com",
      "settings.reg",
      "x.jar",
      "x.wsf",
      "x.pif",
      "x.cpl",
      "x.url",
      "film.mkv.exe",
      // Names Windows trims to an executable one when it opens them.
      "setup.exe.",
      "setup.exe . .",
      // A stream of a file.
      "film.mkv:payload.exe",
      "film.mkv:x",
  };
  const char* allowed[] = {
      "C:\\Users\\a\\Videos\\Zephlora\\Film (2024).mkv",
      "film.MKV",
      "film.mp4",
      "film.m4v",
      "film.webm",
      "film.mov",
      "film.avi",
      "film.ts",
      "film.vtt",
      "film.srt",
      "song.mp3",
      "song.flac",
      "notes.txt",
      "no extension",
      "film.exe.mkv",
      "C:\\setup.exe\\film.mkv",
  };
  for (const char* p : refused) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(dangerousToOpen(p));
  }
  // A NUL would hide the real name from the check.
  EXPECT_TRUE(dangerousToOpen(std::string("film.exe\0.mkv", 13)));
  for (const char* p : allowed) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(dangerousToOpen(p));
    // Nothing the system itself counts as dangerous is let through.
    const std::string_view s(p);
    const size_t dot = s.rfind('.');
    if (dot != std::string_view::npos && s.find('\\', dot) == std::string_view::npos) {
      EXPECT_FALSE(AssocIsDangerous(win::wide(s.substr(dot)).c_str()));
    }
  }
  // What the system's own list says, for the record (Wine's answers FALSE
  // for everything, so the refusals above then rest on the built-in list).
  RecordProperty("AssocIsDangerous(.exe)", AssocIsDangerous(L".exe") ? "TRUE" : "FALSE");
}

// ---- Files open while others delete or rename them --------------------------

TEST(OpenForWrite, AppendOrTruncate) {
  TempDir tmp;
  const std::string p = tmp.str("v.part");
  {
    auto f = openForWrite(p, false);  // created
    ASSERT_TRUE(f.ok()) << f.error().message();
    ASSERT_FALSE(f.value()->write("12345"));
  }
  {
    auto f = openForWrite(p, false);
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE(f.value()->write("678"));
    ASSERT_FALSE(f.value()->sync());
  }
  EXPECT_EQ(readAll(p), "12345678");
  EXPECT_EQ(fileSize(p), 8);
  {
    auto f = openForWrite(p, true);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(fileSize(p), 0);
    ASSERT_FALSE(f.value()->write("ab"));
  }
  EXPECT_EQ(readAll(p), "ab");

  for (const std::string& bad : {tmp.str("missing\\v.part"), tmp.str(), tmp.str() + std::string("\0x", 2)}) {
    SCOPED_TRACE(testing::PrintToString(bad));
    auto f = openForWrite(bad, false);
    ASSERT_FALSE(f.ok());
    EXPECT_TRUE(f.error().message().starts_with("open ")) << f.error().message();
  }
  EXPECT_FALSE(exists(tmp.str("x"))) << "the text before the NUL was opened";
}

// A transfer writing, the file server reading, the user removing the item:
// none of them blocks another.
TEST(OpenForWrite, RenameAndDeleteWhileWritingAndServing) {
  TempDir tmp;
  const std::string part = tmp.str("film.mkv.part");
  const std::string done = tmp.str("film.mkv");
  auto w = openForWrite(part, true);
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE(w.value()->write("first "));

  auto r = net::File::open(part);
  ASSERT_TRUE(r.ok()) << r.error().message();

  // The rename into place while both are open.
  ASSERT_FALSE(renameFile(part, done));
  EXPECT_EQ(fileSize(part), -1);
  ASSERT_FALSE(w.value()->write("second"));
  ASSERT_FALSE(w.value()->sync());
  EXPECT_EQ(readAll(done), "first second");

  // Both handles still work after the deletion.
  ASSERT_FALSE(removeFile(done));
  ASSERT_FALSE(w.value()->write("!"));
  char buf[64];
  ASSERT_FALSE(r.value()->seek(0));
  auto n = r.value()->read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "first second!");

  w.value().reset();
  r.value().reset();
  EXPECT_FALSE(exists(done)) << "the name outlived the last handle";
}

TEST(OpenForWrite, DeleteWhileServedOnly) {
  TempDir tmp;
  const std::string p = tmp.str("film.mp4");
  std::string content(3 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  test::writeFile(toPath(p), content);
  auto r = net::File::open(p);
  ASSERT_TRUE(r.ok());
  // The deletion task's first try succeeds.
  ASSERT_FALSE(removeFile(p));
  std::string got(content.size(), '\0');
  size_t at = 0;
  while (at < got.size()) {
    auto n = r.value()->read(got.data() + at, got.size() - at);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    at += *n;
  }
  EXPECT_EQ(at, content.size());
  EXPECT_TRUE(got == content);
  r.value().reset();
  EXPECT_FALSE(exists(p));
}

// ---- replaceFile ------------------------------------------------------------

TEST(AtomicReplace, NewContentOrTheOldOne) {
  TempDir tmp;
  const std::string index = tmp.str("downloads.json");
  ASSERT_FALSE(replaceFile(index, "null"));
  EXPECT_EQ(readAll(index), "null");
  std::string big(5 << 20, 'x');
  ASSERT_FALSE(replaceFile(index, big));
  EXPECT_TRUE(readAll(index) == big);
  ASSERT_FALSE(replaceFile(index, "[]"));
  EXPECT_EQ(readAll(index), "[]");
  EXPECT_FALSE(exists(index + ".tmp"));

  // Failures at each step leave the old content and no temporary file.
  {
    // The rename fails: someone holds the index open without sharing deletion.
    HANDLE h = CreateFileW(win::wide(index).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const Error e = replaceFile(index, "[2]");
    CloseHandle(h);
    EXPECT_TRUE(e);
    EXPECT_TRUE(e.message().starts_with("rename ")) << e.message();
    EXPECT_EQ(readAll(index), "[]");
    EXPECT_FALSE(exists(index + ".tmp"));
  }
  {
    // The temporary file cannot be made.
    fs::create_directory(toPath(index + ".tmp"));
    const Error e = replaceFile(index, "[3]");
    EXPECT_TRUE(e);
    EXPECT_TRUE(e.message().starts_with("open " + index + ".tmp: ")) << e.message();
    EXPECT_EQ(readAll(index), "[]");
    fs::remove(toPath(index + ".tmp"));
  }
  {
    // The target is a folder.
    const std::string folder = tmp.str("folder");
    fs::create_directory(toPath(folder));
    EXPECT_TRUE(replaceFile(folder, "x"));
    EXPECT_TRUE(fs::is_directory(toPath(folder)));
    EXPECT_FALSE(exists(folder + ".tmp"));
  }
}

// Readers of the index see the old text or the new one, never a mixture or
// an empty file, however the replacements and the reads interleave.
TEST(AtomicReplace, ReadersSeeOldOrNew) {
  TempDir tmp;
  const std::string index = tmp.str("downloads.json");
  const std::string a(64 << 10, 'a'), b(64 << 10, 'b');
  ASSERT_FALSE(replaceFile(index, a));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!stop) {
      HANDLE h =
          CreateFileW(win::wide(index).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) continue;  // between the steps of a rename
      std::string got;
      char buf[16384];
      DWORD n = 0;
      while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
      CloseHandle(h);
      ++reads;
      if (got != a && got != b) ++torn;
    }
  });
  int replaced = 0;
  for (int i = 0; i < 300; ++i)
    if (!replaceFile(index, i % 2 ? a : b)) ++replaced;  // a reader holding the file may refuse one
  stop = true;
  reader.join();
  EXPECT_GT(replaced, 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  const std::string last = readAll(index);
  EXPECT_TRUE(last == a || last == b);
}

// ---- The system's MIME table -------------------------------------------------

// An extension key of the classes root for the life of the object.
class ClassesKey {
 public:
  explicit ClassesKey(std::wstring ext) : key_(std::move(ext)) {}
  ~ClassesKey() { RegDeleteTreeW(HKEY_CLASSES_ROOT, key_.c_str()); }
  bool set(const std::wstring& type) {
    return RegSetKeyValueW(HKEY_CLASSES_ROOT, key_.c_str(), L"Content Type", REG_SZ, type.c_str(),
                           static_cast<DWORD>((type.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }

 private:
  std::wstring key_;
};

TEST(SystemContentType, FromTheRegistry) {
  ClassesKey plain(L".zpvid"), injected(L".zpbad");
  ASSERT_TRUE(plain.set(L"video/x-zp-test"));
  ASSERT_TRUE(injected.set(L"text/html\r\nSet-Cookie: a=b"));
  EXPECT_EQ(systemContentType(".zpvid"), "video/x-zp-test");
  for (const char* ext : {".zpbad", ".zpnone", "", ".", "zpvid", ".zpvid\\sub", "..\\.zpvid"}) {
    SCOPED_TRACE(ext);
    EXPECT_EQ(systemContentType(ext), "");
  }
  EXPECT_EQ(systemContentType(std::string(".zpvid\0x", 8)), "");
  RecordProperty("registry .mp3", systemContentType(".mp3"));
}

// ---- Folders, removal, sizes, long paths -------------------------------------

TEST(Files, MakeDirsRemoveAndSize) {
  TempDir tmp;
  const std::string nested = tmp.str("a\\b c\\dé");
  ASSERT_FALSE(makeDirs(nested));
  EXPECT_TRUE(fs::is_directory(toPath(nested)));
  EXPECT_FALSE(makeDirs(nested)) << "an existing folder";
  EXPECT_FALSE(makeDirs(tmp.str() + "/x/y/"));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "x" / "y"));
  EXPECT_GE(fileSize(nested), 0) << "a folder exists";

  test::writeFile(tmp.path() / "file", "12345");
  EXPECT_EQ(fileSize(tmp.str("file")), 5);
  const Error inTheWay = makeDirs(tmp.str("file"));
  EXPECT_TRUE(inTheWay);
  EXPECT_TRUE(inTheWay.message().starts_with("mkdir " + tmp.str("file") + ": ")) << inTheWay.message();
  EXPECT_TRUE(makeDirs(tmp.str("file\\sub")));
  EXPECT_TRUE(makeDirs(tmp.str() + std::string("\\n\0x", 4)));
  EXPECT_FALSE(exists(tmp.str("n")));

  // Removal: gone, missing (also in a missing folder), read-only.
  EXPECT_FALSE(removeFile(tmp.str("file")));
  EXPECT_EQ(fileSize(tmp.str("file")), -1);
  EXPECT_FALSE(removeFile(tmp.str("file")));
  EXPECT_FALSE(removeFile(tmp.str("nowhere\\file")));
  test::writeFile(tmp.path() / "ro.mkv", "x");
  ASSERT_TRUE(SetFileAttributesW(win::wide(tmp.str("ro.mkv")).c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(removeFile(tmp.str("ro.mkv")));
  EXPECT_FALSE(exists(tmp.str("ro.mkv")));

  // Held open without shared deletion by someone else: an error, file kept.
  test::writeFile(tmp.path() / "held.mkv", "x");
  HANDLE h = CreateFileW(win::wide(tmp.str("held.mkv")).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const Error held = removeFile(tmp.str("held.mkv"));
  CloseHandle(h);
  EXPECT_TRUE(held);
  EXPECT_TRUE(held.message().starts_with("remove " + tmp.str("held.mkv") + ": ")) << held.message();
  EXPECT_TRUE(exists(tmp.str("held.mkv")));

  // Rename replaces the target; a missing source is an error naming both.
  test::writeFile(tmp.path() / "from", "new");
  test::writeFile(tmp.path() / "to", "old");
  EXPECT_FALSE(renameFile(tmp.str("from"), tmp.str("to")));
  EXPECT_EQ(readAll(tmp.str("to")), "new");
  const Error missing = renameFile(tmp.str("from"), tmp.str("to"));
  EXPECT_TRUE(missing.message().starts_with("rename " + tmp.str("from") + " " + tmp.str("to") + ": "))
      << missing.message();
  EXPECT_EQ(fileSize(tmp.str() + std::string("\\to\0x", 5)), -1);
}

// A download folder deep enough that the full paths pass MAX_PATH.
TEST(Files, PathsLongerThanMaxPath) {
  TempDir tmp;
  std::string dir = tmp.str();
  while (dir.size() < 300) dir += "\\" + std::string(40, 'd') + "é";
  const std::string file = dir + "\\" + std::string(60, 'f') + ".mkv";
  ASSERT_GT(file.size(), size_t{MAX_PATH});

  ASSERT_FALSE(makeDirs(dir));
  EXPECT_GT(FreeBytes(dir), 0);
  {
    auto w = openForWrite(file + ".part", true);
    ASSERT_TRUE(w.ok()) << w.error().message();
    ASSERT_FALSE(w.value()->write("long"));
    ASSERT_FALSE(w.value()->sync());
  }
  EXPECT_EQ(fileSize(file + ".part"), 4);
  ASSERT_FALSE(renameFile(file + ".part", file));
  EXPECT_EQ(fileSize(file), 4);
  ASSERT_FALSE(markFromWeb(file, "https://long.example/x", ""));
  ASSERT_FALSE(replaceFile(dir + "\\downloads.json", "[]"));
  EXPECT_EQ(fileSize(dir + "\\downloads.json"), 2);
  // Forward slashes and dot segments in a long path still name the same file.
  std::string slashed = file;
  for (char& c : slashed)
    if (c == '\\') c = '/';
  const size_t cut = slashed.rfind('/');
  slashed = slashed.substr(0, cut) + "/./sub/.." + slashed.substr(cut);
  EXPECT_EQ(fileSize(slashed), 4);
  EXPECT_FALSE(dangerousToOpen(file));
  ASSERT_FALSE(removeFile(file));
  EXPECT_EQ(fileSize(file), -1);
}

}  // namespace
}  // namespace zp::dl
