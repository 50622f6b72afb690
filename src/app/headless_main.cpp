// zephlora-headless: the page bridge and the binding RPC without a window.
// Each input line is one web message; each script the host installs or
// evaluates is one output line, {"init": script} or {"eval": script}.
//
// --echo also binds zpEcho (resolves with its text) and zpFail (rejects with
// it), so page-side scripts can be tested against real replies.
#include <cstring>
#include <iostream>

#include "app/page.h"
#include "app/services.h"
#include "base/datadir.h"
#include "base/log.h"
#include "base/settings.h"
#include "desktop/bridge.h"
#include "webview/headless.h"

int main(int argc, char** argv) {
  const bool echo = argc > 1 && std::strcmp(argv[1], "--echo") == 0;
  zp::platform::binaryStdio();
  const std::string dataDir = zp::pickDataDir();
  auto logFile = zp::log::startLog(dataDir);
  zp::log::printf("Zephlora headless host %s, data %s", zp::settings::appVersion, dataDir);

  // A harness for tests on loopback: its engine finds peers only through the
  // trackers the page names.
  zp::desktop::Bridge bridge(zp::app::services(dataDir, /*peerDiscovery=*/false));
  zp::webview::HeadlessHost host(std::cout);
  if (echo) {
    // Before the page bindings, so every stub is in place when the bridge script arrives last.
    // As for the page's own: a failed bind leaves the page without that function.
    (void)host.rpc().Bind("zpEcho", [](const std::string& s) { return s; });
    (void)host.rpc().Bind("zpFail", [](const std::string& s) { return zp::Error(s); });
  }
  zp::app::bindPage(host.rpc(), host, bridge);

  host.Run(std::cin);
  bridge.shutdown();
  return 0;
}
