// The shipped zephlora.exe under Wine, carrying Microsoft's WebView2 loader.
// Wine has no WebView2 Runtime, so every start takes the path of a PC
// without it: the missing-runtime offer. A fake fixed-version runtime made
// here (its browser program's version resource and a browser library that
// refuses to start) takes the path of a broken one. Whichever copy of the
// loader answers, the user gets the same box.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/runtime.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/win.h"
#include "support/process_windows.h"
#include "support/testutil.h"
#include "support/ui_windows.h"
#include "support/url_recorder_windows.h"

namespace zp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Child;
using test::UrlRecorder;
using test::windowsPath;

// The release build when the test command names it, else this tree's zephlora.exe.
const fs::path kProgram = [] {
  const char* release = std::getenv("ZP_PRODUCT_EXE");
  return toPath(windowsPath(release && *release ? release : ZP_PROGRAM));
}();
const fs::path kLoader = toPath(windowsPath(ZP_LOADER_DLL));
const fs::path kFixtures = toPath(windowsPath(ZP_FIXTURES));

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class Product : public ::testing::Test {
 protected:
  Product() : local_("LOCALAPPDATA", pathString(dir_.path() / "local")) {}

  std::string dataDir() const { return pathString(dir_.path() / "local" / "Zephlora"); }
  fs::path data(const std::string& rel) const { return (toPath(dataDir()) / toPath(rel)).make_preferred(); }
  std::string log() const { return fs::exists(data("zephlora.log")) ? test::readFile(data("zephlora.log")) : ""; }
  std::string loaderFile() const { return pathString(toPath(dataDir()) / "runtime" / "WebView2Loader.dll"); }

  // A fixed-version runtime folder of the test's own.
  std::string fakeRuntime() const {
    const fs::path root = dir_.path() / "runtime-120";
    fs::create_directories(root / "EBWebView" / "x64");
    fs::copy_file(kFixtures / "msedgewebview2.exe", root / "msedgewebview2.exe", fs::copy_options::overwrite_existing);
    fs::copy_file(kFixtures / "EmbeddedBrowserWebView.dll", root / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll",
                  fs::copy_options::overwrite_existing);
    return pathString(root);
  }

  Child start(const fs::path& exe, const std::map<std::string, std::string>& env = {}, const fs::path& workDir = {}) {
    std::vector<std::unique_ptr<test::EnvVar>> vars;
    for (const auto& [k, v] : env) vars.push_back(std::make_unique<test::EnvVar>(k, v));
    return Child::start(exe, L"", workDir.empty() ? dir_.path() : workDir);
  }

  // The box the run shows: its text, Yes/No with the warning icon under the
  // caption "Zephlora"; answered, and the run ends with 0.
  void answerOffer(Child& r, const std::string& text, int answer) {
    ASSERT_NE(r.process, nullptr);
    auto box = test::ui::waitForMessageBox(r.pid, "Zephlora", 90s);
    ASSERT_TRUE(box.has_value()) << log();
    EXPECT_EQ(box->text, text) << log();
    EXPECT_EQ(box->buttonIds(), (std::vector<int>{IDYES, IDNO}));
    EXPECT_EQ(box->icon, test::ui::Icon::Warning);
    ASSERT_TRUE(test::ui::press(*box, answer));
    EXPECT_EQ(r.wait(), 0) << log();
  }

  std::string startFailureText(uint32_t code) const {
    return format(
        "Zephlora couldn't start Microsoft Edge WebView2 (error 0x%08X).\n\n"
        "Reinstalling the WebView2 Runtime usually fixes this. Open the download page now?\n\nDetails: %s",
        code, pathString(data("zephlora.log")));
  }

  test::TempDir dir_;
  test::EnvVar local_;
};

// The first start writes Microsoft's loader into the data folder, loads it
// from there and, with no runtime on the machine, offers the download; No
// ends the run, Yes hands the download page to the shell.
TEST_F(Product, MissingRuntimeOfferWithTheLoaderFile) {
  const std::string record = dir_.str("opened.txt");
  UrlRecorder recorder(kFixtures / L"zp_url_recorder.exe", toPath(record));
  ASSERT_TRUE(recorder.ok());
  for (const int answer : {IDNO, IDYES}) {
    SCOPED_TRACE(answer == IDYES ? "yes" : "no");
    Child r = start(kProgram);
    answerOffer(r, std::string(app::kMissingRuntimeText), answer);
  }
  EXPECT_EQ(test::readFile(data("runtime/WebView2Loader.dll")), test::readFile(kLoader));
  const std::string text = log();
  EXPECT_TRUE(contains(text, " WebView2 loader: the loader file " + loaderFile() + "\n")) << text;
  EXPECT_TRUE(
      contains(text, " Zephlora for Windows 1.3.0, WebView2 runtime \"\" (err <nil>), data " + dataDir() + "\n"))
      << text;
  EXPECT_FALSE(contains(text, "could not")) << text;
  EXPECT_FALSE(contains(text, "closed normally")) << text;
  // Only the Yes run opened anything. The shell hands the address on after
  // the program has gone: wait for it.
  for (int i = 0; i < 100 && !fs::exists(toPath(record)); ++i) Sleep(100);
  ASSERT_TRUE(fs::exists(toPath(record)));
  std::string opened = test::readFile(toPath(record));
  opened.erase(std::remove(opened.begin(), opened.end(), '\r'), opened.end());
  EXPECT_EQ(opened, std::string(settings::runtimeDownloadURL) + "\n");
}

// Where the loader file cannot be written or loaded, the carried loader runs
// from a second copy in the temporary folder and the same offer follows; it
// is never mapped from memory, where its static thread-local data would have
// no place.
TEST_F(Product, MissingRuntimeOfferWhenTheLoaderFileCannotBeUsed) {
  struct Case {
    const char* what;
    void (*block)(const fs::path& runtimeDir);
    const char* logged;
  } cases[] = {
      {"a folder where the file goes", [](const fs::path& d) { fs::create_directories(d / "WebView2Loader.dll"); },
       "could not write "},
      {"a file where the folder goes",
       [](const fs::path& d) {
         fs::create_directories(d.parent_path());
         test::writeFile(d, "x");
       },
       "could not write "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(toPath(dataDir()));
    c.block(data("runtime"));
    Child r = start(kProgram);
    answerOffer(r, std::string(app::kMissingRuntimeText), IDNO);
    const std::string text = log();
    EXPECT_TRUE(contains(text, " " + std::string(c.logged) + loaderFile())) << text;
    EXPECT_TRUE(contains(text, " WebView2 loader: a second copy at ")) << text;
    EXPECT_FALSE(contains(text, "mapped from memory")) << text;
  }
}

// With no copy on disk to be had (the temporary folder is gone too), the
// memory copy refuses Microsoft's loader by name; the user still gets a box.
TEST_F(Product, NoUsableCopyEndsInTheStartFailureBox) {
  fs::create_directories(data("runtime/WebView2Loader.dll"));
  const std::string missing = dir_.str("no-such-folder");
  Child r = start(kProgram, {{"TMP", missing}, {"TEMP", missing}});
  ASSERT_NE(r.process, nullptr);
  auto box = test::ui::waitForMessageBox(r.pid, "Zephlora", 90s);
  ASSERT_TRUE(box.has_value()) << log();
  EXPECT_TRUE(box->text.starts_with("Zephlora couldn't start Microsoft Edge WebView2 (error 0x")) << box->text;
  EXPECT_EQ(box->buttonIds(), (std::vector<int>{IDYES, IDNO}));
  ASSERT_TRUE(test::ui::press(*box, IDNO));
  EXPECT_EQ(r.wait(), 0);
  const std::string text = log();
  EXPECT_TRUE(contains(text, "Unable to load WebView2Loader.dll from disk: ")) << text;
  EXPECT_TRUE(contains(text, "the image has static thread-local data")) << text;
  EXPECT_TRUE(contains(text, " WebView2 failed to start: ")) << text;
}

// A fixed-version runtime that refuses to start a browser: its version is
// read, and the start-failure offer follows, the same from the loader file
// and from the second copy.
TEST_F(Product, FakeRuntimeGivesTheSameAnswerFromEveryCopy) {
  const std::string runtime = fakeRuntime();
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "second copy" : "loader file");
    fs::remove_all(toPath(dataDir()));
    if (blocked) fs::create_directories(data("runtime/WebView2Loader.dll"));
    Child r = start(kProgram, {{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", runtime}});
    answerOffer(r, startFailureText(0x80004001), IDNO);  // E_NOTIMPL
    const std::string text = log();
    EXPECT_TRUE(contains(text, blocked ? " WebView2 loader: a second copy at " : " WebView2 loader: the loader file "))
        << text;
    EXPECT_TRUE(contains(text, " WebView2 runtime \"120.0.2210.61\" (err <nil>)")) << text;
    EXPECT_TRUE(contains(text, " WebView2 failed to start: 80004001\n")) << text;
  }
}

// Wine prefers its own copies of system libraries wherever a file of that
// name lies; told to prefer files, it searches as Windows does. A program
// reads that from the registry when it starts (the environment a test gives
// it is not consulted), under the program's file name.
class PreferLibraryFiles {
 public:
  explicit PreferLibraryFiles(const std::vector<std::wstring>& names) {
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key_, nullptr) !=
        ERROR_SUCCESS)
      return;
    const std::wstring order = L"native,builtin";
    for (const auto& n : names)
      ok_ += RegSetValueExW(key_, n.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(order.c_str()),
                            static_cast<DWORD>((order.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  ~PreferLibraryFiles() {
    if (key_) RegCloseKey(key_);
    RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
  }
  PreferLibraryFiles(const PreferLibraryFiles&) = delete;
  PreferLibraryFiles& operator=(const PreferLibraryFiles&) = delete;
  size_t set() const { return ok_; }

 private:
  static constexpr const wchar_t* kKey = L"Software\\Wine\\AppDefaults\\zephlora.exe\\DllOverrides";
  HKEY key_ = nullptr;
  size_t ok_ = 0;
};

// Libraries planted beside the program and in the working folder under the
// names of system libraries are never loaded, on the way to the runtime and
// into the start failure: not those the loader or the window may ask for, and
// not those outside Windows' known DLLs that the program itself calls (a
// static import of one would be looked for beside the program first).
// Beside the program, two are left out because Wine itself takes them from
// there before the program runs or through a search that ignores its
// default folders: its user32 imports version, its comctl32 loads uxtheme
// late. On Windows user32 is a known DLL and the loader keeps to the folders.
TEST_F(Product, PlantedLibrariesAreNotLoaded) {
  const fs::path app = dir_.path() / "app", work = dir_.path() / "work", marks = dir_.path() / "marks";
  for (const fs::path& d : {app, work, marks}) fs::create_directories(d);
  fs::copy_file(kProgram, app / "zephlora.exe");
  const std::vector<std::wstring> besideProgram = {L"dbghelp", L"dwmapi",   L"bcrypt",
                                                   L"crypt32", L"iphlpapi", L"mswsock"};
  std::vector<std::wstring> names = besideProgram;
  names.insert(names.end(), {L"version", L"uxtheme"});
  for (const auto& name : besideProgram) fs::copy_file(kFixtures / "zp_planted.dll", app / (name + L".dll"));
  for (const auto& name : names) fs::copy_file(kFixtures / "zp_planted.dll", work / (name + L".dll"));
  const PreferLibraryFiles files(names);
  ASSERT_EQ(files.set(), names.size());
  Child r =
      start(app / "zephlora.exe",
            {{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", fakeRuntime()}, {"ZP_PLANTED_MARKS", pathString(marks)}}, work);
  answerOffer(r, startFailureText(0x80004001), IDNO);
  std::string loaded;
  for (const auto& e : fs::directory_iterator(marks)) loaded += pathString(e.path().filename()) + " ";
  EXPECT_EQ(loaded, "");
}

}  // namespace
}  // namespace zp
