/*
 * Carries out the page's string commands against a streaming engine and a download manager, and
 * builds the script through which the page sends them. Both objects are created on first use and
 * kept for later calls. Each has its own mutex, so a slow engine start does not hold up downloads.
 * A creation that fails leaves its pointer empty, and the next call tries again.
 */
#include "desktop/bridge.h"

#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"

namespace zp::desktop {

// The lock is held through startEngine, so two concurrent starts share one engine and get the same
// Base(). "stop" with no engine running, like an unknown command, succeeds with an empty string.
Result<std::string> Bridge::zpP2P(const std::string& cmd) {
  MutexLock lock(p2pMu);
  if (cmd == "start") {
    if (!p2pEngine) {
      Result<std::unique_ptr<StreamEngine>> started = svc_.startEngine
                                                          ? svc_.startEngine(svc_.dataDir)
                                                          : Result<std::unique_ptr<StreamEngine>>(Error(kNoStreaming));
      if (!started.ok()) {
        log::printf("p2p: start failed: %v", started.error());
        return started.error();
      }
      p2pEngine = std::move(started).value();
    }
    return p2pEngine->Base();
  }
  if (cmd == "stop" && p2pEngine) {
    p2pEngine->Close();
    p2pEngine.reset();
  }
  return std::string();
}

// Returns a shared_ptr copy, so the caller can go on using the manager after dlMu is released.
Result<std::shared_ptr<DownloadManager>> Bridge::downloads() {
  MutexLock lock(dlMu);
  if (!dlManager) {
    Result<std::shared_ptr<DownloadManager>> made =
        svc_.newManager ? svc_.newManager("", pathString(toPath(svc_.dataDir) / "downloads.json"))
                        : Result<std::shared_ptr<DownloadManager>>(Error(kNoDownloads));
    if (!made.ok()) {
      log::printf("dl: %v", made.error());
      return made.error();
    }
    dlManager = std::move(made).value();
  }
  return dlManager;
}

Result<std::string> Bridge::zpDL(const std::string& cmd, const std::string& arg, const std::string& page) {
  auto got = downloads();
  if (!got.ok()) return got.error();
  DownloadManager& m = *got.value();
  // Commands run outside dlMu, so several can be inside the manager at once.
  if (cmd == "start") return m.Start(arg, page);
  if (cmd == "list") return m.List();
  if (cmd == "remove") {
    if (Error err = m.Remove(arg)) return err;
    return std::string();
  }
  if (cmd == "url") return m.URL(arg);
  if (cmd == "open") {
    auto path = m.FilePath(arg);
    if (!path.ok()) return path.error();
    // An empty path is not an error: nothing is opened and the page gets an empty string.
    if (path.value().empty()) return std::string();
    if (svc_.dangerousToOpen && svc_.dangerousToOpen(path.value())) return Error(kDangerousToOpen);
    if (svc_.openExternal) svc_.openExternal(path.value());
    return std::string();
  }
  if (cmd == "folder") {
    if (!svc_.reveal) return Error("cannot open folders in this build");
    if (Error err = svc_.reveal(m.Dir())) return err;
    return std::string();
  }
  return Error("unknown command");
}

// Empty text clears the presence and reports true, even with no presenceClear set. Without
// presenceSet, a well-formed activity yields false rather than an error.
Result<bool> Bridge::zpPresence(const std::string& arg) {
  if (arg.empty()) {
    if (svc_.presenceClear) svc_.presenceClear();
    return true;
  }
  auto a = discord::parseActivity(arg);
  if (!a.ok()) return a.error();
  return svc_.presenceSet ? svc_.presenceSet(a.value()) : false;
}

void Bridge::stopDL() {
  MutexLock lock(dlMu);
  // Closed but not reset, unlike the engine: a later downloads() returns this same manager instead
  // of creating a second one.
  if (dlManager) dlManager->Close();
}

void Bridge::shutdown() {
  (void)zpP2P("stop");
  stopDL();
  if (svc_.presenceClear) svc_.presenceClear();
  log::print("closed normally");
}

std::string bridgeScript(bool presence, std::string_view platform) {
  json::Json d = {
      {"platform", std::string(platform)}, {"version", std::string(settings::appVersion)}, {"presence", presence}};
  // The bindings are looked up on window at each call, so they need not exist when this script
  // runs. A falsy setPresence argument is sent as '', which zpPresence takes as a clear.
  return "(function(){var d=" + json::write(d).value() +
         ";\nd.p2p={start:function(){return window.zpP2P('start')},stop:function(){return window.zpP2P('stop')}};"
         "\nif(d.presence)d.setPresence=function(a){return window.zpPresence(a?JSON.stringify(a):'')};"
         "\nd.dl={start:function(o){return window.zpDL('start',JSON.stringify(o))},list:function(){return "
         "window.zpDL('list','').then(function(s){return JSON.parse(s||'[]')})},"
         "\nremove:function(id){return window.zpDL('remove',String(id))},url:function(id){return "
         "window.zpDL('url',String(id))},open:function(id){return window.zpDL('open',String(id))},folder:function(){"
         "return window.zpDL('folder','')}};"
         "\nwindow.ZPDesktop=d;})();";
}

std::string Bridge::desktopInit() const { return bridgeScript(svc_.presenceOn, svc_.platform); }

}  // namespace zp::desktop
