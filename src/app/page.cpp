#include "app/page.h"

namespace zp::app {

void bindPage(webview::Rpc& rpc, webview::HostOps& host, desktop::Bridge& bridge) {
  // A failed bind leaves the page without that function; nothing to do about it here.
  (void)rpc.Bind("zpP2P", [&bridge](const std::string& cmd) { return bridge.zpP2P(cmd); });
  (void)rpc.Bind("zpPresence", [&bridge](const std::string& arg) { return bridge.zpPresence(arg); });
  (void)rpc.Bind("zpDL", [&bridge, &rpc](const std::string& cmd, const std::string& arg) {
    return bridge.zpDL(cmd, arg, rpc.caller().address);
  });
  host.Init(bridge.desktopInit());
}

}  // namespace zp::app
