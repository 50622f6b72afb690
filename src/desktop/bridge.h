// The page bridge: the three functions bound into every page (zpP2P, zpDL,
// zpPresence), the lazily created streaming engine and download manager
// behind them, and the bridge script that wraps them as ZPDesktop.
//
// The engine, the manager and presence are reached through the small
// interfaces below, set up at start-up; a service that is not set up answers
// with a clear error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "discord/activity.h"

namespace zp::desktop {

class StreamEngine {
 public:
  virtual ~StreamEngine() = default;
  virtual std::string Base() const = 0;
  virtual void Close() = 0;
};

class DownloadManager {
 public:
  virtual ~DownloadManager() = default;
  // page: the address of the document that asked (for the download's mark
  // of origin), empty when the host does not say.
  virtual Result<std::string> Start(const std::string& request, const std::string& page) = 0;
  virtual std::string List() = 0;
  virtual Error Remove(const std::string& id) = 0;
  virtual Result<std::string> URL(const std::string& id) = 0;
  virtual Result<std::string> FilePath(const std::string& id) = 0;
  virtual std::string Dir() const = 0;
  virtual void Close() = 0;
};

struct Services {
  std::string dataDir;
  // ZPDesktop.platform: the system the program was built for.
  std::string platform = "windows";
  // Starts an engine with all-zero options in the data folder.
  std::function<Result<std::unique_ptr<StreamEngine>>(const std::string& dataDir)> startEngine;
  // Creates the manager: download folder (empty for its default), index file path.
  std::function<Result<std::shared_ptr<DownloadManager>>(const std::string& dir, const std::string& indexPath)>
      newManager;
  // Presence is on when the Discord application id is set.
  bool presenceOn = false;
  std::function<bool(const discord::Activity&)> presenceSet;
  std::function<bool()> presenceClear;  // sends SET_ACTIVITY with no activity
  std::function<void(const std::string&)> openExternal;
  std::function<Error(const std::string&)> reveal;
  // Whether opening this file would run code (an executable or script type);
  // "open" refuses such files, as the page names what gets opened.
  std::function<bool(const std::string&)> dangerousToOpen;
};

inline constexpr const char* kDangerousToOpen = "this file type can't be opened from here";

inline constexpr const char* kNoStreaming = "streaming is not available in this build";
inline constexpr const char* kNoDownloads = "downloads are not available in this build";

class Bridge {
 public:
  explicit Bridge(Services services) : svc_(std::move(services)) {}

  Result<std::string> zpP2P(const std::string& cmd);
  // page: the calling document's address, as the host reports it.
  Result<std::string> zpDL(const std::string& cmd, const std::string& arg, const std::string& page = "");
  Result<bool> zpPresence(const std::string& arg);

  Result<std::shared_ptr<DownloadManager>> downloads();
  void stopDL();

  // The shutdown steps after the message loop: stop the engine, close the
  // download manager, clear presence, log "closed normally".
  void shutdown();

  std::string desktopInit() const;

 private:
  Services svc_;
  Mutex p2pMu;
  std::unique_ptr<StreamEngine> p2pEngine GUARDED_BY(p2pMu);
  Mutex dlMu;
  std::shared_ptr<DownloadManager> dlManager GUARDED_BY(dlMu);
};

// The bridge script for the given presence switch and platform name.
std::string bridgeScript(bool presence, std::string_view platform = "windows");

}  // namespace zp::desktop
