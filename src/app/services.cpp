#include "app/services.h"

#include <memory>

#include "base/settings.h"
#include "discord/presence.h"
#include "p2p/engine.h"

namespace zp::app {

namespace {

class P2PEngine final : public desktop::StreamEngine {
 public:
  explicit P2PEngine(std::shared_ptr<p2p::Engine> e) : e_(std::move(e)) {}
  std::string Base() const override { return e_->Base; }
  void Close() override { e_->Close(); }

 private:
  std::shared_ptr<p2p::Engine> e_;
};

}  // namespace

void usePresence(desktop::Services& s, const std::string& appID) {
  s.presenceOn = !appID.empty();
  auto presence = std::make_shared<discord::Presence>(appID, settings::homeURL());
  s.presenceSet = [presence](const discord::Activity& a) { return presence->presenceSet(a); };
  s.presenceClear = [presence] { return presence->dcSend(std::nullopt); };
}

desktop::Services services(const std::string& dataDir, bool peerDiscovery) {
  desktop::Services s;
  s.dataDir = dataDir;
  s.startEngine = [peerDiscovery](const std::string& dir) -> Result<std::unique_ptr<desktop::StreamEngine>> {
    p2p::Tuning tuning;
    tuning.discovery = peerDiscovery;
    auto e = p2p::StartOpts(dir, p2p::Options{}, tuning);
    if (!e.ok()) return e.error();
    return std::unique_ptr<desktop::StreamEngine>(std::make_unique<P2PEngine>(std::move(e).value()));
  };
  usePresence(s, std::string(settings::discordAppID));
  return s;
}

}  // namespace zp::app
