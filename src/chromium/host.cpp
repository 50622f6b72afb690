#include "chromium/host.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>

#include "base/ascii.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/url.h"
#include "chromium/base64.h"
#include "net/http.h"

namespace zp::chromium {

using json::Json;

namespace {

// The page's raw bindings; the base script takes them out of every document.
constexpr const char* kBinding = "__zpPost";
// F11 from any document of the window, full-screen changes from its top-level
// one, whatever their origin.
constexpr const char* kWindowBinding = "__zpWindow";
// The app window's first document, until the home page: black, as the
// window is before the page paints.
constexpr const char* kBlankApp = "data:text/html,<title>Zephlora</title><body style=background:%23000>";
// Window commands wait this long for the browser; the loop waits with them.
constexpr int kWindowSeconds = 5;
// A cold start on a busy machine can take Chromium most of a minute.
constexpr int kStartSeconds = 180;

using ascii::lower;

std::string str(const Json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Frames of other sites run in processes of their own: attached as they
// start (held until their session is ready), they report their new windows,
// with their gesture, on their own sessions.
Json autoAttach() {
  return {{"autoAttach", true},
          {"waitForDebuggerOnStart", true},
          {"flatten", true},
          {"filter", Json::array({{{"type", "iframe"}}})}};
}

}  // namespace

std::vector<std::string> browserArgs(const Options& o) {
  std::vector<std::string> a = {
      "--remote-debugging-pipe",
      "--user-data-dir=" + o.profileDir,
      "--no-first-run",
      "--no-default-browser-check",
      // The page may start a video with sound without a gesture.
      "--autoplay-policy=no-user-gesture-required",
      // The shell decides every new window itself, and drops those without a
      // user's gesture as the blocker would; a blocked one would still be
      // reported to it, but never come as a target to close or let load.
      "--disable-popup-blocking",
  };
  if (o.headless) {
    a.push_back("--headless");
    a.push_back("--window-size=1280,800");
    a.push_back("about:blank");
  } else {
    // The page comes once the scripts and the permission are in place. An
    // app window needs an address of a web scheme: Chromium opens about:blank
    // given with --app in an ordinary window, tabs and address bar included.
    a.push_back(std::string("--app=") + kBlankApp);
  }
  return a;
}

std::string baseScript(const std::string& homeOrigin) {
  // Events a page makes up itself (isTrusted false) are not the user's.
  // Repeats of a held F11 are swallowed, not reported, as the shell counts
  // presses.
  return std::string("(function(){var p=window.") + kBinding + ",w=window." + kWindowBinding + ";try{delete window." +
         kBinding + "}catch(e){}try{delete window." + kWindowBinding + "}catch(e){}\n" +
         "if(p&&window===window.top&&location.origin===" + json::quote(homeOrigin) +
         ")window.external={invoke:function(s){p(String(s))}};\n"
         "if(w){addEventListener('keydown',function(e){if(e.isTrusted&&e.keyCode===122){e.preventDefault();"
         "e.stopImmediatePropagation();if(!e.repeat)w('key:122')}},true);\n"
         "if(window===window.top){document.addEventListener('fullscreenchange',function(e){if(e.isTrusted)"
         "w(document.fullscreenElement?'fullscreen:1':'fullscreen:0')},true);"
         "matchMedia('(display-mode: fullscreen)').addEventListener('change',function(e){"
         "w(e.matches?'window:1':'window:0')})}}})();";
}

std::string guardScript(const std::string& homeOrigin, const std::string& script) {
  return "if(window===window.top&&location.origin===" + json::quote(homeOrigin) + "){\n" + script + "\n}";
}

std::string sitePath(const std::string& siteDir, const std::string& homeOrigin, const std::string& url) {
  const std::string prefix = homeOrigin + "/";
  if (url.compare(0, prefix.size(), prefix) != 0) return {};
  std::string path = url.substr(prefix.size() - 1);
  path = path.substr(0, path.find_first_of("?#"));
  std::string decoded;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') {
      if (i + 2 >= path.size()) return {};
      const int hi = ascii::hexValue(path[i + 1]), lo = ascii::hexValue(path[i + 2]);
      if (hi < 0 || lo < 0) return {};
      decoded += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) return {};
  std::string out = siteDir;
  std::stringstream parts(decoded);
  for (std::string seg; std::getline(parts, seg, '/');) {
    if (seg.empty() || seg == ".") continue;
    if (seg == ".." || seg[0] == '.') return {};  // no way out, no hidden files
    out += "/" + seg;
  }
  if (decoded.empty() || decoded.back() == '/') out += "/index.html";
  return out;
}

Host::Host(Options o) : o_(std::move(o)), homeOrigin_("https://" + lower(o_.homeHost)), rpc_(*this, m) {}

Host::~Host() {
  if (browser_) {
    browser_->send("Browser.close", Json::object());
    if (!browser_->waitExit(10)) browser_->kill();
  }
  // Joins the reader thread while the queue it posts to still exists.
  browser_.reset();
}

Result<std::unique_ptr<Host>> Host::Start(Options o) {
  std::unique_ptr<Host> h(new Host(std::move(o)));
  Host* self = h.get();
  std::vector<std::string> args = browserArgs(h->o_);
  args.insert(args.end(), h->o_.extraArgs.begin(), h->o_.extraArgs.end());
  auto b = Browser::Launch(
      h->o_.exe, args, h->o_.logPath,
      [self](const Json& ev) {
        if (ev.value("method", "") == "Target.targetCreated") {
          const Json& info = ev["params"]["targetInfo"];
          if (str(info, "type") == "page" && str(info, "openerId").empty()) {
            MutexLock lock(self->startMu_);
            if (self->firstPage_.empty()) self->firstPage_ = str(info, "targetId");
            self->startCv_.notify_all();
          }
        }
        self->Dispatch([self, ev] { self->onEvent(ev); });
      },
      [self] {
        {
          MutexLock lock(self->startMu_);
          self->startCv_.notify_all();
        }
        self->Dispatch([self] {
          bool closing;
          {
            MutexLock lock(self->m);
            closing = self->closing_;
          }
          if (!closing) {
            self->browser_->waitExit(5);
            log::printf("web engine exited unexpectedly (%s)", self->browser_->exitText());
          }
          self->finish(End::BrowserExited);
        });
      });
  if (!b.ok()) return b.error();
  h->browser_ = std::move(b).value();
  Browser& br = *h->browser_;

  auto ok = br.call("Target.setDiscoverTargets", {{"discover", true}}, "", kStartSeconds);
  if (!ok.ok()) return Error("the browser did not answer: " + ok.error().message());
  {
    UniqueLock lock(h->startMu_);
    if (!h->startCv_.wait_for(lock.native(), std::chrono::seconds(kStartSeconds),
                              [&]() REQUIRES(h->startMu_) { return !h->firstPage_.empty(); }))
      return Error("the browser opened no page");
    h->target_ = h->firstPage_;
  }
  auto att = br.call("Target.attachToTarget", {{"targetId", h->target_}, {"flatten", true}}, "", kStartSeconds);
  if (!att.ok()) return Error("cannot attach to the page: " + att.error().message());
  h->session_ = str(att.value(), "sessionId");
  const std::string& s = h->session_;

  // Before the first page: the home origin alone may reach the loopback
  // servers (local network access asks for this permission).
  auto perm =
      br.call("Browser.setPermission",
              {{"permission", {{"name", "loopback-network"}}}, {"setting", "granted"}, {"origin", h->homeOrigin_}}, "",
              kStartSeconds);
  if (!perm.ok()) log::printf("cannot grant loopback-network to %s: %s", h->homeOrigin_, perm.error().message());
  // The home site's pages may read the clipboard (its own frames share its
  // origin); every other request keeps the browser's own answer.
  auto clip =
      br.call("Browser.setPermission",
              {{"permission", {{"name", "clipboard-read"}}}, {"setting", "granted"}, {"origin", h->homeOrigin_}}, "",
              kStartSeconds);
  if (!clip.ok()) log::printf("cannot grant clipboard-read to %s: %s", h->homeOrigin_, clip.error().message());

  for (const char* domain : {"Page.enable", "Runtime.enable"}) {
    auto r = br.call(domain, Json::object(), s, kStartSeconds);
    if (!r.ok()) return Error(std::string(domain) + ": " + r.error().message());
  }
  auto frames = br.call("Target.setAutoAttach", autoAttach(), s, kStartSeconds);
  if (!frames.ok()) return Error("Target.setAutoAttach: " + frames.error().message());
  for (const char* name : {kBinding, kWindowBinding}) {
    auto bind = br.call("Runtime.addBinding", {{"name", name}}, s, kStartSeconds);
    if (!bind.ok()) return Error("Runtime.addBinding: " + bind.error().message());
  }
  auto base =
      br.call("Page.addScriptToEvaluateOnNewDocument", {{"source", baseScript(h->homeOrigin_)}}, s, kStartSeconds);
  if (!base.ok()) return Error("cannot install the base script: " + base.error().message());
  // Every document is held until it is known not to belong to a new window
  // that the shell handles: closed later, such a window would already have
  // loaded and run its page.
  auto docs =
      br.call("Fetch.enable", {{"patterns", Json::array({{{"urlPattern", "*"}, {"resourceType", "Document"}}})}}, "",
              kStartSeconds);
  if (!docs.ok()) return Error("Fetch.enable: " + docs.error().message());
  if (!h->o_.siteDir.empty()) {
    auto f = br.call("Fetch.enable", {{"patterns", Json::array({{{"urlPattern", h->homeOrigin_ + "/*"}}})}}, s,
                     kStartSeconds);
    if (!f.ok()) return Error("Fetch.enable: " + f.error().message());
  }
  return h;
}

void Host::Init(const std::string& script) {
  browser_->send("Page.addScriptToEvaluateOnNewDocument", {{"source", guardScript(homeOrigin_, script)}}, session_);
}

void Host::Eval(const std::string& script) { browser_->send("Runtime.evaluate", {{"expression", script}}, session_); }

void Host::EvalIn(const std::string& document, const std::string& script) {
  if (document.empty()) return Eval(script);
  // After a navigation the window may show another site's page, which must
  // never see an answer (a stream's secret address among them).
  const bool alive =
      std::any_of(contexts_.begin(), contexts_.end(), [&](const auto& c) { return c.second.uniqueId == document; });
  if (!alive) return replyDropped(document);
  // One that goes in the meantime fails the evaluation: dropped as well.
  browser_->send("Runtime.evaluate", {{"expression", script}, {"uniqueContextId", document}}, session_,
                 [this, document](Result<Json> r) {
                   if (!r.ok()) Dispatch([this, document] { replyDropped(document); });
                 });
}

void Host::replyDropped(const std::string& document) {
  if (document == goneLogged_) return;  // once for each page
  goneLogged_ = document;
  log::print("a reply to a page that has gone was dropped");
}

void Host::Dispatch(std::function<void()> task) {
  {
    MutexLock lock(m);
    dispatchq_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void Host::Navigate(const std::string& url) {
  browser_->send("Page.navigate", {{"url", url}}, session_, [url](Result<Json> r) {
    if (!r.ok()) return log::printf("navigation to %s failed: %v", url, r.error());
    const std::string err = str(r.value(), "errorText");
    if (!err.empty()) log::printf("navigation to %s failed: %s", url, err);
  });
}

void Host::Reload() { browser_->send("Page.reload", Json::object(), session_); }

int64_t Host::windowId() {
  if (windowId_ == 0) {
    auto r = browser_->call("Browser.getWindowForTarget", {{"targetId", target_}}, "", kWindowSeconds);
    if (r.ok()) windowId_ = r.value().value("windowId", int64_t{0});
    else log::printf("no window for the page: %v", r.error());
  }
  return windowId_;
}

std::string Host::WindowState() {
  const int64_t id = windowId();
  if (id == 0) return {};
  auto r = browser_->call("Browser.getWindowBounds", {{"windowId", id}}, "", kWindowSeconds);
  if (!r.ok()) return {};
  return str(r.value().value("bounds", Json::object()), "windowState");
}

void Host::SetFullscreen(bool on) {
  // Asked first: "normal" would also take a maximized window out of its state.
  const std::string state = WindowState();
  if (state.empty() || (state == "fullscreen") == on) return;
  auto r = browser_->call("Browser.setWindowBounds",
                          {{"windowId", windowId_}, {"bounds", {{"windowState", on ? "fullscreen" : "normal"}}}}, "",
                          kWindowSeconds);
  if (!r.ok()) log::printf("cannot change full-screen: %v", r.error());
}

void Host::Raise() {
  // Bringing the page to the front does not show a minimized window. Best
  // effort: the page comes to the front below whether or not it is restored.
  if (WindowState() == "minimized")
    (void)browser_->call("Browser.setWindowBounds", {{"windowId", windowId_}, {"bounds", {{"windowState", "normal"}}}},
                         "", kWindowSeconds);
  browser_->send("Target.activateTarget", {{"targetId", target_}});
  browser_->send("Page.bringToFront", Json::object(), session_);
}

void Host::Close() {
  {
    MutexLock lock(m);
    closing_ = true;
  }
  Dispatch([this] { finish(End::Closed); });
}

void Host::Screenshot(std::function<void(Result<std::string>)> done) {
  browser_->send("Page.captureScreenshot", {{"format", "png"}}, session_,
                 [this, done = std::move(done)](Result<Json> r) {
                   Dispatch([r = std::move(r), done] {
                     if (!r.ok()) return done(r.error());
                     auto png = base64Decode(str(r.value(), "data"));
                     if (!png) return done(Error("the screenshot did not decode"));
                     done(std::move(*png));
                   });
                 });
}

void Host::finish(End how) {
  MutexLock lock(m);
  if (done_) return;
  done_ = true;
  closing_ = true;
  end_ = how;
}

Host::End Host::Run() {
  for (;;) {
    std::function<void()> task;
    {
      UniqueLock lock(m);
      cv_.wait(lock.native(), [&]() REQUIRES(m) { return !dispatchq_.empty() || done_; });
      if (done_) return end_;
      task = std::move(dispatchq_.front());
      dispatchq_.pop_front();
    }
    task();
  }
}

void Host::onEvent(const Json& ev) {
  const std::string method = str(ev, "method");
  const Json& params = ev.contains("params") ? ev["params"] : Json::object();
  const std::string session = str(ev, "sessionId");
  if (!session.empty()) {
    if (session == session_) onPageEvent(method, params);
    else if (auto f = frameSessions_.find(session); f != frameSessions_.end()) onFrameEvent(f->second, method, params);
    return;
  }
  if (method == "Target.targetCreated") {
    const Json& info = params["targetInfo"];
    const std::string id = str(info, "targetId");
    if (str(info, "type") == "page" && id != target_ && str(info, "openerId") == target_) {
      // Paired with the Page.windowOpen of the session that shows the frame
      // which opened it.
      auto owner = frameOwners_.find(str(info, "openerFrameId"));
      popupCreated(owner != frameOwners_.end() ? owner->second : target_, id);
    }
  } else if (method == "Fetch.requestPaused") {
    documentRequested(params);
  } else if (method == "Target.targetDestroyed") {
    const std::string id = str(params, "targetId");
    closingPopups_.erase(id);
    if (id == target_) finish(End::Closed);  // the window was closed
  } else if (method == "Target.targetCrashed") {
    if (str(params, "targetId") == target_) {
      log::printf("web engine process failed, kind %d", 1);
      Reload();
    }
  }
}

void Host::onPageEvent(const std::string& method, const Json& params) {
  if (method == "Runtime.bindingCalled") {
    if (str(params, "name") == kWindowBinding) windowCalled(params);
    else bindingCalled(params);
  } else if (method == "Page.frameNavigated") {
    const Json& f = params.value("frame", Json::object());
    // (A frame of another process keeps the owner its own session gave it.)
    frameOwners_.try_emplace(str(f, "id"), target_);
    if (str(f, "parentId").empty()) {
      mainUrl_ = str(f, "url");
      // A document that leaves in full-screen reports no end of it.
      if (pageFullscreen_) {
        pageFullscreen_ = false;
        if (o_.onFullscreen) o_.onFullscreen(false);
      }
    }
  } else if (method == "Page.navigatedWithinDocument") {
    if (str(params, "frameId") == target_) mainUrl_ = str(params, "url");
  } else if (method == "Page.frameAttached") {
    frameOwners_.try_emplace(str(params, "frameId"), target_);
  } else if (method == "Target.attachedToTarget") {
    frameAttached(params);
  } else if (method == "Target.detachedFromTarget") {
    frameDetached(str(params, "sessionId"));
  } else if (method == "Runtime.executionContextCreated") {
    const Json& c = params["context"];
    const Json& aux = c.value("auxData", Json::object());
    contexts_[c.value("id", int64_t{0})] = {str(c, "origin"), str(aux, "frameId"), aux.value("isDefault", false),
                                            str(c, "uniqueId")};
  } else if (method == "Runtime.executionContextDestroyed") {
    contexts_.erase(params.value("executionContextId", int64_t{0}));
  } else if (method == "Runtime.executionContextsCleared") {
    contexts_.clear();
  } else if (method == "Page.windowOpen") {
    windowOpened(target_, str(params, "url"), params.value("userGesture", false));
  } else if (method == "Fetch.requestPaused") {
    serveSite(params);
  } else if (method == "Runtime.consoleAPICalled" || method == "Runtime.exceptionThrown") {
    console(params);
  }
}

void Host::onFrameEvent(const std::string& frameTarget, const std::string& method, const Json& params) {
  if (method == "Page.windowOpen") {
    windowOpened(frameTarget, str(params, "url"), params.value("userGesture", false));
  } else if (method == "Page.frameAttached") {
    frameOwners_[str(params, "frameId")] = frameTarget;
  } else if (method == "Page.frameNavigated") {
    frameOwners_[str(params.value("frame", Json::object()), "id")] = frameTarget;
  } else if (method == "Target.attachedToTarget") {
    frameAttached(params);
  } else if (method == "Target.detachedFromTarget") {
    frameDetached(str(params, "sessionId"));
  }
}

void Host::frameAttached(const Json& params) {
  const std::string child = str(params, "sessionId");
  const Json& info = params.value("targetInfo", Json::object());
  if (str(info, "type") == "iframe") {
    const std::string id = str(info, "targetId");
    frameSessions_[child] = id;
    frameOwners_[id] = id;
    browser_->send("Page.enable", Json::object(), child);
    browser_->send("Target.setAutoAttach", autoAttach(), child);
  }
  browser_->send("Runtime.runIfWaitingForDebugger", Json::object(), child);
}

void Host::frameDetached(const std::string& session) {
  auto f = frameSessions_.find(session);
  if (f == frameSessions_.end()) return;
  const std::string id = f->second;
  frameSessions_.erase(f);
  std::erase_if(frameOwners_, [&](const auto& o) { return o.second == id; });
  // Windows it opened that no answer will reach any more are not let load.
  auto o = openers_.find(id);
  if (o == openers_.end()) return;
  const std::deque<std::string> waiting = std::move(o->second.popups);
  openers_.erase(o);
  for (const auto& popup : waiting) decide(popup, true);
}

void Host::bindingCalled(const Json& params) {
  if (str(params, "name") != kBinding) return;
  auto it = contexts_.find(params.value("executionContextId", int64_t{-1}));
  // Another origin, a frame, or an isolated world: not the home page.
  if (it == contexts_.end() || !it->second.isDefault || it->second.frameId != target_ ||
      it->second.origin != homeOrigin_)
    return;
  // The reply goes to this document alone; the address is the page's.
  const std::string address = mainUrl_.starts_with(homeOrigin_ + "/") ? mainUrl_ : homeOrigin_ + "/";
  rpc_.msgcb(str(params, "payload"), {it->second.uniqueId, address});
}

void Host::windowCalled(const Json& params) {
  auto it = contexts_.find(params.value("executionContextId", int64_t{-1}));
  if (it == contexts_.end() || !it->second.isDefault) return;
  const std::string what = str(params, "payload");
  if (what == "key:122") {
    // From a frame too: the key goes where the focus is.
    if (o_.onKey) o_.onKey(122);
  } else if (it->second.frameId != target_) {
    return;
  } else if (what == "fullscreen:1" || what == "fullscreen:0") {
    pageFullscreen_ = what.back() == '1';
    if (o_.onFullscreen) o_.onFullscreen(pageFullscreen_);
  } else if (what == "window:1" || what == "window:0") {
    if (o_.onWindowFullscreen) o_.onWindowFullscreen(what.back() == '1');
  }
}

void Host::windowOpened(const std::string& opener, const std::string& url, bool userGesture) {
  // As the pop-up blocker would: only a user's gesture opens a window, and
  // the browser counts one window to a gesture.
  bool handled = true;
  if (!userGesture) log::printf("new window without a user gesture dropped: %q", url);
  else handled = o_.onNewWindow ? o_.onNewWindow(url) : false;
  Opener& o = openers_[opener];
  if (o.popups.empty()) {
    o.decisions.push_back(handled);
    return;
  }
  const std::string id = o.popups.front();
  o.popups.pop_front();
  decide(id, handled);
}

void Host::popupCreated(const std::string& opener, const std::string& targetId) {
  Opener& o = openers_[opener];
  if (o.decisions.empty()) {
    o.popups.push_back(targetId);
    return;
  }
  const bool handled = o.decisions.front();
  o.decisions.pop_front();
  decide(targetId, handled);
}

void Host::decide(const std::string& targetId, bool handled) {
  if (handled) closingPopups_.insert(targetId);
  auto held = heldRequests_.find(targetId);
  if (held == heldRequests_.end()) {
    if (handled) browser_->send("Target.closeTarget", {{"targetId", targetId}});
    return;
  }
  const std::string requestId = held->second;
  heldRequests_.erase(held);
  answerDocument(requestId, targetId);
}

void Host::documentRequested(const Json& params) {
  const std::string requestId = str(params, "requestId");
  const std::string frame = str(params, "frameId");
  const std::string url = str(params.value("request", Json::object()), "url");
  if (frame == target_ && insecureHome(url)) {
    // Whoever asks (a link, a frame moving the window): a page over plain
    // http could be anyone's on the way, yet it would show as the home site.
    // Aborted: the page stays as it was, with no error page in its place.
    log::printf("the window was not taken to %q: the home site is https only", url);
    return browser_->send("Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "Aborted"}});
  }
  const bool waiting = std::any_of(openers_.begin(), openers_.end(), [&](const auto& o) {
    return std::find(o.second.popups.begin(), o.second.popups.end(), frame) != o.second.popups.end();
  });
  if (waiting) heldRequests_[frame] = requestId;  // until the window's answer comes
  else answerDocument(requestId, frame);
}

bool Host::insecureHome(const std::string& address) const {
  const std::optional<url::Parts> p = url::split(address);
  return p && p->scheme == "http" && p->hasAuthority && !p->ipLiteral && ascii::equalFold(p->host, o_.homeHost);
}

void Host::answerDocument(const std::string& requestId, const std::string& frame) {
  if (!closingPopups_.count(frame)) return browser_->send("Fetch.continueRequest", {{"requestId", requestId}});
  browser_->send("Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "Aborted"}});
  browser_->send("Target.closeTarget", {{"targetId", frame}});
}

void Host::serveSite(const Json& params) {
  const std::string id = str(params, "requestId");
  const std::string file = sitePath(o_.siteDir, homeOrigin_, str(params.value("request", Json::object()), "url"));
  std::string body;
  int status = 404;
  if (!file.empty()) {
    std::ifstream in(toPath(file), std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      body = ss.str();
      status = 200;
    }
  }
  const std::string type = status == 200 ? net::typeByExtension(file) : "text/plain; charset=utf-8";
  if (status != 200) body = "404 page not found\n";
  browser_->send("Fetch.fulfillRequest",
                 {{"requestId", id},
                  {"responseCode", status},
                  {"responseHeaders",
                   Json::array({{{"name", "Content-Type"}, {"value", type.empty() ? "application/octet-stream" : type}},
                                {{"name", "Cache-Control"}, {"value", "no-store"}}})},
                  {"body", base64Encode(body)}},
                 session_);
}

void Host::console(const Json& params) {
  if (!o_.onConsole) return;
  if (params.contains("exceptionDetails")) {
    const Json& ex = params["exceptionDetails"];
    std::string text = str(ex.value("exception", Json::object()), "description");
    o_.onConsole("uncaught: " + (text.empty() ? str(ex, "text") : text));
    return;
  }
  std::string line;
  for (const Json& a : params.value("args", Json::array())) {
    if (!line.empty()) line += ' ';
    if (a.contains("value")) line += a["value"].is_string() ? a["value"].get<std::string>() : a["value"].dump();
    else line += str(a, "description");
  }
  o_.onConsole(line);
}

}  // namespace zp::chromium
