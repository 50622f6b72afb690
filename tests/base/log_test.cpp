/*
 * Checks a log entry from the call to the bytes in the file. print and printf hand a message on,
 * entry puts the local time before it and ends it with a line feed, and the current sink receives
 * the result. That sink is shared by the whole process: CaptureLog collects what reaches it,
 * startLog points it at zephlora.log in a folder, and setSink(nullptr) turns logging off. Tests
 * that log must therefore set or clear the sink themselves, and those that close the file before
 * reading it clear the sink first.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <set>
#include <thread>

#include "base/log.h"
#include "support/testutil.h"

namespace zp {
namespace {

using test::CaptureLog;
using test::readFile;
using test::TempDir;
using test::writeFile;
namespace fs = std::filesystem;

// The time_t of a local date and time.
std::time_t localTime(int year, int month, int day, int hour, int min, int sec) {
  // tm counts years from 1900 and months from 0, so March 2025 is stored as 125 and 2.
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  // A negative value makes mktime work out whether daylight saving applies. With 0, a summer date
  // would come out an hour off in zones that have it.
  t.tm_isdst = -1;
  return std::mktime(&t);
}

// entry takes the time as an argument, so whole lines can be compared exactly, in whatever time
// zone the test runs. A line feed is added only when the message does not end in one: "" and "\n"
// give the same entry, and two line feeds stay two. Later lines of a message get no time of their
// own.
TEST(LogEntry, Format) {
  const std::time_t t = localTime(2025, 3, 7, 9, 41, 5);
  struct {
    const char* message;
    std::time_t when;
    const char* want;
  } cases[] = {
      {"closed normally", t, "2025/03/07 09:41:05 closed normally\n"},
      {"ends with a line feed\n", t, "2025/03/07 09:41:05 ends with a line feed\n"},
      {"panic: boom\ngoroutine 1\n\tat main", t, "2025/03/07 09:41:05 panic: boom\ngoroutine 1\n\tat main\n"},
      {"two line feeds\n\n", t, "2025/03/07 09:41:05 two line feeds\n\n"},
      {"", t, "2025/03/07 09:41:05 \n"},
      {"\n", t, "2025/03/07 09:41:05 \n"},
      {"last second", localTime(1999, 12, 31, 23, 59, 59), "1999/12/31 23:59:59 last second\n"},
      {"midnight", localTime(2000, 1, 1, 0, 0, 0), "2000/01/01 00:00:00 midnight\n"},
      {"afternoon", localTime(2024, 11, 28, 13, 5, 9), "2024/11/28 13:05:09 afternoon\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::entry(c.message, c.when), c.want) << c.message;
}

TEST(LogEntry, PrintfFormatsTheMessage) {
  CaptureLog captured;
  log::printf("p2p: start failed: %v", Error("no space"));
  log::printf("dl %s: %v", "a1b2c3", Error());
  log::print("closed normally");
  // messages() gives the text without the time and the closing line feed; entries() gives what the
  // sink received.
  EXPECT_EQ(captured.messages(),
            (std::vector<std::string>{"p2p: start failed: no space", "dl a1b2c3: <nil>", "closed normally"}));
  for (const std::string& e : captured.entries())
    EXPECT_TRUE(std::regex_match(e, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]*\n)"))) << e;
}

// The message has two lines on purpose: a logger that called the sink once per line would give
// 1600 entries instead of 800.
TEST(LogEntry, OneSinkWritePerEntryFromManyThreads) {
  CaptureLog captured;
  constexpr int kThreads = 8, kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) log::printf("thread %d entry %d\nsecond line", t, i);
    });
  // All threads are joined before the entries are read, so no write can arrive after the count is
  // taken.
  for (auto& th : threads) th.join();
  const auto entries = captured.entries();
  ASSERT_EQ(entries.size(), size_t{kThreads * kEach});
  std::set<std::string> seen;
  for (const std::string& e : entries) {
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(e, m, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (thread \d+ entry \d+)\nsecond line\n)")))
        << e;
    seen.insert(m[1]);
  }
  // Each entry's thread and number go into the set once, so equal sizes mean that none was written
  // twice. With the count of 800 checked above, none is missing either.
  EXPECT_EQ(seen.size(), entries.size());
}

TEST(LogEntry, NothingIsWrittenWithoutASink) {
  log::setSink(nullptr);
  log::print("goes nowhere");  // must not crash or reach any stream
}

// Gives each test a folder of its own, with the paths of the current log and of the one generation
// kept beside it.
class LogFile : public ::testing::Test {
 protected:
  // Runs even when an ASSERT has ended the test early, and before dir is destroyed. Without it the
  // sink set by startLog would stay in place for the next test.
  void TearDown() override { log::setSink(nullptr); }

  fs::path logPath() const { return dir.path() / "zephlora.log"; }
  fs::path oldPath() const { return dir.path() / "zephlora.log.old"; }

  TempDir dir;
};

// The size test: only a file larger than 512 KiB is moved aside, replacing an
// older ".old" file.
TEST_F(LogFile, RotationAtOpen) {
  // The limit is 512 * 1024 = 524288 bytes: a file of exactly that size stays, and one byte more
  // moves it.
  struct {
    uintmax_t size;
    bool rotated;
  } cases[] = {{0, false}, {524287, false}, {524288, false}, {524289, true}, {700000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string content(c.size, 'a');
    writeFile(logPath(), content);
    // Both files are laid out anew in each round, so what an earlier size left behind cannot
    // decide the result.
    writeFile(oldPath(), "older generation\n");

    auto file = log::startLog(dir.str());
    ASSERT_NE(file, nullptr);
    log::print("opened");
    // The sink is cleared before the file is closed, so no entry can be sent to a closed file.
    log::setSink(nullptr);
    file.reset();

    const std::string now = readFile(logPath());
    const std::string old = readFile(oldPath());
    const std::string suffix = "opened\n";
    if (c.rotated) {
      EXPECT_EQ(old, content);
      // The time takes 19 characters and the space after it one, hence the 20. A rotated log holds
      // only the new entry, 20 + 7 = 27 bytes; one that stayed holds its old content and then
      // those 27.
      ASSERT_EQ(now.size(), 20 + suffix.size());
      EXPECT_EQ(now.substr(20), suffix);
    } else {
      EXPECT_EQ(old, "older generation\n");
      ASSERT_EQ(now.size(), c.size + 20 + suffix.size());
      EXPECT_EQ(now.substr(0, c.size), content);
      EXPECT_EQ(now.substr(c.size + 20), suffix);
    }
  }
}

TEST_F(LogFile, RotationWithoutAnOlderGeneration) {
  writeFile(logPath(), std::string(524289, 'b'));
  auto file = log::startLog(dir.str());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(fs::file_size(oldPath()), 524289u);
  // startLog writes nothing of its own, so the fresh log is empty until the first entry.
  EXPECT_EQ(fs::file_size(logPath()), 0u);
}

// Entries are appended to what is there, and each is in the file as soon as
// the call returns (no buffering), while the file is still open.
TEST_F(LogFile, AppendsUnbuffered) {
  writeFile(logPath(), "earlier run\n");
  auto file = log::startLog(dir.str());
  ASSERT_NE(file, nullptr);
  log::print("first");
  std::string content = readFile(logPath());
  // "earlier run\n" is 12 bytes, the time with its space 20 and "first\n" 6, which makes 38. The
  // second entry starts there, so its text begins at 38 + 20 = 58.
  ASSERT_EQ(content.size(), 12 + 20 + 6u);
  EXPECT_EQ(content.substr(0, 12), "earlier run\n");
  EXPECT_EQ(content.substr(32), "first\n");
  log::printf("second %d", 2);
  content = readFile(logPath());
  ASSERT_EQ(content.size(), 38 + 20 + 9u);
  EXPECT_EQ(content.substr(58), "second 2\n");
}

TEST_F(LogFile, CreatesAMissingFile) {
  ASSERT_FALSE(fs::exists(logPath()));
  auto file = log::startLog(dir.str());
  ASSERT_NE(file, nullptr);
  log::print("hello");
  // substr throws when the file is shorter than 20 bytes, so a lost entry also fails the test.
  EXPECT_EQ(readFile(logPath()).substr(20), "hello\n");
}

// Another process (an instance that is still closing) may hold the log open
// while a new one starts; the rotation must still happen.
TEST_F(LogFile, RotatesAFileThatIsStillOpen) {
  writeFile(logPath(), std::string(524289, 'c'));
  // holder stays open until the test ends. Windows lets an open file be renamed only if it was
  // opened with delete sharing, so the way AppendFile opens its file matters here.
  auto holder = platform::AppendFile::open(pathString(logPath()));
  ASSERT_TRUE(holder.ok()) << holder.error().message();
  auto file = log::startLog(dir.str());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(fs::file_size(oldPath()), 524289u);
  log::print("new run");
  EXPECT_EQ(readFile(logPath()).substr(20), "new run\n");
}

// When the file cannot be opened the logger discards entries, replacing any
// sink set before, and startLog gives null.
TEST_F(LogFile, UnopenableGivesTheDiscardingSink) {
  writeFile(dir.path() / "plain-file", "x");
  fs::create_directories(dir.path() / "dir-named-log" / "zephlora.log");
  const std::string places[] = {
      dir.str("plain-file"),      // dataDir is a regular file
      dir.str("plain-file/sub"),  // its parent is a regular file
      dir.str("dir-named-log"),   // zephlora.log is a folder
  };
  for (const std::string& place : places) {
    SCOPED_TRACE(place);
    // Set anew in each round before startLog: that it stays empty shows that a failed start still
    // replaces the sink already in place.
    CaptureLog captured;
    EXPECT_EQ(log::startLog(place), nullptr);
    log::print("lost");
    EXPECT_TRUE(captured.entries().empty());
  }
  // The failed starts must not have written to the file standing in the folder's place.
  EXPECT_EQ(readFile(dir.path() / "plain-file"), "x");
}

// Many threads logging at once: every entry lands whole on a line of its own.
TEST_F(LogFile, ConcurrentEntriesDoNotInterleave) {
  auto file = log::startLog(dir.str());
  ASSERT_NE(file, nullptr);
  constexpr int kThreads = 8, kEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Each thread has its own letter and length, from 500 times a up to 1977 times h, so a piece
      // of another thread's entry breaks either the pattern or the length.
      const std::string pad(500 + 211 * t, static_cast<char>('a' + t));
      for (int i = 0; i < kEach; ++i) log::printf("t%d i%d %s#", t, i, pad);
    });
  for (auto& th : threads) th.join();
  log::setSink(nullptr);
  file.reset();

  std::istringstream lines(readFile(logPath()));
  std::string line;
  std::vector<int> next(kThreads, 0);
  int count = 0;
  const std::regex shape(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d t(\d+) i(\d+) ([a-h]+)#)");
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
    const int t = std::stoi(m[1]);
    // Guards the index into next, which has one slot per thread.
    ASSERT_LT(t, kThreads);
    // next[t] is the number expected from thread t. Threads may mix in any order, but the entries
    // of one thread must keep theirs.
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "entries of one thread out of order";
    EXPECT_EQ(m[3].str(), std::string(500 + 211 * t, static_cast<char>('a' + t)));
    ++count;
  }
  // Catches entries lost from the end of a thread's run, which leave no gap in the numbering.
  EXPECT_EQ(count, kThreads * kEach);
}

}  // namespace
}  // namespace zp
