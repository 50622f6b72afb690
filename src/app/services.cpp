/*
 * Fills a desktop::Services with the functions behind streaming, downloads and presence. services
 * sets the data folder and the engine's factory, then lets useDownloads and usePresence add their
 * parts. The engine and the download manager are created only when their factories are called;
 * each factory returns the error or a small adapter that forwards to the real object. The presence
 * object, by contrast, is built at once.
 */
#include "app/services.h"

#include <memory>

#include "base/settings.h"
#include "discord/presence.h"
#include "p2p/engine.h"
#ifdef ZP_WITH_DOWNLOADS
#include "dl/manager.h"
#include "dl/platform.h"
#endif

namespace zp::app {

namespace {

// Shares ownership of the engine, which therefore lives at least as long as this adapter; Close
// forwards the call but does not release the pointer.
class P2PEngine final : public desktop::StreamEngine {
 public:
  explicit P2PEngine(std::shared_ptr<p2p::Engine> e) : e_(std::move(e)) {}
  std::string Base() const override { return e_->Base; }
  void Close() override { e_->Close(); }

 private:
  std::shared_ptr<p2p::Engine> e_;
};

#ifdef ZP_WITH_DOWNLOADS
class Downloads final : public desktop::DownloadManager {
 public:
  explicit Downloads(std::shared_ptr<dl::Manager> m) : m_(std::move(m)) {}
  Result<std::string> Start(const std::string& request, const std::string& page) override {
    return m_->Start(request, page);
  }
  std::string List() override { return m_->List(); }
  Error Remove(const std::string& id) override { return m_->Remove(id); }
  Result<std::string> URL(const std::string& id) override { return m_->URL(id); }
  Result<std::string> FilePath(const std::string& id) override { return m_->FilePath(id); }
  std::string Dir() const override { return m_->Dir; }
  void Close() override { m_->Close(); }

 private:
  std::shared_ptr<dl::Manager> m_;
};
#endif

}  // namespace

void useDownloads(desktop::Services& s, const std::string& homeHost) {
#ifdef ZP_WITH_DOWNLOADS
  // homeHost is captured by value because services passes a temporary string, gone by the time
  // this runs. Without ZP_WITH_DOWNLOADS, newManager, reveal and dangerousToOpen keep whatever s
  // already held.
  s.newManager = [homeHost](const std::string& dir,
                            const std::string& index) -> Result<std::shared_ptr<desktop::DownloadManager>> {
    dl::Tuning tuning;
    tuning.homeHost = homeHost;
    auto m = dl::Manager::New(dir, index, tuning);
    if (!m.ok()) return m.error();
    return std::shared_ptr<desktop::DownloadManager>(std::make_shared<Downloads>(std::move(m).value()));
  };
  s.reveal = [](const std::string& path) { return dl::Reveal(path); };
  s.dangerousToOpen = [](const std::string& path) { return dl::dangerousToOpen(path); };
#else
  (void)s;
  (void)homeHost;
#endif
}

void usePresence(desktop::Services& s, const std::string& appID) {
  s.presenceOn = !appID.empty();
  // Both functions below share this one object, which lives as long as either of them or a copy
  // does. It is built even for an empty appID; presenceOn alone then says that presence is off.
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
  useDownloads(s, std::string(settings::homeHost));
  usePresence(s, std::string(settings::discordAppID));
  return s;
}

}  // namespace zp::app
