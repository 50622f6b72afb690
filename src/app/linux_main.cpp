// zephlora on Linux: the page bridge in a Chromium app window driven over the
// DevTools pipe.
//
// The program takes no arguments. Development runs start with --dev, which
// enables these options (and turns the streaming engine's DHT and local peer
// discovery off, so that everything stays on loopback):
//   --headless          no window
//   --site DIR          serve the home origin's documents from DIR
//   --browser-arg ARG   one more argument for Chromium (repeatable)
//   --run-for SECONDS   close after this long
//   --screenshot FILE   write a PNG of the page when closing after --run-for
// Page console lines are printed on standard output, prefixed "page: ".
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stop_token>
#include <thread>

#include "app/external.h"
#include "app/instance.h"
#include "app/page.h"
#include "app/browser.h"
#include "app/services.h"
#include "base/ascii.h"
#include "base/datadir.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/paths.h"
#include "base/platform.h"
#include "base/settings.h"
#include "chromium/host.h"
#include "desktop/bridge.h"

namespace {

// Exit codes: 0 ordinary end, 1 the web engine ended on its own, 2 an
// unexpected fault, 3 Chromium missing or unable to start, 64 bad options.
constexpr int kEngineDied = 1;
constexpr int kFault = 2;
constexpr int kNoBrowser = 3;
constexpr int kUsage = 64;

// Lets the program run Chromium without its sandbox when it runs as root.
constexpr const char* kAllowNoSandbox = "ZP_ALLOW_NO_SANDBOX";

struct DevOptions {
  bool on = false;
  bool headless = false;
  std::string site;
  std::vector<std::string> browserArgs;
  int runFor = 0;
  std::string screenshot;
};

bool parseArgs(int argc, char** argv, DevOptions& o) {
  if (argc < 2 || std::strcmp(argv[1], "--dev") != 0) return true;  // arguments are otherwise ignored
  o.on = true;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--headless") o.headless = true;
    else if (a == "--site" && value(v)) o.site = std::filesystem::absolute(zp::toPath(v)).lexically_normal().string();
    else if (a == "--browser-arg" && value(v)) o.browserArgs.push_back(v);
    else if (a == "--run-for" && value(v)) {
      const std::optional<int> seconds = zp::ascii::parseDigits<int>(v);
      if (!seconds) {
        std::cerr << "zephlora: --run-for takes a number of seconds, not " << v << "\n";
        return false;
      }
      o.runFor = *seconds;
    } else if (a == "--screenshot" && value(v)) o.screenshot = v;
    else {
      std::cerr << "zephlora: unknown development option " << a << "\n";
      return false;
    }
  }
  return true;
}

int run(int argc, char** argv) {
  // Signals are taken by one thread below; every other thread leaves them alone.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR2}) sigaddset(&sigs, s);  // SIGUSR2: ends the signal thread
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  DevOptions dev;
  if (!parseArgs(argc, argv, dev)) return kUsage;

  // Everything the program and its browser write (the log, the catalogue,
  // the browser's profile, the streaming cache) is the user's alone.
  ::umask(077);
  const std::string dataDir = zp::pickDataDir();
  auto logFile = zp::log::startLog(dataDir);
  zp::log::printf("Zephlora for Linux %s, data %s%s", zp::settings::appVersion, dataDir,
                  dev.on ? " (development run)" : "");

  zp::app::SingleInstance instance(dataDir);
  if (!instance.acquire()) return 0;

  const std::string exe = zp::chromium::findBrowser();
  if (exe.empty()) {
    zp::log::print("Chromium is not installed");
    std::cerr << "Zephlora needs the Chromium web browser, which is not installed.\n"
                 "Install it with your package manager (Debian, Ubuntu: sudo apt install chromium) and start "
                 "Zephlora again.\n";
    return kNoBrowser;
  }

  zp::desktop::Services svc = zp::app::services(dataDir, /*peerDiscovery=*/!dev.on);
  svc.platform = "linux";
  svc.openExternal = zp::app::openExternal;
  zp::desktop::Bridge bridge(svc);

  zp::chromium::Host* hostPtr = nullptr;
  zp::chromium::Options o;
  o.exe = exe;
  o.profileDir = zp::pathString(zp::toPath(dataDir) / "chromium");
  o.logPath = zp::pathString(zp::toPath(dataDir) / "chromium.log");
  o.headless = dev.headless;
  o.homeHost = std::string(zp::settings::homeHost);
  o.extraArgs = dev.browserArgs;
  o.siteDir = dev.site;
  // Full-screen, F11 and new windows follow the same policy as on Windows;
  // process failures are the host's (a reload, or the end with kEngineDied).
  zp::app::BrowserActions actions;
  actions.navigate = [&hostPtr](const std::string& url) { hostPtr->Navigate(url); };
  actions.eval = [&hostPtr](const std::string& script) { hostPtr->Eval(script); };
  actions.reload = [&hostPtr] { hostPtr->Reload(); };
  actions.openExternal = zp::app::openExternal;
  actions.setFullscreen = [&hostPtr](bool on) { hostPtr->SetFullscreen(on); };
  zp::app::BrowserPolicy policy(std::string(zp::settings::homeHost), std::move(actions));
  o.onNewWindow = [&policy](const std::string& url) {
    // The home host over plain http is no home page (anyone on the way could
    // answer for it): it goes to the default browser as another site would.
    const std::string scheme = zp::ascii::lower(std::string_view(url).substr(0, url.find(':')));
    if (scheme == "http" && zp::app::newWindowAction(url, zp::settings::homeHost) == zp::app::NewWindow::InPlace) {
      zp::app::openExternal(url);
      return true;
    }
    return policy.onNewWindow(url);
  };
  o.onKey = [&policy](uint32_t vk) { return policy.onAcceleratorKey(vk); };
  o.onFullscreen = [&policy](bool on) { policy.onFullScreenChanged(on); };
  o.onWindowFullscreen = [&policy](bool on) {
    // Chromium takes its window out of full-screen by itself when Esc is
    // held down; leaving full-screen that F11 holds without the shell's
    // asking counts as F11, so the policy stays in step with the window.
    if (!on && policy.fullscreen().byKey()) policy.onAcceleratorKey(zp::app::kVkF11);
  };
  if (::geteuid() == 0) {
    // Chromium refuses to start as root with its sandbox on, and without it
    // a page that breaks into a renderer holds the whole machine.
    if (zp::platform::getEnv(kAllowNoSandbox).value_or("") != "1") {
      zp::log::print("running as root: refused to start Chromium without its sandbox");
      std::cerr << "Zephlora will not run as root: Chromium's sandbox cannot work for root, and without it a web page\n"
                   "that breaks into the browser would control the whole system. Start Zephlora as your own user.\n"
                   "To run it as root anyway, without the sandbox, set "
                << kAllowNoSandbox << "=1.\n";
      return kNoBrowser;
    }
    zp::log::printf("running as root with %s=1: Chromium's sandbox is off", kAllowNoSandbox);
    o.extraArgs.insert(o.extraArgs.begin(), "--no-sandbox");
  }
  if (dev.on) {
    o.onConsole = [](const std::string& line) { std::cout << "page: " << line << std::endl; };
    // Nothing leaves the machine in a development run: no background
    // services of the browser.
    for (const char* a :
         {"--disable-background-networking", "--disable-component-update", "--disable-sync", "--disable-default-apps",
          "--no-pings", "--disable-domain-reliability", "--disable-dev-shm-usage"})
      o.extraArgs.insert(o.extraArgs.begin(), a);
  }

  auto started = zp::chromium::Host::Start(o);
  if (!started.ok()) {
    zp::log::printf("cannot start Chromium: %v", started.error());
    std::cerr << "Zephlora could not start Chromium (" << exe << "): " << started.error().message()
              << "\nThe log has more: " << zp::pathString(zp::toPath(dataDir) / "zephlora.log") << "\n";
    return kNoBrowser;
  }
  std::unique_ptr<zp::chromium::Host> host = std::move(started).value();
  hostPtr = host.get();
  zp::log::printf("web engine %s started", exe);

  zp::app::bindPage(host->rpc(), *host, bridge);
  host->Navigate(zp::settings::homeURL());
  instance.listen([h = host.get()] { h->Dispatch([h] { h->Raise(); }); });

  std::jthread signals([h = host.get(), sigs](std::stop_token stop) {
    int sig = 0;
    while (sigwait(&sigs, &sig) == 0 && !stop.stop_requested()) {
      if (sig == SIGUSR2) return;  // woken to end
      zp::log::printf("signal %d: closing", sig);
      h->Close();
    }
  });

  std::jthread timer;
  if (dev.runFor > 0) {
    timer = std::jthread([h = host.get(), &dev](std::stop_token stop) {
      zp::Mutex mu;
      std::condition_variable_any cv;
      zp::UniqueLock lock(mu);
      if (cv.wait_for(lock.native(), stop, std::chrono::seconds(dev.runFor), [] { return false; })) return;
      if (stop.stop_requested()) return;
      if (dev.screenshot.empty()) return h->Close();
      h->Dispatch([h, &dev] {
        h->Screenshot([h, &dev](zp::Result<std::string> png) {
          if (png.ok()) {
            std::ofstream(zp::toPath(dev.screenshot), std::ios::binary | std::ios::trunc) << png.value();
            std::cout << "screenshot: " << dev.screenshot << std::endl;
          } else {
            std::cerr << "screenshot failed: " << png.error().message() << "\n";
          }
          h->Close();
        });
      });
    });
  }

  const auto end = host->Run();
  instance.stopListening();
  timer = {};
  signals.request_stop();
  pthread_kill(signals.native_handle(), SIGUSR2);
  signals = {};
  if (end == zp::chromium::Host::End::BrowserExited) {
    // As on Windows after the browser process died: no shutdown steps.
    std::_Exit(kEngineDied);
  }
  host.reset();  // closes the browser
  bridge.shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    zp::log::printf("panic: %v", e.what());
    std::cerr << "Zephlora hit an unexpected error and has to close: " << e.what() << "\n";
    return kFault;
  }
}
