#include "app/services.h"

#include <memory>

#include "base/settings.h"
#include "discord/presence.h"

namespace zp::app {

void usePresence(desktop::Services& s, const std::string& appID) {
  s.presenceOn = !appID.empty();
  auto presence = std::make_shared<discord::Presence>(appID, settings::homeURL());
  s.presenceSet = [presence](const discord::Activity& a) { return presence->presenceSet(a); };
  s.presenceClear = [presence] { return presence->dcSend(std::nullopt); };
}

desktop::Services services(const std::string& dataDir) {
  desktop::Services s;
  s.dataDir = dataDir;
  usePresence(s, std::string(settings::discordAppID));
  return s;
}

}  // namespace zp::app
