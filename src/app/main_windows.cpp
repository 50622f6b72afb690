// zephlora.exe: picks the data folder, opens the log, then runs the start-up
// sequence under the crash guard: one instance, the WebView2 loader and
// runtime checks, the window with its browser, policy and page bridge, the
// message loop, and the services' shutdown.
#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "app/browser.h"
#include "app/geometry.h"
#include "app/page.h"
#include "app/policy.h"
#include "app/runtime.h"
#include "app/services.h"
#include "app/shell.h"
#include "app/windows/fault_windows.h"
#include "app/windows/portable_windows.h"
#include "app/windows/shell_windows.h"
#include "base/datadir.h"
#include "base/log.h"
#include "base/settings.h"
#include "desktop/bridge.h"
#include "webview2/edge/chromium.h"
#include "webview2/loader/loader.h"
#include "webview2/w32/w32.h"
#include "webview2/webview.h"

#ifdef ZP_TEST_HOOKS
// Test builds only (a program of their own, never the shipped one).
#include "app_exe/hooks.h"
#endif

namespace {

using namespace zp;
using app::win::Win32Window;

// Ends the process at once: background threads (transfers, servers) are not
// waited for, and nothing of the process is torn down behind them.
[[noreturn]] void endProcess(int code) { ExitProcess(static_cast<UINT>(code)); }

// The shell's policies on the browser: black background, its settings, and
// the full-screen, new-window and process-failure handlers.
void setupBrowser(webview2::WebView& host, edge::Chromium& browser, HWND window,
                  const std::shared_ptr<app::Geometry>& geometry) {
  if (edge::ICoreWebView2Controller* ctl = browser.GetController()) {
    if (auto ctl2 = edge::GetICoreWebView2Controller2(ctl)) {
      (void)edge::PutDefaultBackgroundColor(ctl2.get(), edge::Color{255, 0, 0, 0});
    }
  }
  if (auto settings = browser.GetSettings(); settings.ok() && settings.value()) {
    edge::ICoreWebView2Settings* s = settings.value().get();
    (void)edge::PutIsStatusBarEnabled(s, false);
    (void)edge::PutIsZoomControlEnabled(s, true);
    (void)edge::PutAreDefaultContextMenusEnabled(s, true);
  }

  app::BrowserActions a;
  a.navigate = [&browser](const std::string& url) { browser.Navigate(url); };
  a.eval = [&browser](const std::string& script) { browser.Eval(script); };
  a.reload = [&browser] { browser.Reload(); };
  a.openExternal = app::win::openExternal;
  a.setFullscreen = [window, geometry](bool on) {
    Win32Window w(window);
    geometry->setFullscreen(w, on);
  };
  a.msg = app::win::msg;
  a.relaunch = [window] { app::win::relaunch(window); };
  a.exit = endProcess;
  a.later = [&host](std::function<void()> task) { host.Dispatch(std::move(task)); };
  // One policy for the life of the process, as the browser is.
  auto policy = std::make_shared<app::BrowserPolicy>(std::string(settings::homeHost), std::move(a));

  browser.OnFullScreenChanged([policy](bool on) { policy->onFullScreenChanged(on); });
  browser.AcceleratorKeyCallback = [policy](UINT vkey) { return policy->onAcceleratorKey(vkey); };
  browser.OnNewWindow([policy](const std::string& uri, bool user) { return policy->onNewWindowRequest(uri, user); });
  browser.NavigationStartingCallback = [policy](const std::string& uri, bool user) {
    return policy->onNavigation(uri, user);
  };
  browser.OnUntrustedMessage = [policy](const std::string& source) { policy->onUntrustedMessage(source); };
  browser.OnProcessFailed([policy](int32_t kind) { policy->onProcessFailed(kind); });
}

// The start-up sequence after the crash guard is armed, the loop and the shutdown.
int run(const std::string& dataDir) {
  const app::ShellActions shell = app::win::shellActions();

  app::win::setAppUserModelID();
  if (!app::win::singleInstance()) return app::kExitOk;

  // A fixed-version runtime shipped beside the program, for offline PCs.
  if (const std::string rt = app::win::useRuntimeBesideProgram(app::win::programFolder()); !rt.empty())
    log::printf("WebView2 runtime beside the program: %s", rt);
  app::loadLoaderFromDisk(dataDir, webviewloader::LoaderImage(), webviewloader::LoadLoaderFile);
#ifdef ZP_TEST_HOOKS
  test::hooks::loaderLoaded();
#endif

  const Result<std::string> runtime = webviewloader::GetInstalledVersion();
  log::print(app::startupLine(settings::appVersion, runtime.value(), runtime.error(), dataDir));
  if (runtime.ok() && runtime.value().empty()) {
    app::offerRuntime(std::string(app::kMissingRuntimeText), shell, settings::runtimeDownloadURL);
    return app::kExitOk;
  }

  app::setBrowserArguments();
  const app::DefaultSize size = app::win::defaultSize();
  auto geometry = std::make_shared<app::Geometry>(dataDir, size.Maximize);
  webview2::BeforeCloseHook = [geometry](HWND hwnd) {
    Win32Window w(hwnd);
    geometry->savePlacement(w);
  };

  webview2::HostOptions options;
  options.EnableDevTools = false;
  options.DataPath = dataDir;
  options.FocusOnActivate = true;
  options.Title = std::string(app::kWindowTitle);
  options.Width = static_cast<unsigned>(size.Width);
  options.Height = static_cast<unsigned>(size.Height);
  options.IconResource = app::kIconResource;
  options.CenterOnScreen = true;
  options.OnWindowCreated = [geometry](HWND hwnd) {
    Win32Window w(hwnd);
    geometry->windowCreated(w);
  };
  // The page's powers only for the home site's documents.
  options.TrustedDocument = [](const std::string& uri) { return app::isHomeDocument(uri, settings::homeHost); };
  options.TrustedDocumentCheck = app::homeDocumentCheck(settings::homeHost);
  std::unique_ptr<webview2::WebView> host = webview2::WebView::NewWithOptions(std::move(options));
  if (!host) {
    app::startFailed(static_cast<uint32_t>(edge::LastStartError.load()), dataDir, shell, settings::runtimeDownloadURL);
    return app::kExitOk;
  }

  const HWND window = host->Window();
  host->SetSize(size.MinWidth, size.MinHeight, webview2::HintMinimum);
  if (edge::Chromium* browser = host->Chromium()) setupBrowser(*host, *browser, window, geometry);

#ifdef ZP_TEST_HOOKS
  desktop::Services services = app::services(dataDir, test::hooks::peerDiscovery());
#else
  desktop::Services services = app::services(dataDir);
#endif
  services.openExternal = app::win::openExternal;
  desktop::Bridge bridge(std::move(services));
  app::bindPage(host->rpc(), *host, bridge);
#ifdef ZP_TEST_HOOKS
  test::hooks::hostReady(*host);
#endif

  // The first document must have the bridge: a script the runtime does not
  // take is a failed start.
  if (!host->StartAt(settings::homeURL())) {
    host.reset();
    app::startFailed(static_cast<uint32_t>(edge::LastStartError.load()), dataDir, shell, settings::runtimeDownloadURL);
    return app::kExitOk;
  }
  host->Run();

  bridge.shutdown();
  return app::kExitOk;
}

}  // namespace

int main() {
  // Before any library is loaded on demand: only the system's folder and the
  // folders the program adds, never the working folder, PATH or the
  // program's own folder, where anyone may have planted a library.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_USER_DIRS);
  // With a "portable" file beside the program, its data stays beside it too.
  const std::string dataDir = pickDataDir(app::win::programFolder());
  // The file stays open until the process ends.
  const std::shared_ptr<platform::AppendFile> logFile = log::startLog(dataDir);
  app::win::installFaultReport(logFile, app::win::crashFolder(dataDir));
  // The browser and its callbacks need this thread in a single-threaded
  // apartment. Entered once the log is open, so a failure's warning is kept.
  w32::EnterApartment();

  const app::ShellActions shell = app::win::shellActions();
  app::win::recordThrowsOnThisThread();
  // The crash guard: C++ exceptions through crashGuard, structured ones
  // (access violations and the like) through the fault report's thread.
  app::win::armStructuredGuard([&](const std::string& fault, const std::string& stack, const std::string& dump) {
    app::reportPanic(fault, stack, dump, dataDir, shell);
    endProcess(app::kExitPanic);
  });
  const int code = app::crashGuard([&] { return run(dataDir); }, dataDir, app::win::lastThrowStack, shell,
                                   app::win::writeCrashDumpNow);
  app::win::disarmStructuredGuard();
  endProcess(code);
}
