// zephlora-headless: the page bridge and the binding RPC without a window.
// Each input line is one web message; each script the host installs or
// evaluates is one output line, {"init": script} or {"eval": script}.
#include <iostream>

#include "app/services.h"
#include "base/datadir.h"
#include "base/log.h"
#include "base/settings.h"
#include "desktop/bridge.h"
#include "webview/headless.h"

int main() {
  zp::platform::binaryStdio();
  const std::string dataDir = zp::pickDataDir();
  auto logFile = zp::log::startLog(dataDir);
  zp::log::printf("Zephlora headless host %s, data %s", zp::settings::appVersion, dataDir);

  // A harness for tests on loopback: its engine finds peers only through the
  // trackers the page names.
  zp::desktop::Bridge bridge(zp::app::services(dataDir, /*peerDiscovery=*/false));
  zp::webview::HeadlessHost host(std::cout);
  auto& rpc = host.rpc();
  rpc.Bind("zpP2P", [&](const std::string& cmd) { return bridge.zpP2P(cmd); });
  rpc.Bind("zpPresence", [&](const std::string& arg) { return bridge.zpPresence(arg); });
  rpc.Bind("zpDL", [&](const std::string& cmd, const std::string& arg) { return bridge.zpDL(cmd, arg); });
  host.Init(bridge.desktopInit());

  host.Run(std::cin);
  bridge.shutdown();
  return 0;
}
