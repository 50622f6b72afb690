#include "app/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "support/testutil.h"

namespace zp::app {
namespace {

namespace fs = std::filesystem;

const std::string kURL = "https://example.com/webview2";

TEST(StartFailed, CodeTable) {
  const std::string dataDir = "C:\\Users\\a b\\AppData\\Local\\Zephlora";
  const std::string logFile = logPath(dataDir);
  const std::string damaged =
      "Microsoft Edge WebView2 looks damaged or incomplete on this PC (error 0x%s).\n\n"
      "Reinstalling it from Microsoft usually fixes this. Open the download page now?";
  const std::string folder = "Zephlora couldn't open its data folder (error 0x%s):\n" + dataDir +
                             "\n\nClose any other Zephlora windows and try again. If it keeps happening, restart "
                             "your PC, or check that your antivirus isn't blocking Zephlora.\n\nDetails: " +
                             logFile;
  const std::string general =
      "Zephlora couldn't start Microsoft Edge WebView2 (error 0x%s).\n\n"
      "Reinstalling the WebView2 Runtime usually fixes this. Open the download page now?"
      "\n\nDetails: " +
      logFile;
  struct Case {
    uint32_t code;
    const std::string* text;  // null: no box
    unsigned flags;
    std::string hex;
  };
  const Case cases[] = {
      {0x80070002, &damaged, 52, "80070002"}, {0x80070003, &damaged, 52, "80070003"},
      {0x8007007E, &damaged, 52, "8007007E"}, {0x80070490, &damaged, 52, "80070490"},
      {0x80070005, &folder, 48, "80070005"},  {0x80070020, &folder, 48, "80070020"},
      {0x800700AA, &folder, 48, "800700AA"},  {0x8007139F, &folder, 48, "8007139F"},
      {0x800704C7, nullptr, 0, ""},           {0x80004005, &general, 52, "80004005"},  // E_FAIL
      {0x80070004, &general, 52, "80070004"},  // a neighbour of the listed codes
      {0x00000002, &general, 52, "00000002"},  // the Windows error without its HRESULT form
      {0, &general, 52, "00000000"},
  };
  for (const Case& c : cases) {
    const auto box = startFailedBox(c.code, dataDir);
    ASSERT_EQ(box.has_value(), c.text != nullptr) << std::hex << c.code;
    if (!box) continue;
    std::string want = *c.text;
    want.replace(want.find("%s"), 2, c.hex);
    EXPECT_EQ(box->text, want) << std::hex << c.code;
    EXPECT_EQ(box->flags, c.flags) << std::hex << c.code;
    EXPECT_EQ(box->offer, c.flags == 52) << std::hex << c.code;
  }
}

struct FakeShell {
  std::vector<std::string> calls;
  int answer = kIdYes;
  ShellActions actions() {
    return {[this](const std::string& text, unsigned flags) {
              calls.push_back("msg " + std::to_string(flags) + " " + text.substr(0, 24));
              return answer;
            },
            [this](const std::string& target) { calls.push_back("open " + target); }};
  }
};

TEST(StartFailed, LogsAndActsOnTheAnswer) {
  using Calls = std::vector<std::string>;
  struct Case {
    uint32_t code;
    int answer;
    std::string logLine;
    Calls calls;
  };
  const Case cases[] = {
      {0x80004005, kIdYes, "WebView2 failed to start: 80004005", {"msg 52 Zephlora couldn't start ", "open " + kURL}},
      {0x80004005, 7, "WebView2 failed to start: 80004005", {"msg 52 Zephlora couldn't start "}},
      {0x8007007E, kIdYes, "WebView2 failed to start: 8007007e", {"msg 52 Microsoft Edge WebView2 ", "open " + kURL}},
      // The data-folder box is a plain warning: no offer, whatever comes back.
      {0x8007139F, kIdYes, "WebView2 failed to start: 8007139f", {"msg 48 Zephlora couldn't open i"}},
      {0x800704C7, kIdYes, "WebView2 failed to start: 800704c7", {}},
  };
  for (const Case& c : cases) {
    test::CaptureLog log;
    FakeShell shell;
    shell.answer = c.answer;
    startFailed(c.code, "D", shell.actions(), kURL);
    EXPECT_EQ(log.messages(), Calls{c.logLine});
    EXPECT_EQ(shell.calls, c.calls) << c.logLine;
  }
}

TEST(MissingRuntime, OfferOpensTheDownloadPageOnYesOnly) {
  for (const int answer : {kIdYes, 7, 0}) {
    FakeShell shell;
    shell.answer = answer;
    offerRuntime(std::string(kMissingRuntimeText), shell.actions(), kURL);
    std::vector<std::string> want = {"msg 52 Zephlora needs the Micro"};
    if (answer == kIdYes) want.push_back("open " + kURL);
    EXPECT_EQ(shell.calls, want);
  }
}

// An image of the real loader's size with bytes that differ everywhere.
std::vector<unsigned char> image() {
  std::vector<unsigned char> b(137640);
  uint32_t x = 0x9e3779b9;
  for (auto& c : b) {
    x = x * 1664525 + 1013904223;
    c = static_cast<unsigned char>(x >> 24);
  }
  b[0] = 'M';
  b[1] = 'Z';
  return b;
}

std::vector<unsigned char> fileBytes(const fs::path& p) {
  const std::string s = test::readFile(p);
  return {s.begin(), s.end()};
}

void setBytes(const fs::path& p, const std::vector<unsigned char>& b) {
  test::writeFile(p, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

TEST(LoaderFile, CreatedKeptAndRepaired) {
  test::TempDir dir;
  const auto img = image();
  const fs::path path = dir.path() / "runtime" / "WebView2Loader.dll";
  EXPECT_EQ(fs::path(loaderPath(dir.str())), path);

  test::CaptureLog log;
  ASSERT_EQ(placeLoaderFile(dir.str(), img), LoaderFile::Written) << "first start creates the folder and the file";
  EXPECT_EQ(fileBytes(path), img);

  // An equal copy is not written again: its time stays where we put it.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(48));
  const auto old = fs::last_write_time(path);  // as the file system keeps it
  EXPECT_EQ(placeLoaderFile(dir.str(), img), LoaderFile::UpToDate);
  EXPECT_EQ(fs::last_write_time(path), old);

  struct Case {
    const char* what;
    void (*damage)(std::vector<unsigned char>&);
  };
  const Case cases[] = {
      {"one byte shorter", [](std::vector<unsigned char>& b) { b.pop_back(); }},
      {"one byte longer", [](std::vector<unsigned char>& b) { b.push_back(0); }},
      {"one byte changed", [](std::vector<unsigned char>& b) { b[b.size() / 2] ^= 1; }},
      {"last byte changed", [](std::vector<unsigned char>& b) { b.back() ^= 0x80; }},
      {"empty", [](std::vector<unsigned char>& b) { b.clear(); }},
      {"much larger", [](std::vector<unsigned char>& b) { b.resize(8 << 20, 0x90); }},
  };
  for (const Case& c : cases) {
    auto damaged = img;
    c.damage(damaged);
    setBytes(path, damaged);
    EXPECT_EQ(placeLoaderFile(dir.str(), img), LoaderFile::Written) << c.what;
    EXPECT_EQ(fileBytes(path), img) << c.what;
  }
  EXPECT_TRUE(log.messages().empty());
}

TEST(LoaderFile, UnwritableIsLoggedAndNotLoaded) {
  const auto img = image();
  struct Case {
    const char* what;
    void (*block)(const fs::path& dataDir);
  };
  const Case cases[] = {
      {"a folder where the file goes",
       [](const fs::path& d) { fs::create_directories(d / "runtime" / "WebView2Loader.dll"); }},
      {"a file where the folder goes", [](const fs::path& d) { test::writeFile(d / "runtime", "x"); }},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    c.block(dir.path());
    test::CaptureLog log;
    int loads = 0;
    loadLoaderFromDisk(dir.str(), img, [&](const std::string&) {
      ++loads;
      return Error();
    });
    EXPECT_EQ(loads, 0) << c.what;
    EXPECT_EQ(log.messages(), std::vector<std::string>{"could not write " + loaderPath(dir.str())}) << c.what;
  }
}

TEST(LoaderFile, LoadsTheFileAndLogsAFailedLoad) {
  test::TempDir dir;
  const auto img = image();
  for (const bool loadFails : {false, true}) {
    test::CaptureLog log;
    std::vector<std::string> loaded;
    loadLoaderFromDisk(dir.str(), img, [&](const std::string& path) {
      loaded.push_back(path);
      EXPECT_EQ(fileBytes(toPath(path)), img) << "in place before it is loaded";
      return loadFails ? Error("%1 is not a valid Win32 application") : Error();
    });
    EXPECT_EQ(loaded, std::vector<std::string>{loaderPath(dir.str())});
    if (loadFails)
      EXPECT_EQ(log.messages(), std::vector<std::string>{"could not load " + loaderPath(dir.str()) +
                                                         ": %1 is not a valid Win32 application"});
    else EXPECT_TRUE(log.messages().empty());
  }
}

}  // namespace
}  // namespace zp::app
