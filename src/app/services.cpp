#include "app/services.h"

#include "base/settings.h"

namespace zp::app {

desktop::Services services(const std::string& dataDir) {
  desktop::Services s;
  s.dataDir = dataDir;
  s.presenceOn = !settings::discordAppID.empty();
  return s;
}

}  // namespace zp::app
