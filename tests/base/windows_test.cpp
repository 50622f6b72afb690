// The platform pieces on Windows: UTF-16 against the system's own conversion,
// the system random source, the owners of handles, the data folder
// candidates, and the headless host as a process of its own answering page
// calls over pipes.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <array>

#include "base/datadir.h"
#include "base/json.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/utf.h"
#include "base/win.h"
#include "support/piped_windows.h"
#include "support/testutil.h"
#include "webview/rpc.h"

namespace zp {
namespace {

using test::EnvVar;
using test::TempDir;
namespace fs = std::filesystem;

std::wstring systemWide(std::string_view s, DWORD flags) {
  if (s.empty()) return L"";
  const int n = MultiByteToWideChar(CP_UTF8, flags, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return L"<failed>";
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, flags, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string systemNarrow(std::wstring_view w, DWORD flags) {
  if (w.empty()) return "";
  const int n = WideCharToMultiByte(CP_UTF8, flags, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return "<failed>";
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, flags, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Runs of U+FFFD as one, so conversions that replace a bad sequence with a
// different number of replacement characters can be compared.
std::wstring collapse(std::wstring w) {
  w.erase(std::unique(w.begin(), w.end(), [](wchar_t a, wchar_t b) { return a == 0xFFFD && b == 0xFFFD; }), w.end());
  return w;
}

TEST(WindowsUtf16, ValidTextMatchesTheSystem) {
  const std::string cases[] = {
      "plain",
      std::string("nul\0inside", 10),
      "é ü ß Ω Привет",
      "日本語のテキスト",
      "€ \u07ff \u0800 \ud7ff \ue000 \uffff",
      "😀 \U00010000 \U0010ffff 👨\u200d👩",
      "C:\\Users\\Zoë\\AppData\\Local\\Zephlora",
  };
  for (const std::string& s : cases) {
    const std::wstring sys = systemWide(s, MB_ERR_INVALID_CHARS);
    EXPECT_EQ(win::wide(s), sys) << s;
    EXPECT_EQ(win::narrow(sys), systemNarrow(sys, WC_ERR_INVALID_CHARS)) << s;
    EXPECT_EQ(win::narrow(sys), s);
  }
}

// The system gives one U+FFFD for a truncated sequence (E2 82 -> one) and
// folds some other bad runs (ED A0 80 -> two), where we give one U+FFFD per
// bad byte as the page's reader does; the valid text around them is the same.
// With MB_ERR_INVALID_CHARS the system refuses such input outright.
TEST(WindowsUtf16, InvalidUtf8AgreesUpToReplacementCount) {
  const std::string cases[] = {
      "a\xff"
      "b",
      "a\xc3",
      "\xe2\x82"
      "A",
      "\xc0\xaf",
      "\xe0\x80\x80x",
      "\xed\xa0\x80y",
      "\xf4\x90\x80\x80z",
      "\x80\x80",
      "ok\xf0\x9f\x98"
      "!",
      "\xff\xe2\x82\xac",
  };
  for (const std::string& s : cases) {
    SCOPED_TRACE(testing::PrintToString(s));
    const std::wstring ours = win::wide(s);
    const std::wstring sys = systemWide(s, 0);
    EXPECT_EQ(collapse(ours), collapse(sys));
    EXPECT_EQ(systemWide(s, MB_ERR_INVALID_CHARS), L"<failed>");
  }
}

// Unpaired surrogates from the system become U+FFFD, as the system's own
// conversion does.
TEST(WindowsUtf16, UnpairedSurrogatesMatchTheSystem) {
  const std::wstring cases[] = {
      std::wstring(1, wchar_t(0xD800)),
      std::wstring(1, wchar_t(0xDC00)),
      std::wstring{wchar_t(0xD83D), L'A'},
      std::wstring{L'A', wchar_t(0xD83D)},
      std::wstring{wchar_t(0xDC00), wchar_t(0xD800)},
      std::wstring{wchar_t(0xD83D), wchar_t(0xD83D), wchar_t(0xDE00)},
  };
  for (const std::wstring& w : cases) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(w.begin(), w.end())));
    EXPECT_EQ(win::narrow(w), systemNarrow(w, 0));
    EXPECT_EQ(systemNarrow(w, WC_ERR_INVALID_CHARS), "<failed>");
  }
}

TEST(WindowsRandom, SystemSource) {
  std::vector<unsigned char> a(1 << 20), b(1 << 20);
  ASSERT_FALSE(platform::randomBytes(a.data(), a.size()));
  ASSERT_FALSE(platform::randomBytes(b.data(), b.size()));
  EXPECT_NE(a, b);
  // Every byte value turns up about 4096 times in a MiB; a stuck or biased
  // source would leave values far off that.
  std::array<int, 256> counts{};
  for (unsigned char c : a) ++counts[c];
  for (int i = 0; i < 256; ++i) {
    EXPECT_GT(counts[i], 3000) << i;
    EXPECT_LT(counts[i], 5200) << i;
  }
}

// System error texts end up inside log lines and page errors: one line, no
// trailing line break or full stop, and a fallback for codes without text.
TEST(WindowsErrorText, OneTidyLine) {
  for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND, ERROR_ALREADY_EXISTS}) {
    const std::string text = win::errorText(code);
    ASSERT_FALSE(text.empty()) << code;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text.back(), '.') << text;
    EXPECT_NE(text.back(), ' ') << text;
  }
  EXPECT_EQ(win::errorText(0x3FFFFFFF), "Windows error 1073741823");
}

// Owners of kernel handles: a file opened without sharing shows whether some
// handle to it is still open.
TEST(WindowsOwned, ClosesWhatItOwnsOnce) {
  TempDir dir;
  auto open = [&](const char* name) {
    return win::Handle(CreateFileW((dir.path() / name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  };
  auto inUse = [&](const char* name) {
    const win::Handle again(CreateFileW((dir.path() / name).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        0, nullptr));
    return !again && GetLastError() == ERROR_SHARING_VIOLATION;
  };
  win::Handle a = open("a"), b = open("b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(inUse("a"));

  // Moving hands the handle over; assigning over an owner closes the one it held.
  win::Handle moved(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_TRUE(inUse("a"));
  b = std::move(moved);
  EXPECT_FALSE(moved);
  EXPECT_FALSE(inUse("b"));
  EXPECT_TRUE(inUse("a"));

  // put() closes what is held before the call writes the new handle there.
  win::Handle c = open("c");
  ASSERT_TRUE(
      DuplicateHandle(GetCurrentProcess(), b.get(), GetCurrentProcess(), c.put(), 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_FALSE(inUse("c"));
  b.reset();
  EXPECT_TRUE(inUse("a")) << "the duplicate still holds it";

  // release() lets go without closing.
  const HANDLE raw = c.release();
  EXPECT_FALSE(c);
  c.reset();
  EXPECT_TRUE(inUse("a"));
  CloseHandle(raw);
  EXPECT_FALSE(inUse("a"));
}

// What the calls give on failure holds nothing.
TEST(WindowsOwned, FailedCallsGiveNone) {
  TempDir dir;
  const win::Handle file(
      CreateFileW((dir.path() / "missing").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_EQ(file.get(), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(file);
  WIN32_FIND_DATAW d;
  const win::FindHandle search(FindFirstFileW((dir.path() / "*.none").c_str(), &d));
  EXPECT_FALSE(search);
  const win::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0));
  EXPECT_EQ(process.get(), nullptr);
  EXPECT_FALSE(process);
}

// A drive letter that names no drive.
std::string missingDrive() {
  const DWORD drives = GetLogicalDrives();
  for (char c = 'Q'; c <= 'Y'; ++c)
    if (!(drives & (1u << (c - 'A')))) return std::string(1, c) + ":\\nowhere";
  return "";
}

// LOCALAPPDATA, then (the user cache folder being LOCALAPPDATA again) the
// temporary folder from TMP.
TEST(WindowsDataDir, Candidates) {
  TempDir dir;  // before TMP changes
  test::writeFile(dir.path() / "file", "x");
  fs::create_directories(dir.path() / "read-only");
  ASSERT_TRUE(SetFileAttributesW((dir.path() / "read-only").c_str(), FILE_ATTRIBUTE_READONLY));
  const std::string drive = missingDrive();
  ASSERT_FALSE(drive.empty());
  using Opt = std::optional<std::string>;
  struct {
    const char* name;
    Opt local;
    std::string want;
  } cases[] = {
      {"LOCALAPPDATA set", dir.str("local"), dir.str("local")},
      {"LOCALAPPDATA unset", std::nullopt, dir.str("tmp")},
      {"LOCALAPPDATA empty", "", dir.str("tmp")},
      {"LOCALAPPDATA under a file", dir.str("file\\sub"), dir.str("tmp")},
      {"LOCALAPPDATA on a missing drive", drive, dir.str("tmp")},
      // The read-only attribute of a folder does not stop files being made in it.
      {"LOCALAPPDATA read-only folder", dir.str("read-only"), dir.str("read-only")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar local("LOCALAPPDATA", c.local), tmp("TMP", dir.str("tmp")), temp("TEMP", dir.str("tmp"));
    const std::string got = pickDataDir();
    EXPECT_EQ(toPath(got), toPath(c.want) / "Zephlora");
    EXPECT_TRUE(fs::is_directory(toPath(got)));
    EXPECT_FALSE(fs::exists(toPath(got) / ".write-test"));
  }
  SetFileAttributesW((dir.path() / "read-only").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(WindowsDataDir, NothingWritable) {
  TempDir dir;
  test::writeFile(dir.path() / "file", "x");
  const std::string bad = dir.str("file\\tmp");
  EnvVar local("LOCALAPPDATA", missingDrive()), tmp("TMP", bad), temp("TEMP", bad);
  EXPECT_EQ(toPath(pickDataDir()), toPath(bad) / "Zephlora");
  EXPECT_EQ(test::readFile(dir.path() / "file"), "x");
}

// The log in a folder whose name needs UTF-16 beyond ANSI, read while it is
// open, as another program (an editor, a second instance) would.
TEST(WindowsLog, SharedWhileOpen) {
  TempDir dir;
  const fs::path folder = dir.path() / toPath("Zoë Пётр");
  fs::create_directories(folder);
  test::writeFile(folder / "zephlora.log", std::string(524289, 'x'));
  auto file = log::startLog(pathString(folder));
  ASSERT_NE(file, nullptr);
  log::print("entry");
  EXPECT_EQ(fs::file_size(folder / "zephlora.log.old"), 524289u);
  const std::string now = test::readFile(folder / "zephlora.log");
  ASSERT_EQ(now.size(), 26u);
  EXPECT_EQ(now.substr(20), "entry\n");
  log::setSink(nullptr);
}

// Runs zephlora-headless with the input on its standard input and collects
// its standard output.
test::PipedRun runHeadless(const std::string& input) {
  wchar_t self[4096];
  const DWORD n = GetModuleFileNameW(nullptr, self, 4096);
  const std::wstring exe =
      (fs::path(std::wstring(self, n)).parent_path() / ZP_HEADLESS_REL).lexically_normal().wstring();
  EXPECT_TRUE(fs::exists(exe)) << win::narrow(exe);
  test::PipedRun run = test::runPiped(exe, input, std::chrono::seconds(120), CREATE_NO_WINDOW);
  EXPECT_EQ(run.error, "");
  return run;
}

// The headless program answers page calls: the stubs of the three functions
// (their text is pinned by the binding's own tests) and the bridge script first, then one reply per call in order; it
// keeps its log in LOCALAPPDATA's Zephlora folder and ends it with "closed normally".
TEST(WindowsHeadless, AnswersPageCalls) {
  TempDir dir;
  const std::string local = dir.str("Zoë");
  EnvVar env("LOCALAPPDATA", local);
  const test::PipedRun run = runHeadless(
      "{\"id\":1,\"method\":\"zpP2P\",\"params\":[\"Start\"]}\r\n"
      "{\"id\":2,\"method\":\"zpPresence\",\"params\":[\"\"]}\r\n"
      "{\"id\":3,\"method\":\"zpDL\",\"params\":[\"list\"]}\r\n"
      "this is not JSON\r\n"
      "{\"id\":4,\"method\":\"nothing\",\"params\":[]}\r\n"
      "{\"id\":5,\"method\":\"zpP2P\",\"params\":[\"stop\\ud83d\"]}\r\n");
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_EQ(run.out.find('\r'), std::string::npos) << "standard output must not translate line feeds";

  std::vector<std::pair<std::string, std::string>> got;
  std::istringstream lines(run.out);
  for (std::string l; std::getline(lines, l);) {
    const auto j = json::Json::parse(l, nullptr, false);
    ASSERT_TRUE(j.is_object() && j.size() == 1) << l;
    got.emplace_back(j.begin().key(), j.begin().value().get<std::string>());
  }
  ASSERT_EQ(got.size(), 9u) << run.out;
  EXPECT_EQ(got[0], std::make_pair(std::string("init"), webview::stubScript("zpP2P")));
  EXPECT_EQ(got[1], std::make_pair(std::string("init"), webview::stubScript("zpPresence")));
  EXPECT_EQ(got[2], std::make_pair(std::string("init"), webview::stubScript("zpDL")));
  EXPECT_EQ(got[3].first, "init");
  EXPECT_EQ(got[3].second.rfind("(function(){var d={\"platform\":\"windows\",\"presence\":", 0), 0u) << got[3].second;
  const std::pair<std::string, std::string> replies[] = {
      {"eval", "window._rpc[1].resolve(\"\"); window._rpc[1] = undefined"},
      {"eval", "window._rpc[2].resolve(true); window._rpc[2] = undefined"},
      {"eval", "window._rpc[3].reject(\"function arguments mismatch\"); window._rpc[3] = undefined"},
      {"eval", "window._rpc[4].resolve(null); window._rpc[4] = undefined"},
      {"eval", "window._rpc[5].resolve(\"\"); window._rpc[5] = undefined"},
  };
  for (size_t i = 0; i < std::size(replies); ++i) EXPECT_EQ(got[4 + i], replies[i]) << i;

  const std::string logText = test::readFile(toPath(local) / "Zephlora" / "zephlora.log");
  std::vector<std::string> entries;
  std::istringstream logLines(logText);
  for (std::string l; std::getline(logLines, l);) entries.push_back(l.size() >= 20 ? l.substr(20) : l);
  ASSERT_EQ(entries.size(), 3u) << logText;
  EXPECT_EQ(entries[0], "Zephlora headless host 1.3.0, data " + pathString(toPath(local) / "Zephlora"));
  EXPECT_EQ(entries[1].rfind("invalid RPC message: ", 0), 0u) << entries[1];
  EXPECT_EQ(entries[2], "closed normally");
}

}  // namespace
}  // namespace zp
