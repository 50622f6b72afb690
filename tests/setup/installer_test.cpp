// The installer, the MSI and the portable zip under Wine, as a user's PC
// meets them: Wine has no WebView2 Runtime, so the installed program ends
// at the missing-runtime offer. The installers write to the prefix's own
// LocalAppData, Start menu and HKCU; every case puts them back as it found
// them. The program's data folder is a per-test LOCALAPPDATA.
#include <windows.h>
#include <msi.h>
#include <objbase.h>
#include <propkey.h>
#include <propvarutil.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/runtime.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/win.h"
#include "setup/lnk.h"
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

fs::path fromEnvOr(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  return toPath(windowsPath(v && *v ? v : fallback));
}
// The release build's artefacts when the test command names them, else this build's.
const fs::path kDist = fromEnvOr("ZP_RELEASE_DIST", ZP_DIST);
const fs::path kSetup = kDist / "Zephlora-" ZP_VERSION "-setup.exe";
const fs::path kMsi = kDist / "Zephlora-" ZP_VERSION ".msi";
const fs::path kOlderMsi = toPath(windowsPath(ZP_OLDER_MSI));
const fs::path kWindowed = toPath(windowsPath(ZP_TEST_PROGRAM));
const fs::path kFixtures = toPath(windowsPath(ZP_FIXTURES));
// Unpacked by the suite's wrapper with Info-ZIP's unzip.
const fs::path kPortable = fromEnvOr("ZP_PORTABLE_DIR", "");
constexpr const wchar_t* kUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zephlora";
constexpr const wchar_t* kUpgradeCode = L"{B7AE6906-1978-429C-9161-539F86DE7B89}";

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

fs::path knownFolder(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  fs::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &p))) out = p;
  CoTaskMemFree(p);
  return out;
}

Child start(const fs::path& exe, const std::wstring& args = L"") { return Child::start(exe, args, exe.parent_path()); }
long run(const fs::path& exe, const std::wstring& args = L"") { return start(exe, args).wait(); }
long msiexec(const std::wstring& args) { return run(knownFolder(FOLDERID_System) / L"msiexec.exe", args); }

bool eventually(const std::function<bool()>& done, std::chrono::seconds timeout = 60s) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end; Sleep(200))
    if (done()) return true;
  return done();
}

std::optional<std::wstring> regString(const wchar_t* name, HKEY root = HKEY_CURRENT_USER,
                                      const wchar_t* key = kUninstallKey) {
  wchar_t buf[2048];
  DWORD size = sizeof buf;
  if (RegGetValueW(root, key, name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return std::nullopt;
  return std::wstring(buf);
}
std::optional<DWORD> regDword(const wchar_t* name) {
  DWORD v = 0, size = sizeof v;
  if (RegGetValueW(HKEY_CURRENT_USER, kUninstallKey, name, RRF_RT_REG_DWORD, nullptr, &v, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return v;
}
bool uninstallKeyExists() {
  HKEY k;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kUninstallKey, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

struct Shortcut {
  std::wstring target, workDir, appId;
  std::string appIdFrom;  // which reader answered
};

// What Windows reads from the shortcut: its target through IShellLinkW and
// its application id through IPropertyStore. Wine's shell link answers the
// id with E_NOTIMPL; then the id comes from the file's property store block.
std::optional<Shortcut> readShortcut(const fs::path& lnk) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IShellLinkW* sl = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&sl)))) return std::nullopt;
  std::unique_ptr<IShellLinkW, void (*)(IShellLinkW*)> own(sl, [](IShellLinkW* p) { p->Release(); });
  IPersistFile* pf = nullptr;
  if (FAILED(sl->QueryInterface(IID_PPV_ARGS(&pf)))) return std::nullopt;
  const HRESULT loaded = pf->Load(lnk.c_str(), STGM_READ);
  pf->Release();
  if (FAILED(loaded)) return std::nullopt;
  Shortcut s;
  wchar_t buf[MAX_PATH] = {};
  if (SUCCEEDED(sl->GetPath(buf, MAX_PATH, nullptr, SLGP_RAWPATH))) s.target = buf;
  buf[0] = 0;
  if (SUCCEEDED(sl->GetWorkingDirectory(buf, MAX_PATH))) s.workDir = buf;
  IPropertyStore* ps = nullptr;
  if (SUCCEEDED(sl->QueryInterface(IID_PPV_ARGS(&ps)))) {
    PROPVARIANT v;
    PropVariantInit(&v);
    if (SUCCEEDED(ps->GetValue(PKEY_AppUserModel_ID, &v)) && v.vt == VT_LPWSTR) {
      s.appId = v.pwszVal;
      s.appIdFrom = "IPropertyStore";
    }
    PropVariantClear(&v);
    ps->Release();
  }
  if (s.appIdFrom.empty()) {
    auto id = setup::appUserModelId(test::readFile(lnk));
    if (id.ok() && id.value()) {
      s.appId.assign(id.value()->begin(), id.value()->end());
      s.appIdFrom = "the file's property store block";
    }
  }
  return s;
}

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

std::vector<std::wstring> relatedProducts() {
  std::vector<std::wstring> out;
  wchar_t code[39];
  for (DWORD i = 0; MsiEnumRelatedProductsW(kUpgradeCode, 0, i, code) == ERROR_SUCCESS; ++i) out.emplace_back(code);
  return out;
}
std::wstring productVersion(const std::wstring& code) {
  wchar_t buf[64];
  DWORD n = 64;
  if (MsiGetProductInfoW(code.c_str(), INSTALLPROPERTY_VERSIONSTRING, buf, &n) != ERROR_SUCCESS) return L"";
  return buf;
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(pathString(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

class Installers : public ::testing::Test {
 protected:
  Installers() : local_("LOCALAPPDATA", dir_.str("local")) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    fs::create_directories(dir_.path() / "local");
  }
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kSetup)) << kSetup;
    ASSERT_TRUE(fs::exists(kMsi)) << kMsi;
    ASSERT_FALSE(fs::exists(installDir())) << "an earlier run left " << pathString(installDir());
    ASSERT_FALSE(uninstallKeyExists());
    ASSERT_TRUE(relatedProducts().empty());
  }
  // Whatever a failed case left: the prefix is shared.
  ~Installers() override {
    if (fs::exists(installDir() / "uninstall.exe")) {
      run(installDir() / "uninstall.exe", L"/S");
      eventually([&] { return !fs::exists(installDir()); }, 30s);
    }
    for (const std::wstring& code : relatedProducts()) msiexec(L"/x " + code + L" /qn");
    std::error_code ec;
    for (const fs::path& p : {installDir(), fs::path(knownFolder(FOLDERID_ProgramFilesX64) / L"Zephlora")})
      fs::remove_all(p, ec);
    for (const fs::path& p : {shortcut(), fs::path(knownFolder(FOLDERID_CommonPrograms) / L"Zephlora.lnk")})
      fs::remove(p, ec);
    RegDeleteTreeW(HKEY_CURRENT_USER, kUninstallKey);
  }

  fs::path installDir() const { return knownFolder(FOLDERID_LocalAppData) / L"Programs" / L"Zephlora"; }
  fs::path shortcut() const { return knownFolder(FOLDERID_Programs) / L"Zephlora.lnk"; }
  fs::path dataDir() const { return dir_.path() / "local" / "Zephlora"; }
  std::string log() const {
    return fs::exists(dataDir() / "zephlora.log") ? test::readFile(dataDir() / "zephlora.log") : "";
  }
  std::string distExe() const { return test::readFile(kDist / "zephlora.exe"); }

  // The shortcut leads to the installed program and groups with its window.
  void expectShortcut(const fs::path& lnk, const fs::path& dir) {
    auto s = readShortcut(lnk);
    ASSERT_TRUE(s.has_value()) << pathString(lnk);
    EXPECT_EQ(fs::path(s->target), dir / L"zephlora.exe");
    EXPECT_EQ(s->appId, L"Zephlora.App") << "read through " << s->appIdFrom;
    std::cout << "shortcut's application id read through " << s->appIdFrom << "\n";
  }

  void answerOffer(Child& c, int answer) {
    auto box = test::ui::waitForMessageBox(c.pid, "Zephlora", 90s);
    ASSERT_TRUE(box.has_value()) << log();
    EXPECT_EQ(box->text, std::string(app::kMissingRuntimeText));
    ASSERT_TRUE(test::ui::press(*box, answer));
    EXPECT_EQ(c.wait(), 0) << log();
  }

  test::TempDir dir_;
  test::EnvVar local_;
};

// The whole life of a per-user install: silent install, what it leaves,
// the program from its shortcut, installing again over it while it runs
// (waiting at its box, and with its window open), and the silent uninstall.
TEST_F(Installers, SilentInstallUpgradeAndUninstall) {
  ASSERT_EQ(run(kSetup, L"/S"), 0);
  const fs::path dir = installDir();
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"uninstall.exe", "zephlora.exe"}));
  EXPECT_TRUE(test::readFile(dir / "zephlora.exe") == distExe()) << "not the program of " << pathString(kDist);

  const std::wstring exe = (dir / L"zephlora.exe").wstring(), uninst = (dir / L"uninstall.exe").wstring();
  const std::map<std::wstring, std::wstring> strings = {
      {L"DisplayName", L"Zephlora"},
      {L"DisplayVersion", L"" ZP_VERSION},
      {L"Publisher", L"Zephlora"},
      {L"DisplayIcon", exe + L",0"},
      {L"InstallLocation", dir.wstring()},
      {L"UninstallString", L"\"" + uninst + L"\""},
      {L"QuietUninstallString", L"\"" + uninst + L"\" /S"},
  };
  for (const auto& [name, want] : strings) EXPECT_EQ(regString(name.c_str()), want) << win::narrow(name);
  EXPECT_EQ(regDword(L"NoModify"), 1u);
  EXPECT_EQ(regDword(L"NoRepair"), 1u);
  const auto kb = regDword(L"EstimatedSize");
  ASSERT_TRUE(kb.has_value());
  const uintmax_t bytes = fs::file_size(dir / "zephlora.exe") + fs::file_size(dir / "uninstall.exe");
  EXPECT_NEAR(static_cast<double>(*kb), static_cast<double>(bytes) / 1024, 1.0) << "KiB of the installed files";
  expectShortcut(shortcut(), dir);

  // The program from the shortcut's target, at its offer: a second install
  // waits for it instead of failing on the file it holds.
  {
    Child program = start(readShortcut(shortcut())->target);
    ASSERT_TRUE(test::ui::waitForMessageBox(program.pid, "Zephlora", 90s).has_value()) << log();
    Child again = start(kSetup, L"/S");
    ASSERT_NE(again.process, nullptr);
    EXPECT_EQ(WaitForSingleObject(again.process, 5000), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the installer went on while the program ran";
    answerOffer(program, IDNO);
    EXPECT_EQ(again.wait(), 0);
    EXPECT_TRUE(test::readFile(dir / "zephlora.exe") == distExe()) << "not the program of " << pathString(kDist);
    EXPECT_TRUE(contains(log(), " Zephlora for Windows " ZP_VERSION ", WebView2 runtime \"\" (err <nil>)")) << log();
  }

  // With its window open (a build of the program on the project's stand-in
  // runtime), the installer asks it to close; it saves its placement on the
  // way out and the data folder stays as it was.
  {
    fs::copy_file(kWindowed, dir / "zephlora.exe", fs::copy_options::overwrite_existing);
    Child program = start(dir / "zephlora.exe");
    HWND window = nullptr;
    ASSERT_TRUE(eventually([&] { return (window = FindWindowW(L"webview", L"Zephlora")) != nullptr; }, 90s)) << log();
    ASSERT_TRUE(eventually([&] { return IsWindowVisible(window) != FALSE; }));
    EXPECT_EQ(run(kSetup, L"/S"), 0);
    EXPECT_EQ(program.wait(10s), 0) << log();
    EXPECT_TRUE(contains(log(), "closed normally")) << log();
    EXPECT_TRUE(fs::exists(dataDir() / "window.dat"));
    EXPECT_TRUE(test::readFile(dir / "zephlora.exe") == distExe()) << "not the program of " << pathString(kDist);
  }

  const std::vector<std::string> data = namesIn(dataDir());
  EXPECT_EQ(run(dir / "uninstall.exe", L"/S"), 0);
  EXPECT_TRUE(eventually([&] { return !fs::exists(dir) && !uninstallKeyExists() && !fs::exists(shortcut()); }))
      << "left: " << testing::PrintToString(namesIn(dir));
  EXPECT_EQ(namesIn(dataDir()), data) << "a silent uninstall keeps the data folder";
}

// The visible top-level windows, for a failure's message.
std::string topWindows() {
  std::string out;
  EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        wchar_t cls[64] = {}, text[256] = {};
        GetClassNameW(h, cls, 64);
        GetWindowTextW(h, text, 256);
        if (IsWindowVisible(h))
          *reinterpret_cast<std::string*>(p) += win::narrow(cls) + " \"" + win::narrow(text) + "\"\n";
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

// A visible top-level dialog whose title begins so, of any process.
HWND visibleDialog(const std::wstring& title) {
  struct Find {
    std::wstring title;
    HWND found = nullptr;
  } f{title};
  EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        auto* f = reinterpret_cast<Find*>(p);
        wchar_t cls[64] = {}, text[256] = {};
        GetClassNameW(h, cls, 64);
        GetWindowTextW(h, text, 256);
        // The title gains a state (": Completed") on the last page.
        if (!IsWindowVisible(h) || std::wstring(cls) != L"#32770" || std::wstring(text).rfind(f->title, 0) != 0)
          return TRUE;
        f->found = h;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&f));
  return f.found;
}

// Clicks a control of a window of another process, found by its text.
bool click(HWND top, const std::wstring& textStart) {
  struct Find {
    std::wstring want;
    HWND found = nullptr;
  } f{textStart};
  EnumChildWindows(
      top,
      [](HWND h, LPARAM p) -> BOOL {
        auto* f = reinterpret_cast<Find*>(p);
        wchar_t buf[256] = {};
        GetWindowTextW(h, buf, 256);
        std::wstring t(buf);
        t.erase(std::remove(t.begin(), t.end(), L'&'), t.end());
        if (t.rfind(f->want, 0) != 0) return TRUE;
        f->found = h;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&f));
  if (!f.found) return false;
  SendMessageW(f.found, BM_CLICK, 0, 0);
  return true;
}

// Interactive: the installer says the runtime is missing and offers the
// program's download page; the uninstaller removes the data folder only
// when its box is ticked.
TEST_F(Installers, InteractiveRuntimeOfferAndDataRemoval) {
  const fs::path record = dir_.path() / "opened.txt";
  {
    UrlRecorder recorder(kFixtures / L"zp_url_recorder.exe", record);
    ASSERT_TRUE(recorder.ok());
    Child setup = start(kSetup);
    auto box = test::ui::waitForMessageBox(setup.pid, "Zephlora", 90s);
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->text, std::string(app::kMissingRuntimeText));
    EXPECT_EQ(box->buttonIds(), (std::vector<int>{IDYES, IDNO}));
    EXPECT_EQ(box->icon, test::ui::Icon::Warning);
    ASSERT_TRUE(test::ui::press(*box, IDYES));
    EXPECT_EQ(setup.wait(), 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
  }
  // The recorder writes UTF-16 with CR LF.
  std::string opened = test::readFile(record);
  std::erase_if(opened, [](char c) { return c == '\r' || c == '\0'; });
  EXPECT_EQ(opened, std::string(settings::runtimeDownloadURL) + "\n");

  fs::create_directories(dataDir());
  test::writeFile(dataDir() / "window.dat", "placement");
  for (const bool tick : {false, true}) {
    SCOPED_TRACE(tick ? "ticked" : "not ticked");
    if (tick) {
      ASSERT_EQ(run(kSetup, L"/S"), 0);
    }
    // It starts a copy of itself and ends; kept until then.
    Child uninstaller = start(installDir() / "uninstall.exe");
    ASSERT_NE(uninstaller.process, nullptr);
    // The uninstaller runs on from a copy of itself: find its window.
    HWND page = nullptr;
    ASSERT_TRUE(eventually([&] { return (page = visibleDialog(L"Zephlora")) != nullptr; })) << topWindows();
    if (tick) {
      EXPECT_TRUE(eventually([&] { return click(page, L"Also remove my Zephlora data"); }));
    }
    // The page's "Uninstall" button.
    ASSERT_NE(GetDlgItem(page, IDOK), nullptr);
    SendMessageW(GetDlgItem(page, IDOK), BM_CLICK, 0, 0);
    EXPECT_TRUE(eventually([&] { return !fs::exists(installDir()) && !uninstallKeyExists(); }));
    EXPECT_TRUE(eventually([&] { return visibleDialog(L"Zephlora") == nullptr; }));
    EXPECT_EQ(fs::exists(dataDir()), !tick);
  }
}

// The MSI, per user and per machine: an older MSI replaced by this one
// (one related product left) and refused over it, the file and shortcut,
// the program started, and a silent uninstall that leaves no product, file
// or shortcut.
TEST_F(Installers, MsiInstallUpgradeAndUninstall) {
  struct Context {
    const char* what;
    std::wstring property;
    fs::path dir, programs;
  } contexts[] = {
      {"per user", L"", installDir(), knownFolder(FOLDERID_Programs)},
      // Wine's installer resolves ProgramMenuFolder to the user's folder
      // whatever ALLUSERS says; Windows to the all-users one.
      {"per machine", L" ALLUSERS=1", knownFolder(FOLDERID_ProgramFilesX64) / L"Zephlora",
       underWine() ? knownFolder(FOLDERID_Programs) : knownFolder(FOLDERID_CommonPrograms)},
  };
  for (const Context& c : contexts) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(msiexec(L"/i \"" + kOlderMsi.wstring() + L"\" /qn" + c.property), 0);
    auto products = relatedProducts();
    ASSERT_EQ(products.size(), 1u);
    EXPECT_NE(productVersion(products[0]), L"" ZP_VERSION);
    const std::wstring older = products[0];

    ASSERT_EQ(msiexec(L"/i \"" + kMsi.wstring() + L"\" /qn" + c.property), 0);
    products = relatedProducts();
    ASSERT_EQ(products.size(), 1u) << "the older MSI's product is still registered";
    EXPECT_NE(products[0], older);
    EXPECT_EQ(productVersion(products[0]), L"" ZP_VERSION);
    // The older one over it is refused and changes nothing.
    EXPECT_NE(msiexec(L"/i \"" + kOlderMsi.wstring() + L"\" /qn" + c.property), 0);
    EXPECT_EQ(relatedProducts(), products);
    EXPECT_EQ(namesIn(c.dir), (std::vector<std::string>{"zephlora.exe"}));
    EXPECT_TRUE(test::readFile(c.dir / "zephlora.exe") == distExe()) << "not the program of " << pathString(kDist);
    expectShortcut(c.programs / L"Zephlora.lnk", c.dir);

    Child program = start(readShortcut(c.programs / L"Zephlora.lnk")->target);
    answerOffer(program, IDNO);

    const std::vector<std::string> data = namesIn(dataDir());
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(msiexec(L"/x " + products[0] + L" /qn"), 0);
    EXPECT_TRUE(relatedProducts().empty());
    EXPECT_FALSE(fs::exists(c.dir));
    EXPECT_FALSE(fs::exists(c.programs / L"Zephlora.lnk"));
    EXPECT_EQ(namesIn(dataDir()), data) << "the data folder is kept";
    fs::remove_all(dataDir());
  }
}

// The portable zip, unpacked: with its marker the data folder is beside the
// program and nothing is written under LOCALAPPDATA; a WebView2Runtime folder
// beside it is the runtime the program tries; without marker and folder it
// is the ordinary program.
TEST_F(Installers, PortableZip) {
  ASSERT_FALSE(kPortable.empty()) << "ZP_PORTABLE_DIR names the unpacked zip";
  const fs::path app = dir_.path() / "USB stick" / "Zephlora";
  fs::create_directories(app.parent_path());
  fs::copy(kPortable, app, fs::copy_options::recursive);
  EXPECT_EQ(namesIn(app), (std::vector<std::string>{"portable", "zephlora.exe"}));
  EXPECT_TRUE(test::readFile(app / "zephlora.exe") == distExe()) << "not the program of " << pathString(kDist);
  const fs::path data = app / "Zephlora-data";
  const auto beside = [&] { return test::readFile(data / "zephlora.log"); };

  {
    Child program = start(app / "zephlora.exe");
    answerOffer(program, IDNO);
    EXPECT_TRUE(contains(beside(), ", data " + pathString(data) + "\n")) << beside();
    EXPECT_TRUE(fs::exists(data / "runtime" / "WebView2Loader.dll"));
    EXPECT_TRUE(namesIn(dir_.path() / "local").empty()) << "LOCALAPPDATA was written";
  }

  {
    const fs::path runtime = app / "WebView2Runtime";
    fs::create_directories(runtime / "EBWebView" / "x64");
    fs::copy_file(kFixtures / "msedgewebview2.exe", runtime / "msedgewebview2.exe");
    fs::copy_file(kFixtures / "EmbeddedBrowserWebView.dll",
                  runtime / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
    Child program = start(app / "zephlora.exe");
    auto box = test::ui::waitForMessageBox(program.pid, "Zephlora", 90s);
    ASSERT_TRUE(box.has_value()) << beside();
    // The fake runtime refuses to start a browser (E_NOTIMPL).
    EXPECT_TRUE(box->text.starts_with("Zephlora couldn't start Microsoft Edge WebView2 (error 0x80004001)"))
        << box->text;
    ASSERT_TRUE(test::ui::press(*box, IDNO));
    EXPECT_EQ(program.wait(), 0);
    EXPECT_TRUE(contains(beside(), " WebView2 runtime beside the program: " + pathString(runtime) + "\n")) << beside();
    // Only the fake runtime's browser library answers E_NOTIMPL: the browser
    // was started from that folder.
    EXPECT_TRUE(contains(beside(), " WebView2 failed to start: 80004001\n")) << beside();
    EXPECT_TRUE(namesIn(dir_.path() / "local").empty()) << "LOCALAPPDATA was written";
    fs::remove_all(runtime);
  }

  fs::remove(app / "portable");
  fs::remove_all(data);
  Child program = start(app / "zephlora.exe");
  answerOffer(program, IDNO);
  EXPECT_FALSE(fs::exists(data));
  EXPECT_TRUE(contains(log(), ", data " + pathString(dataDir()) + "\n")) << log();
  EXPECT_FALSE(contains(log(), "beside the program")) << log();
}

}  // namespace
}  // namespace zp
