// zephlora-headless: the page bridge and the binding RPC without a window.
// Each input line is one web message; each script the host installs or
// evaluates is one output line, {"init": script} or {"eval": script}.
#include <iostream>

#include "app/page.h"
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

  zp::desktop::Bridge bridge(zp::app::services(dataDir));
  zp::webview::HeadlessHost host(std::cout);
  zp::app::bindPage(host.rpc(), host, bridge);

  host.Run(std::cin);
  bridge.shutdown();
  return 0;
}
