#pragma once

#include "desktop/bridge.h"
#include "webview/host.h"
#include "webview/rpc.h"

namespace zp::app {

// Binds the three page functions in the shell's order (zpP2P, zpPresence,
// zpDL), then installs the bridge script, which needs them in place.
void bindPage(webview::Rpc& rpc, webview::HostOps& host, desktop::Bridge& bridge);

}  // namespace zp::app
