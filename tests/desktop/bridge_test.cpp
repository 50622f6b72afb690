// The page bridge with fake services that record what the bridge asks of them.
#include <gtest/gtest.h>

#include <sstream>

#include "app/page.h"
#include "desktop/bridge.h"
#include "discord/activity.h"
#include "support/fakehost.h"
#include "support/testutil.h"
#include "webview/headless.h"

namespace zp::desktop {
namespace {

using test::CaptureLog;

// Everything the fakes are asked to do, in order, with the log's entries.
struct Journal : log::Sink {
  // Drops the 20 characters in front of the message and the line feed at its end. An entry of 36
  // characters leaves the 15 of "closed normally". Entries must be at least 21 characters long, or
  // the length would wrap round.
  void write(std::string_view entry) override { add("log: " + std::string(entry.substr(20, entry.size() - 21))); }
  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  // Empties the journal as it returns it, so a later check sees just what happened since the
  // previous take.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
  std::mutex mu;
  std::vector<std::string> events;
};

// Holds the journal by reference, so the journal must outlive the engine.
class FakeEngine : public StreamEngine {
 public:
  FakeEngine(std::string base, Journal& j) : base_(std::move(base)), j_(j) {}
  std::string Base() const override { return base_; }
  // The address is part of the entry, which lets a test tell which of several engines was closed.
  void Close() override { j_.add("engine close " + base_); }

 private:
  std::string base_;
  Journal& j_;
};

// Writes each routed request to the journal, then answers with whatever the matching result field
// holds at that moment. Tests steer it by assigning those fields.
class FakeManager : public DownloadManager {
 public:
  explicit FakeManager(Journal& j) : j_(j) {}
  Result<std::string> Start(const std::string& request, const std::string& page) override {
    // The page's address is added only when there is one, so rows that start a download without a
    // page keep the shorter entry.
    j_.add("Start " + request + (page.empty() ? "" : " from " + page));
    return startResult;
  }
  std::string List() override {
    j_.add("List");
    return listResult;
  }
  Error Remove(const std::string& id) override {
    j_.add("Remove " + id);
    return removeResult;
  }
  Result<std::string> URL(const std::string& id) override {
    j_.add("URL " + id);
    return urlResult;
  }
  Result<std::string> FilePath(const std::string& id) override {
    j_.add("FilePath " + id);
    return pathResult;
  }
  // Leaves no journal entry, which is why the "folder" rows expect nothing before the reveal.
  std::string Dir() const override { return "C:\\Users\\a\\Videos"; }
  void Close() override { j_.add("manager close"); }

  // Puts back the same values as the field initializers below. The two sets must stay equal,
  // because the routing table counts on them for each row that sets nothing.
  void reset() {
    startResult = std::string("a1b2c3d4e5f6");
    listResult = "[]";
    removeResult = Error();
    urlResult = std::string("http://127.0.0.1:5000/tok/f/a1b2c3d4e5f6");
    pathResult = std::string("C:\\Users\\a\\Videos\\film.mp4");
  }

  Result<std::string> startResult = std::string("a1b2c3d4e5f6");
  std::string listResult = "[]";
  Error removeResult;
  Result<std::string> urlResult = std::string("http://127.0.0.1:5000/tok/f/a1b2c3d4e5f6");
  Result<std::string> pathResult = std::string("C:\\Users\\a\\Videos\\film.mp4");

 private:
  Journal& j_;
};

// Supplies the bridge with services that are lambdas over this fixture. They read the error and
// result members when called, so a test can change an answer between two calls on the same bridge.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : journal(std::make_shared<Journal>()) {
    // The journal is also the log's sink, so log lines and service calls land in one list and
    // their relative order can be checked.
    log::setSink(journal);
    svc.dataDir = dataDir;
    svc.startEngine = [this](const std::string& dir) -> Result<std::unique_ptr<StreamEngine>> {
      // Counted before the error is looked at, so a failed start uses up a number: after one
      // failure the next engine's address ends in 41002.
      ++engineStarts;
      journal->add("engine start in " + dir);
      if (engineError) return engineError;
      // The count is appended as text to 4100, so the first engine is at port 41001 and a
      // restarted one gets a different address.
      return std::unique_ptr<StreamEngine>(
          new FakeEngine("http://127.0.0.1:4100" + std::to_string(engineStarts) + "/tok", *journal));
    };
    svc.newManager = [this](const std::string& dir,
                            const std::string& index) -> Result<std::shared_ptr<DownloadManager>> {
      ++managersMade;
      journal->add("new manager '" + dir + "' " + index);
      if (managerError) return managerError;
      // The fixture keeps a share in the manager, so a test can change its results after the
      // bridge has taken it.
      manager = std::make_shared<FakeManager>(*journal);
      return std::shared_ptr<DownloadManager>(manager);
    };
    svc.presenceOn = true;
    svc.presenceSet = [this](const discord::Activity& a) {
      journal->add("presence set " + a.Title);
      activity = a;
      return presenceResult;
    };
    svc.presenceClear = [this] {
      journal->add("presence clear");
      // The bridge must not pass this false on to the page; PresenceClearAlwaysTrue relies on it.
      return false;  // no Discord client
    };
    svc.openExternal = [this](const std::string& target) { journal->add("open " + target); };
    svc.reveal = [this](const std::string& dir) {
      journal->add("reveal " + dir);
      return revealResult;
    };
    svc.dangerousToOpen = [this](const std::string& path) {
      journal->add("dangerous? " + path);
      return dangerous;
    };
  }
  // The sink is shared by the whole process. Clearing it stops later tests from logging into this
  // journal.
  ~BridgeTest() override { log::setSink(nullptr); }

  // Built on first use, so a test can still adjust svc beforehand.
  Bridge& bridge() {
    if (!bridge_) bridge_ = std::make_unique<Bridge>(svc);
    return *bridge_;
  }

  const std::string dataDir = "/data/Zephlora";
  // Built through the path type so that the separator is the one the bridge produces on the
  // platform in use.
  const std::string indexPath = pathString(toPath(dataDir) / "downloads.json");
  std::shared_ptr<Journal> journal;
  Services svc;
  int engineStarts = 0;
  int managersMade = 0;
  Error engineError, managerError, revealResult;
  bool presenceResult = true;
  bool dangerous = false;
  std::shared_ptr<FakeManager> manager;
  discord::Activity activity;

 private:
  // Declared last and so destroyed first, while the journal and the members used by the service
  // lambdas still exist.
  std::unique_ptr<Bridge> bridge_;
};

using Events = std::vector<std::string>;

// The second start answers with the address of the running engine and does not reach startEngine.
TEST_F(BridgeTest, P2PStartTwiceGivesOneEngine) {
  auto a = bridge().zpP2P("start");
  auto b = bridge().zpP2P("start");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a.value(), "http://127.0.0.1:41001/tok");
  EXPECT_EQ(b.value(), a.value());
  EXPECT_EQ(engineStarts, 1);
  EXPECT_EQ(journal->take(), Events{"engine start in " + dataDir});
}

// The engine is closed at the stop and not put off until the next start, and the page must take
// the new address, since the old one does not come back.
TEST_F(BridgeTest, P2PStopThenStartMakesANewEngine) {
  const std::string first = bridge().zpP2P("start").value();
  auto stopped = bridge().zpP2P("stop");
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped.value(), "");
  auto again = bridge().zpP2P("start");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again.value(), first);
  EXPECT_EQ(journal->take(),
            (Events{"engine start in " + dataDir, "engine close " + first, "engine start in " + dataDir}));
}

TEST_F(BridgeTest, P2PStopWithoutEngineDoesNothing) {
  auto r = bridge().zpP2P("stop");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "");
  EXPECT_TRUE(journal->take().empty());
}

// Commands match exactly: anything else answers empty text and does nothing,
// also while an engine runs.
TEST_F(BridgeTest, P2POtherCommands) {
  for (const char* cmd : {"Start", "START", "start ", "", "status", "Stop"}) {
    auto r = bridge().zpP2P(cmd);
    ASSERT_TRUE(r.ok()) << cmd;
    EXPECT_EQ(r.value(), "") << cmd;
  }
  EXPECT_EQ(engineStarts, 0);
  (void)bridge().zpP2P("start");
  // Discards the entry of the real start, so that the empty journal below speaks for the near
  // misses of "stop" alone.
  journal->take();
  for (const char* cmd : {"Stop", "STOP", "stop "}) EXPECT_EQ(bridge().zpP2P(cmd).value(), "") << cmd;
  EXPECT_TRUE(journal->take().empty());
}

// A failed start must leave no engine behind: the stop has nothing to close, and the next start
// tries again instead of repeating the stored error. The second attempt is number 2, hence 41002.
TEST_F(BridgeTest, P2PStartFailureIsLoggedAndRetried) {
  engineError = Error("listen tcp 127.0.0.1:0: bind: permission denied");
  auto r = bridge().zpP2P("start");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), engineError);
  EXPECT_EQ(journal->take(), (Events{"engine start in " + dataDir,
                                     "log: p2p: start failed: listen tcp 127.0.0.1:0: bind: permission denied"}));
  EXPECT_EQ(bridge().zpP2P("stop").value(), "");  // nothing stored to close
  engineError = Error();
  auto again = bridge().zpP2P("start");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), "http://127.0.0.1:41002/tok");
  EXPECT_EQ(engineStarts, 2);
}

// The manager is created by the first call of any kind, with the default
// folder and the index in the data folder, and kept afterwards.
TEST_F(BridgeTest, ManagerCreatedOnFirstCall) {
  for (const char* cmd : {"list", "bogus", "start", "remove", "url", "open", "folder"}) {
    SCOPED_TRACE(cmd);
    managersMade = 0;
    // The manager belongs to the bridge, so every command needs a bridge of its own to be the
    // first call.
    Bridge fresh(svc);
    (void)fresh.zpDL(cmd, "x");
    (void)fresh.zpDL(cmd, "x");
    EXPECT_EQ(managersMade, 1);
    const Events events = journal->take();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0], "new manager '' " + indexPath);
  }
  // Even an unknown command creates the manager first and is refused afterwards.
  Bridge fresh(svc);
  auto bogus = fresh.zpDL("bogus", "");
  EXPECT_EQ(bogus.error(), Error("unknown command"));
}

TEST_F(BridgeTest, ManagerCreationFailureIsLoggedAndRetried) {
  managerError = Error("open downloads.json: access denied");
  auto r = bridge().zpDL("list", "");
  EXPECT_EQ(r.error(), managerError);
  r = bridge().zpDL("bogus", "");
  EXPECT_EQ(r.error(), managerError) << "the creation error comes before the command is looked at";
  EXPECT_EQ(journal->take(), (Events{"new manager '' " + indexPath, "log: dl: open downloads.json: access denied",
                                     "new manager '' " + indexPath, "log: dl: open downloads.json: access denied"}));
  managerError = Error();
  auto ok = bridge().zpDL("list", "");
  ASSERT_TRUE(ok.ok());
  // Two failed attempts and the one that worked: a failure is not remembered.
  EXPECT_EQ(managersMade, 3);
}

// The opening "list" makes the manager, which the setup functions below dereference. Its entries
// are then dropped, so every row begins with an empty journal.
TEST_F(BridgeTest, DownloadCommandsAreRouted) {
  (void)bridge().zpDL("list", "");  // create the manager
  journal->take();
  const Error noSuch("no such download");
  // Each row lists the service calls in order as well as the answer. For "open" the path is
  // fetched, then judged, then opened, and the chain stops at the first obstacle: an error or an
  // empty path ends it after FilePath, a dangerous type ends it before anything is opened. An
  // empty path still counts as success.
  struct {
    const char* name;
    std::function<void()> setup;
    std::string cmd, arg;
    Result<std::string> want;
    Events events;
  } cases[] = {
      {"start",
       [] {},
       "start",
       R"({"url":"https://e.test/v.mp4"})",
       std::string("a1b2c3d4e5f6"),
       {R"(Start {"url":"https://e.test/v.mp4"})"}},
      {"start error", [&] { manager->startResult = Error("bad url"); }, "start", "{}", Error("bad url"), {"Start {}"}},
      {"list empty", [] {}, "list", "ignored", std::string("[]"), {"List"}},
      {"list", [&] { manager->listResult = R"([{"id":"a"}])"; }, "list", "", std::string(R"([{"id":"a"}])"), {"List"}},
      {"remove", [] {}, "remove", "a1", std::string(""), {"Remove a1"}},
      {"remove error", [&] { manager->removeResult = noSuch; }, "remove", "zz", noSuch, {"Remove zz"}},
      {"url", [] {}, "url", "a1", std::string("http://127.0.0.1:5000/tok/f/a1b2c3d4e5f6"), {"URL a1"}},
      {"url error",
       [&] { manager->urlResult = Error("download not finished"); },
       "url",
       "a1",
       Error("download not finished"),
       {"URL a1"}},
      {"open",
       [] {},
       "open",
       "a1",
       std::string(""),
       {"FilePath a1", "dangerous? C:\\Users\\a\\Videos\\film.mp4", "open C:\\Users\\a\\Videos\\film.mp4"}},
      {"open a program",
       [&] { dangerous = true; },
       "open",
       "a1",
       Error("this file type can't be opened from here"),
       {"FilePath a1", "dangerous? C:\\Users\\a\\Videos\\film.mp4"}},
      {"open without a path",
       [&] { manager->pathResult = std::string(); },
       "open",
       "a1",
       std::string(""),
       {"FilePath a1"}},
      {"open error", [&] { manager->pathResult = noSuch; }, "open", "zz", noSuch, {"FilePath zz"}},
      {"folder", [] {}, "folder", "ignored", std::string(""), {"reveal C:\\Users\\a\\Videos"}},
      {"folder error",
       [&] { revealResult = Error("explorer failed"); },
       "folder",
       "",
       Error("explorer failed"),
       {"reveal C:\\Users\\a\\Videos"}},
      {"unknown", [] {}, "Start", "", Error("unknown command"), {}},
      {"empty command", [] {}, "", "", Error("unknown command"), {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything a setup can change is put back first, so no row depends on the one before it.
    manager->reset();
    revealResult = Error();
    dangerous = false;
    c.setup();
    auto got = bridge().zpDL(c.cmd, c.arg);
    // Errors are compared for successful rows too, so an unexpected failure shows up here. The
    // value is read only where success is expected.
    EXPECT_EQ(got.error(), c.want.error());
    if (c.want.ok()) {
      EXPECT_EQ(got.value(), c.want.value());
    }
    EXPECT_EQ(journal->take(), c.events);
  }
  // None of the errors in the table made the bridge replace its manager.
  EXPECT_EQ(managersMade, 1);
}

// The clearing service reports false here, yet the page is told true: having no Discord client is
// no failure when there is nothing to show.
TEST_F(BridgeTest, PresenceClearAlwaysTrue) {
  auto r = bridge().zpPresence("");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value());
  EXPECT_EQ(journal->take(), Events{"presence clear"});
}

// Keys match whatever their case, so "END" fills End and "pAuSeD" fills Paused. Unknown keys are
// skipped whatever their type; "sub2" must not be taken for "sub", where a number would be
// refused. The answer to the page is the service's own result, true or false.
TEST_F(BridgeTest, PresenceSetPassesTheParsedActivity) {
  for (bool sent : {true, false}) {
    presenceResult = sent;
    auto r = bridge().zpPresence(
        R"({"TITLE":"Film","Sub":"S1 E2","start":1700000000000,"END":1700000600000,"pAuSeD":true,)"
        R"("image":"https://i.test/p.jpg","Url":"https://zephlora.app/w/1","extra":{"x":[1]},"sub2":5})");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), sent);
  }
  EXPECT_EQ(activity.Title, "Film");
  EXPECT_EQ(activity.Sub, "S1 E2");
  EXPECT_EQ(activity.Start, 1700000000000);
  EXPECT_EQ(activity.End, 1700000600000);
  EXPECT_TRUE(activity.Paused);
  EXPECT_EQ(activity.Image, "https://i.test/p.jpg");
  EXPECT_EQ(activity.PageURL, "https://zephlora.app/w/1");
}

TEST_F(BridgeTest, PresenceActivityFields) {
  // Keys that differ only in case name the same field, so "Title" after "title" overwrites it. C5
  // BF is U+017F, the long s, which folds to a plain s, while í and ú do not fold to i and u. Half
  // a surrogate pair in a value becomes U+FFFD and does not spoil the rest.
  struct {
    const char* name;
    const char* text;
    discord::Activity want;
  } cases[] = {
      {"empty object", "{}", {}},
      {"missing keys stay empty", R"({"title":"T"})", {"T", "", 0, 0, false, "", ""}},
      {"null leaves the field", R"({"title":null,"start":null,"paused":null})", {}},
      {"later duplicate wins", R"({"title":"a","Title":"b"})", {"b", "", 0, 0, false, "", ""}},
      {"negative and zero times", R"({"start":-5,"end":0})", {"", "", -5, 0, false, "", ""}},
      {"title cut inside a surrogate pair", R"({"title":"Film \ud83c"})", {"Film \ufffd", "", 0, 0, false, "", ""}},
      {"null is the empty record", "null", {}},
      {"the long s folds to s", "{\"\xC5\xBFub\":\"S\",\"\xC5\xBFTART\":5}", {"", "S", 5, 0, false, "", ""}},
      {"the long s in every place",
       "{\"pau\xC5\xBF"
       "ed\":true,\"\xC5\xBFtart\":7}",
       {"", "", 7, 0, true, "", ""}},
      {"other letters outside ASCII are not folded", "{\"t\xC3\xADtle\":\"x\",\"\xC3\xBArl\":\"y\"}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled with marks that no row expects, so a field that is not overwritten, or an activity
    // that is not passed on at all, fails the comparison.
    activity = discord::Activity{"unset", "unset", 99, 99, true, "unset", "unset"};
    auto r = bridge().zpPresence(c.text);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(activity.Title, c.want.Title);
    EXPECT_EQ(activity.Sub, c.want.Sub);
    EXPECT_EQ(activity.Start, c.want.Start);
    EXPECT_EQ(activity.End, c.want.End);
    EXPECT_EQ(activity.Paused, c.want.Paused);
    EXPECT_EQ(activity.Image, c.want.Image);
    EXPECT_EQ(activity.PageURL, c.want.PageURL);
  }
}

// Text that is not JSON for the record rejects with the reader's message and
// sends nothing.
TEST_F(BridgeTest, PresenceRejectsBadActivities) {
  // Beyond broken syntax, the value must be an object and its fields must have the right type.
  // Times must be written as plain integers: 1e3 is refused although it equals 1000, and
  // 9223372036854775808 is one more than an int64_t holds.
  const char* cases[] = {
      "not json",
      "{",
      R"({"title":"a"} x)",
      "[]",
      R"("title")",
      "5",
      R"({"title":5})",
      R"({"sub":["a"]})",
      R"({"image":true})",
      R"({"start":"1700000000"})",
      R"({"start":1.5})",
      R"({"end":1e3})",
      R"({"start":9223372036854775808})",
      R"({"paused":"yes"})",
      R"({"paused":1})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto r = bridge().zpPresence(text);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().message().empty());
    // Compared with the parser's own error, so the wording is not fixed here and a change in it
    // needs no edit.
    EXPECT_EQ(r.error(), discord::parseActivity(text).error());
  }
  EXPECT_TRUE(journal->take().empty());
}

TEST_F(BridgeTest, MissingServicesAnswerClearly) {
  // Has a data folder but no service functions, so every path through the bridge must check that a
  // function is there before calling it.
  Services none;
  none.dataDir = dataDir;
  Bridge bare(none);
  auto p2p = bare.zpP2P("start");
  EXPECT_EQ(p2p.error(), Error(kNoStreaming));
  auto dl = bare.zpDL("list", "");
  EXPECT_EQ(dl.error(), Error(kNoDownloads));
  // A missing download service is reported before the command is looked at, so even an unknown
  // command gets this error.
  EXPECT_EQ(bare.zpDL("bogus", "").error(), Error(kNoDownloads));
  // Clearing succeeds without a presence service, while setting below answers false without an
  // error.
  EXPECT_EQ(bare.zpPresence("").value(), true);
  auto set = bare.zpPresence(R"({"title":"x"})");
  ASSERT_TRUE(set.ok());
  EXPECT_FALSE(set.value()) << "nothing was sent";
  EXPECT_EQ(journal->take(), (Events{"log: p2p: start failed: streaming is not available in this build",
                                     "log: dl: downloads are not available in this build",
                                     "log: dl: downloads are not available in this build"}));
  bare.stopDL();
  bare.shutdown();
  // With no service to clear presence and nothing to close, the log line is all that shutdown
  // leaves.
  EXPECT_EQ(journal->take(), Events{"log: closed normally"});
}

// Stopping downloads must not create a manager just to close it.
TEST_F(BridgeTest, StopDLClosesOnlyACreatedManager) {
  bridge().stopDL();
  EXPECT_EQ(managersMade, 0);
  EXPECT_TRUE(journal->take().empty());
  (void)bridge().zpDL("list", "");
  journal->take();
  bridge().stopDL();
  EXPECT_EQ(journal->take(), Events{"manager close"});
  (void)bridge().zpDL("list", "");  // the closed manager stays assigned
  EXPECT_EQ(managersMade, 1);
}

// The log line comes last, so finding it in a log means that the closing steps before it were gone
// through.
TEST_F(BridgeTest, ShutdownOrder) {
  const std::string base = bridge().zpP2P("start").value();
  (void)bridge().zpDL("list", "");
  journal->take();
  bridge().shutdown();
  EXPECT_EQ(journal->take(),
            (Events{"engine close " + base, "manager close", "presence clear", "log: closed normally"}));
}

// Presence is cleared even if none was set in this run, but neither an engine nor a manager is
// created for the sake of closing it.
TEST_F(BridgeTest, ShutdownWithNothingStarted) {
  bridge().shutdown();
  EXPECT_EQ(journal->take(), (Events{"presence clear", "log: closed normally"}));
  EXPECT_EQ(engineStarts, 0);
  EXPECT_EQ(managersMade, 0);
}

TEST_F(BridgeTest, DesktopInitByteExact) {
  // The part that is the same for every configuration. It contains the setPresence line even when
  // presence is off; the script itself tests d.presence when it runs, so only the JSON object in
  // front differs.
  const std::string rest =
      ";\nd.p2p={start:function(){return window.zpP2P('start')},stop:function(){return window.zpP2P('stop')}};"
      "\nif(d.presence)d.setPresence=function(a){return window.zpPresence(a?JSON.stringify(a):'')};"
      "\nd.dl={start:function(o){return window.zpDL('start',JSON.stringify(o))},list:function(){return "
      "window.zpDL('list','').then(function(s){return JSON.parse(s||'[]')})},"
      "\nremove:function(id){return window.zpDL('remove',String(id))},url:function(id){return "
      "window.zpDL('url',String(id))},open:function(id){return window.zpDL('open',String(id))},folder:function(){"
      "return window.zpDL('folder','')}};"
      "\nwindow.ZPDesktop=d;})();";
  svc.presenceOn = true;
  EXPECT_EQ(Bridge(svc).desktopInit(),
            R"((function(){var d={"platform":"windows","presence":true,"version":"1.3.0"})" + rest);
  svc.presenceOn = false;
  EXPECT_EQ(Bridge(svc).desktopInit(),
            R"((function(){var d={"platform":"windows","presence":false,"version":"1.3.0"})" + rest);
  // The Linux program names its own platform; nothing else changes.
  svc.platform = "linux";
  EXPECT_EQ(Bridge(svc).desktopInit(),
            R"((function(){var d={"platform":"linux","presence":false,"version":"1.3.0"})" + rest);
}

// The shell's binding order, and calls reaching the bridge through the RPC.
TEST_F(BridgeTest, BoundThroughTheRpc) {
  test::FakeHost host;
  Mutex m;
  webview::Rpc rpc(host, m);
  app::bindPage(rpc, host, bridge());
  // The stubs come before the bridge script, whose functions call the names that the stubs define.
  ASSERT_EQ(host.inits.size(), 4u);
  EXPECT_EQ(host.inits[0], webview::stubScript("zpP2P"));
  EXPECT_EQ(host.inits[1], webview::stubScript("zpPresence"));
  EXPECT_EQ(host.inits[2], webview::stubScript("zpDL"));
  EXPECT_EQ(host.inits[3], bridge().desktopInit());

  // The calls cover the argument rules: zpDL takes exactly two parameters, so one or three are a
  // mismatch, and a number where text is expected is rejected with a conversion error. Errors
  // returned by the bridge itself also reach the page as rejections.
  const std::string messages[] = {
      R"({"id":1,"method":"zpP2P","params":["start"]})",
      R"({"id":2,"method":"zpPresence","params":[""]})",
      R"({"id":3,"method":"zpDL","params":["list",""]})",
      R"({"id":4,"method":"zpDL","params":["bogus",""]})",
      R"({"id":5,"method":"zpDL","params":["list"]})",
      R"({"id":6,"method":"zpDL","params":["list","",""]})",
      R"({"id":7,"method":"zpP2P","params":[5]})",
      R"({"id":8,"method":"zpPresence","params":[null]})",
      R"({"id":9,"method":"zpPresence","params":["{\"title\":7}"]})",
  };
  for (const auto& msg : messages) rpc.msgcb(msg);
  // Replies wait in the host's queue and are not evaluated inside msgcb, so nothing may appear
  // until the queue is run.
  EXPECT_TRUE(host.evals.empty());
  host.runQueued();
  ASSERT_EQ(host.evals.size(), 9u);
  EXPECT_EQ(host.evals[0], test::resolved("1", R"("http://127.0.0.1:41001/tok")"));
  EXPECT_EQ(host.evals[1], test::resolved("2", "true"));
  EXPECT_EQ(host.evals[2], test::resolved("3", R"("[]")"));
  EXPECT_EQ(host.evals[3], test::rejected("4", R"("unknown command")"));
  EXPECT_EQ(host.evals[4], test::rejected("5", R"("function arguments mismatch")"));
  EXPECT_EQ(host.evals[5], test::rejected("6", R"("function arguments mismatch")"));
  // Only the start is compared, which fixes the call id and the rejection but leaves the wording
  // of the message open.
  EXPECT_EQ(host.evals[6].rfind("window._rpc[7].reject(\"", 0), 0u) << host.evals[6];
  EXPECT_EQ(host.evals[7], test::resolved("8", "true")) << "null reaches zpPresence as empty text";
  EXPECT_EQ(host.evals[8],
            test::rejected("9", json::quote(discord::parseActivity(R"({"title":7})").error().message())));

  // A download is started with the address of the document that asked, and
  // its answer goes to that document.
  (void)journal->take();
  // The second argument names the asking document and its address. The address travels through the
  // bridge to the manager's Start, and the name decides where the answer is evaluated.
  rpc.msgcb(R"({"id":10,"method":"zpDL","params":["start","{}"]})", {"doc-3", "https://zephlora.app/watch?v=1"});
  host.runQueued();
  EXPECT_EQ(journal->take(), Events{"Start {} from https://zephlora.app/watch?v=1"});
  using Reply = std::pair<std::string, std::string>;
  // This answer is recorded in evalsIn together with its document, unlike the earlier ones, which
  // named no document and went to evals.
  EXPECT_EQ(host.evalsIn, (std::vector<Reply>{{"doc-3", test::resolved("10", R"("a1b2c3d4e5f6")")}}));
}

// The headless host with the page bound: the three stubs and the bridge
// script come first, then one reply per message in order.
TEST_F(BridgeTest, HeadlessHostServesThePage) {
  std::ostringstream out;
  webview::HeadlessHost host(out);
  app::bindPage(host.rpc(), host, bridge());
  // The first line ends in CR LF and the others in LF, and both must be read. "Start" with a
  // capital is no known command, so its reply is empty text and no engine runs.
  std::istringstream in(
      "{\"id\":1,\"method\":\"zpDL\",\"params\":[\"list\",\"\"]}\r\n"
      "{\"id\":2,\"method\":\"zpP2P\",\"params\":[\"Start\"]}\n"
      "{\"id\":3,\"method\":\"zpPresence\",\"params\":[\"\"]}\n");
  host.Run(in);
  std::vector<std::pair<std::string, std::string>> got;
  std::istringstream lines(out.str());
  for (std::string l; std::getline(lines, l);) {
    const auto j = json::Json::parse(l);
    // Every output line is an object with a single key, "init" for a script set up in advance and
    // "eval" for a reply, so the first member holds the whole line.
    ASSERT_EQ(j.size(), 1u) << l;
    got.emplace_back(j.begin().key(), j.begin().value().get<std::string>());
  }
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(got, (std::vector<P>{
                     {"init", webview::stubScript("zpP2P")},
                     {"init", webview::stubScript("zpPresence")},
                     {"init", webview::stubScript("zpDL")},
                     {"init", bridge().desktopInit()},
                     {"eval", test::resolved("1", R"("[]")")},
                     {"eval", test::resolved("2", R"("")")},
                     {"eval", test::resolved("3", "true")},
                 }));
}

}  // namespace
}  // namespace zp::desktop
