#pragma once

#include <string>

#include "desktop/bridge.h"

namespace zp::app {

// The native powers behind the page bridge, as this build provides them.
// Without peer discovery the streaming engine finds peers only through the
// trackers the page names (no DHT, no local peer discovery).
desktop::Services services(const std::string& dataDir, bool peerDiscovery = true);

// Plugs the download manager into the services, its file server admitting
// the given home host and its subdomains (where this build has downloads).
void useDownloads(desktop::Services& s, const std::string& homeHost);

// Plugs Discord presence with this application id into the services; presence
// is off when it is empty.
void usePresence(desktop::Services& s, const std::string& appID);

}  // namespace zp::app
