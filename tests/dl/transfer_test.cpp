// Transfers against a misbehaving origin: naming, resume, the status rules,
// retries, the watchdogs, the slots, cancellation, proxies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "dl/common.h"
#include "dl/manager.h"
#include "support/testutil.h"

namespace zp::dl {
namespace {

using fixture::pattern;

// Compares a file with what it should hold without printing megabytes.
::testing::AssertionResult holds(const std::string& path, const std::string& want) {
  const std::string got = test::readFile(path);
  if (got == want) return ::testing::AssertionSuccess();
  // Counts the bytes both share from the start. If this equals the file's length, the file is
  // merely cut short; a smaller number is where wrong bytes begin.
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << path << " holds " << got.size() << " bytes, want " << want.size()
                                       << "; they differ from byte " << at;
}

// Nothing is escaped, so the arguments must be valid inside a JSON string. extra goes in just
// before the closing brace and has to bring its own leading comma.
std::string startJson(const std::string& url, const std::string& file, const std::string& extra = "") {
  return R"({"url":")" + url + R"(","file":")" + file + "\"" + extra + "}";
}

// Runs real managers against origins scripted by each test, with every wait shortened. A test
// starts a download, or leaves an unfinished one in the index for a new manager to resume, then
// polls the item until it reaches a state and looks at the file, the index and the requests the
// origin recorded.
class TransferTest : public ::testing::Test {
 protected:
  // waitScale stretches or shrinks the waits between attempts: 0.002 lets seven attempts pass
  // quickly, 100 keeps an item in "paused" for as long as a test needs it there.
  std::shared_ptr<Manager> make(double waitScale = 0.002, std::function<void(Tuning&)> adjust = {}) {
    Tuning t;
    t.waitScale = waitScale;
    // Steerings that pause on purpose must stay below this; the longest such pause here is 600 ms.
    t.idle = 800ms;
    t.headers = 800ms;
    t.tls = 800ms;
    t.saveEvery = 200ms;
    // Runs last, so a test can override any value set above.
    if (adjust) adjust(t);
    auto m = Manager::New(d.str("dl"), d.str("downloads.json"), t);
    EXPECT_TRUE(m.ok());
    // Kept here so that TearDown can close managers a test has already let go of.
    managers.push_back(m.value());
    return m.value();
  }
  void TearDown() override {
    // All are closed before any is waited for, so their shutdowns overlap instead of adding up.
    for (auto& m : managers) m->Close();
    for (auto& m : managers) EXPECT_TRUE(m->waitIdle(10s)) << "a task outlived Close by seconds";
  }
  std::string path(const std::string& name) const { return d.str("dl/" + name); }

  // A part file is resumed by an item that was unfinished when the program
  // ended: the index names it, the next manager restarts it.
  std::string unfinished(const std::string& url, const std::string& name, const std::string& part) {
    fs::create_directories(d.path() / "dl");
    test::writeFile(path(name + ".part"), part);
    Item it;
    // Eleven zeros and one digit make the 12 characters of an id, which holds for up to nine items
    // in a test.
    it.ID = "00000000000" + std::to_string(++ids);
    it.URL = url;
    it.File = name;
    it.Path = path(name);
    // A paused item is taken up again by the next manager without a call to Start.
    it.State = "paused";
    it.Got = static_cast<int64_t>(part.size());
    // Replaces the whole index with this one item, so it has to happen before the manager that
    // should resume it is made.
    test::writeFile(d.path() / "downloads.json", encodeItems({it}).value());
    return it.ID;
  }
  int ids = 0;

  // A new manager with `name` from url under way: resumed from `part` when
  // that is given, else started afresh.
  std::pair<std::shared_ptr<Manager>, std::string> startOrResume(const std::string& url, const std::string& name,
                                                                 const std::string& part) {
    if (!part.empty()) {
      // The index is written first and the manager made second; the other way round it would not
      // find the item.
      std::string id = unfinished(url, name, part);
      return {make(), id};
    }
    auto m = make();
    return {m, m->Start(startJson(url, name)).value()};
  }

  // Waits until the item satisfies pred; returns its last copy.
  Item waitFor(Manager& m, const std::string& id, const std::function<bool(const Item&)>& pred,
               std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::optional<Item> it;
    while (std::chrono::steady_clock::now() < end) {
      // get returns a copy, or nothing once the item is removed, so pred works on a snapshot.
      it = m.get(id);
      if (it && pred(*it)) return *it;
      std::this_thread::sleep_for(5ms);
    }
    // Records a failure but doesn't stop the test; the caller goes on with the last copy seen, or
    // an empty item.
    ADD_FAILURE() << "condition not reached; state " << (it ? it->State + " " + it->Err : "gone");
    return it.value_or(Item{});
  }
  // Suits states that last. One that passes between two polls, 5 ms apart, can be missed, and
  // waiting for "done" on a download that failed takes the full 20 seconds.
  Item waitState(Manager& m, const std::string& id, const std::string& state) {
    return waitFor(m, id, [&](const Item& i) { return i.State == state; });
  }

  // Declared before the managers, so the directory object outlives the fixture's hold on them.
  test::TempDir d;
  std::vector<std::shared_ptr<Manager>> managers;
};

// Follows one download from request to finished file: headers given by the page are sent, the
// ".part" file is gone, and the result is readable and writable by its owner only.
TEST_F(TransferTest, PlainDownloadWithTheItemsHeaders) {
  const std::string content = pattern(600000);
  Origin o([&](const OriginRequest& r, Conn& c) { Origin::serveRange(r, c, content); });
  auto m = make();
  auto id =
      m->Start(startJson(o.url(), "film.mkv", R"(,"headers":{"x-token":"abc","accept":"video/*"},"meta":{"t":"x"})"));
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id.value().size(), 12u);
  auto it = waitState(*m, id.value(), "done");
  EXPECT_EQ(it.Got, 600000);
  EXPECT_EQ(it.Size, 600000);
  EXPECT_EQ(it.Err, "");
  EXPECT_TRUE(holds(path("film.mkv"), content));
  EXPECT_FALSE(fs::exists(path("film.mkv.part")));
  struct stat st {};
  ::stat(path("film.mkv").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto reqs = o.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("User-Agent"), "Zephlora/1.3 (Windows)");
  EXPECT_EQ(reqs[0].header("X-Token"), "abc");
  EXPECT_EQ(reqs[0].header("Accept"), "video/*");
  // A fresh download asks for the whole, so a Range here would mean it believed in a part file
  // that doesn't exist.
  EXPECT_FALSE(reqs[0].has("Range"));
  EXPECT_FALSE(reqs[0].has("Accept-Encoding")) << "no compressed transfer is asked for";
  EXPECT_FALSE(reqs[0].has("Cookie"));

  // The page's own User-Agent wins; the list shows no source or headers.
  auto id2 = m->Start(startJson(o.url(), "film.mkv", R"(,"headers":{"user-agent":"Page/1"})"));
  waitState(*m, id2.value(), "done");
  EXPECT_EQ(o.requests().back().header("User-Agent"), "Page/1");
  // The first film.mkv is finished and keeps its name; the second is numbered.
  EXPECT_EQ(m->get(id2.value())->File, "film 2.mkv");
  // The list is what the page gets to see, so headers and source address must be absent while the
  // page's own meta comes back unchanged.
  const std::string list = m->List();
  EXPECT_EQ(list.find("x-token"), std::string::npos);
  EXPECT_EQ(list.find("127.0.0.1"), std::string::npos);
  EXPECT_NE(list.find(R"("meta":{"t":"x"})"), std::string::npos);
}

// The Mark of the Web goes on the ".part" file before it takes its final
// name, naming the address the bytes came from after redirects and the page
// that asked. A file that cannot be marked never appears under that name:
// the download fails, without retries.
TEST_F(TransferTest, MarkedFromTheWebBeforeItsFinalName) {
  const std::string content = pattern(20000, 9);
  Origin o([&](const OriginRequest& r, Conn& c) {
    // Drops the six characters of "/start" and keeps the query: "/start?a=1" leads to
    // "/final?a=1". This lets the test tell the address after the redirect from the one asked for.
    if (r.target.starts_with("/start")) c.respond(302, {"Location: /final" + r.target.substr(6)}, "");
    else Origin::serveRange(r, c, content);
  });
  struct Mark {
    std::string part, host, referrer;
    bool partThere, finalThere;
  };
  // The callback is run by the manager during a transfer while the test reads the same variables,
  // so both sides take this lock.
  std::mutex mu;
  std::vector<Mark> marks;
  // Empty at first, which lets marking succeed; setting it later makes the same callback refuse.
  Error refuse;
  auto m = make(0.002, [&](Tuning& t) {
    t.mark = [&](const std::string& part, const std::string& host, const std::string& referrer) {
      std::lock_guard lock(mu);
      // Cuts the five characters of ".part" to get the final name.
      const std::string final = part.substr(0, part.size() - 5);
      // The files are looked up at the moment of the call, which is what proves the order of
      // marking and renaming.
      marks.push_back({part, host, referrer, fs::exists(part), fs::exists(final)});
      return refuse;
    };
  });
  const std::string page = "https://zephlora.app/watch?v=1";
  auto id = m->Start(startJson(o.url("/start?a=1"), "marked.mkv"), page).value();
  waitState(*m, id, "done");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].part, path("marked.mkv.part"));
    EXPECT_EQ(marks[0].host, o.url("/final?a=1"));
    EXPECT_EQ(marks[0].referrer, page);
    EXPECT_TRUE(marks[0].partThere);
    EXPECT_FALSE(marks[0].finalThere) << "marked after the rename";
    marks.clear();
  }
  EXPECT_TRUE(holds(path("marked.mkv"), content));
  EXPECT_EQ(m->List().find("zephlora.app/watch"), std::string::npos) << "the page's address is not the page's to read";

  // Begins after the first download, so the one message expected below can be compared exactly.
  test::CaptureLog log;
  {
    std::lock_guard lock(mu);
    refuse = Error("access is denied");
  }
  // One attempt costs two requests, the start and the redirect's target, so a retry would show as
  // four.
  const size_t before = o.count();
  auto failing = m->Start(startJson(o.url("/start?b=2"), "unmarked.mkv"), page).value();
  auto it = waitState(*m, failing, "failed");
  EXPECT_EQ(it.Err, "the file could not be marked as downloaded from the internet: access is denied");
  EXPECT_FALSE(fs::exists(path("unmarked.mkv")));
  EXPECT_EQ(o.count(), before + 2) << "retried";
  // Logged just after the state changes.
  for (int i = 0; i < 1000 && log.messages().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"dl " + failing + ": " + it.Err});

  // An item resumed after a restart still names its page.
  m->Close();
  // The old manager must have ended before the index is replaced, or its own save could overwrite
  // the item written here.
  ASSERT_TRUE(m->waitIdle(10s));
  // It has no part file, so it is fetched from the first byte; only the page's address has to
  // survive the restart.
  Item paused;
  paused.ID = "00000000000a";
  paused.URL = o.url("/again");
  paused.File = "again.mkv";
  paused.Path = path("again.mkv");
  paused.State = "paused";
  paused.Page = page;
  test::writeFile(d.path() / "downloads.json", encodeItems({paused}).value());
  {
    std::lock_guard lock(mu);
    marks.clear();
  }
  auto again = make(0.002, [&](Tuning& t) {
    t.mark = [&](const std::string& part, const std::string& host, const std::string& referrer) {
      std::lock_guard lock(mu);
      // The last field is fixed at false because this part checks only the referrer and the host.
      marks.push_back({part, host, referrer, fs::exists(part), false});
      return Error();
    };
  });
  waitState(*again, paused.ID, "done");
  std::lock_guard lock(mu);
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].referrer, page);
  EXPECT_EQ(marks[0].host, o.url("/again"));
}

// The second request has both a number as a header value and an ftp address, and must report the
// malformed request: the JSON's types are checked before the address. The scheme must be in small
// letters and followed by two slashes. A refused request leaves nothing in the list.
TEST_F(TransferTest, StartErrorsInTheirOrder) {
  auto m = make();
  struct {
    std::string req, err;
  } cases[] = {
      {"{", "bad request"},
      {R"({"url":"ftp://e.test/a","headers":{"a":1}})", "bad request"},
      {R"({"url":"HTTPS://e.test/a"})", "this source can't be downloaded"},
      {R"({"url":"ftp://e.test/a"})", "this source can't be downloaded"},
      {R"({"url":"https:/e.test/a"})", "this source can't be downloaded"},
      {R"({})", "this source can't be downloaded"},
  };
  for (const auto& c : cases) {
    auto r = m->Start(c.req);
    EXPECT_FALSE(r.ok()) << c.req;
    EXPECT_EQ(r.error().message(), c.err) << c.req;
  }
  EXPECT_EQ(m->List(), "[]");
}

TEST_F(TransferTest, NamesAndNumberedCandidates) {
  // Never answers, so no download finishes and names are held by unfinished items alone, apart
  // from the files the test writes itself.
  Origin o([](const OriginRequest&, Conn& c) { c.stall(); });
  auto m = make();
  auto file = [&](const std::string& name) {
    auto id = m->Start(startJson(o.url(), name));
    EXPECT_TRUE(id.ok()) << id.error().message();
    return m->get(id.value())->File;
  };
  EXPECT_EQ(file("film.mkv"), "film.mkv");
  EXPECT_EQ(file("film.mkv"), "film 2.mkv");
  // Both film.mkv and film 2.mkv count as taken, so 3 is the first free number, and the new name
  // keeps its own capitals.
  EXPECT_EQ(file("FILM.MKV"), "FILM 3.MKV") << "catalogue paths collide regardless of case";
  EXPECT_EQ(file(""), "Zephlora.mkv");
  EXPECT_EQ(file("clip"), "clip.mkv");
  // Anything after a dot can serve as the extension, so only names without one, like "clip" above,
  // get .mkv added.
  EXPECT_EQ(file("show.1080"), "show.1080");
  // A character that isn't allowed in file names is dropped, not replaced.
  EXPECT_EQ(file("a?.mp4"), "a.mp4");
  EXPECT_EQ(file("É.mkv"), "É.mkv");
  EXPECT_EQ(file("é.mkv"), "é 2.mkv") << "simple case folding beyond ASCII";
  test::writeFile(path("part.mkv.part"), "x");
  EXPECT_EQ(file("part.mkv"), "part 2.mkv") << "a lone .part file takes its name";
  test::writeFile(path("here.mkv"), "x");
  EXPECT_EQ(file("here.mkv"), "here 2.mkv");

  // Every candidate taken: refused, nothing overwritten.
  test::writeFile(path("full.mkv"), "keep");
  // With the plain name this fills 999 candidates, the bare one and the numbers 2 to 999.
  for (int i = 2; i <= 999; ++i) test::writeFile(path("full " + std::to_string(i) + ".mkv"), "keep");
  auto r = m->Start(startJson(o.url(), "full.mkv"));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "too many downloads with this name");
  // One gap in the middle is enough: the search takes the first free number, wherever it lies.
  fs::remove(path("full 500.mkv"));
  EXPECT_EQ(file("full.mkv"), "full 500.mkv");
}

// Runs the verdicts on 206, 200 and 416 through whole transfers. Part files that must not be
// continued are filled with 'x', so any byte kept from them shows up in the final comparison. The
// number of requests tells whether the first answer was used or the download had to ask again.
TEST_F(TransferTest, ResumeRules) {
  const std::string content = pattern(5000, 7);
  struct Case {
    const char* name;
    std::string part;  // the .part file before the download starts
    std::function<void(const OriginRequest&, Conn&)> steer;
    size_t requests;
    // The Range of the second request, empty when the second attempt must ask for the whole.
    std::string secondRange = "";
  } cases[] = {
      {"206 continues the part file", content.substr(0, 1000),
       [&](const OriginRequest& r, Conn& c) { Origin::serveRange(r, c, content); }, 1},
      {"200 to a resume starts over", std::string(1000, 'x'),
       [&](const OriginRequest&, Conn& c) { c.respond(200, {}, content); }, 1},
      {"416 deletes the part file", std::string(1000, 'x'),
       [&](const OriginRequest& r, Conn& c) {
         // Refuses only the range. The part file is deleted, so the retry comes without one and
         // gets the whole file.
         if (r.has("Range")) c.respond(416, {"Content-Range: bytes */5000"}, "");
         else Origin::serveRange(r, c, content);
       },
       2},
      {"206 at another offset is never appended", std::string(1000, 'x'),
       [&](const OriginRequest& r, Conn& c) {
         // The body is right for offset 0, but appended to a 1000-byte part it would give 6000
         // bytes.
         if (r.has("Range")) c.respond(206, {"Content-Range: bytes 0-4999/5000"}, content);
         else Origin::serveRange(r, c, content);
       },
       2},
      {"206 without a Content-Range is never appended", std::string(1000, 'x'),
       [&](const OriginRequest& r, Conn& c) {
         // These are the correct remaining bytes, yet without a Content-Range nothing says where
         // they belong.
         if (r.has("Range")) c.respond(206, {}, content.substr(1000));
         else Origin::serveRange(r, c, content);
       },
       2},
      {"206 that ends before its total", content.substr(0, 1000),
       [&](const OriginRequest& r, Conn& c) {
         // Announces 5000 in total but sends only bytes 1000 to 1999. These are kept, so the part
         // file holds 2000 bytes and the retry asks for bytes=2000-.
         if (c.n == 1) c.respond(206, {"Content-Range: bytes 1000-1999/5000"}, content.substr(1000, 1000));
         else Origin::serveRange(r, c, content);
       },
       2, "bytes=2000-"},
      {"206 to a request without a range is an error", "",
       [&](const OriginRequest& r, Conn& c) {
         // The body is the full file, but an answer to a question that wasn't asked counts as a
         // failed attempt and nothing of it is kept, as the second request without a Range shows.
         if (c.n == 1) c.respond(206, {"Content-Range: bytes 0-4999/5000"}, content);
         else Origin::serveRange(r, c, content);
       },
       2},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Origin o(c.steer);
    // Each case uses a name of its own because all share one download directory.
    const std::string name = "r" + std::to_string(n++) + ".mkv";
    auto [m, id] = startOrResume(o.url(), name, c.part);
    auto it = waitState(*m, id, "done");
    EXPECT_TRUE(holds(path(name), content));
    EXPECT_EQ(it.Size, 5000);
    EXPECT_EQ(it.Got, 5000);
    auto reqs = o.requests();
    EXPECT_EQ(reqs.size(), c.requests);
    if (!c.part.empty()) {
      // Every non-empty part above is 1000 bytes long, so each resume starts at that offset.
      EXPECT_EQ(reqs[0].header("Range"), "bytes=1000-");
    }
    if (reqs.size() > 1) {
      EXPECT_EQ(reqs[1].header("Range"), c.secondRange);
    }
  }
}

// Checks the Size an item shows while its real size is unknown, and that it becomes the number of
// bytes received at the end. Each origin sends 270000 bytes, just over one block of 262144, and
// pauses so that the test can look at the item in between.
TEST_F(TransferTest, SizesWhileTransferring) {
  const std::string content = pattern(300000, 3);
  struct Case {
    const char* name;
    std::string part;
    std::function<void(const OriginRequest&, Conn&)> steer;
    // 0 for a Content-Range whose total is a star, -1 when no length was given at all.
    int64_t sizeDuring;
  } cases[] = {
      {"an unknown total in Content-Range", content.substr(0, 1000),
       [&](const OriginRequest&, Conn& c) {
         // 299000 is what remains of 300000 after the 1000 bytes already in the part file.
         c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-299999/*\r\nContent-Length: 299000\r\n\r\n");
         c.send(std::string_view(content).substr(1000, 269000));
         // Long enough for polls 5 ms apart to see the item, short enough not to trip the 800 ms
         // idle limit.
         c.pause(600ms);
         c.send(std::string_view(content).substr(270000));
       },
       0},
      {"no Content-Length", "",
       [&](const OriginRequest&, Conn& c) {
         c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
         c.send(std::string_view(content).substr(0, 270000));
         c.pause(600ms);
         c.send(std::string_view(content).substr(270000));
         // Without a length or chunks, closing the connection is what marks the end of the body.
         c.close();
       },
       -1},
      {"chunked", "",
       [&](const OriginRequest&, Conn& c) {
         c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         char head[32];
         // Chunk sizes are written in hexadecimal: 270000 becomes 41eb0, and the other 30000 bytes
         // become 7530.
         std::snprintf(head, sizeof head, "%x\r\n", 270000);
         c.send(head + content.substr(0, 270000) + "\r\n");
         c.pause(600ms);
         std::snprintf(head, sizeof head, "%zx\r\n", content.size() - 270000);
         // The chunk of size zero ends the body; without it the transfer would count as cut short.
         c.send(head + content.substr(270000) + "\r\n0\r\n\r\n");
       },
       -1},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Origin o(c.steer);
    const std::string name = "s" + std::to_string(n++) + ".mkv";
    auto [m, id] = startOrResume(o.url(), name, c.part);
    // The first block is on disk and the origin pauses before the rest.
    auto during = waitFor(
        *m, id, [](const Item& i) { return i.Got >= 262144; }, 5s);
    EXPECT_EQ(during.State, "running");
    EXPECT_EQ(during.Size, c.sizeDuring);
    auto it = waitState(*m, id, "done");
    EXPECT_EQ(it.Size, 300000);
    EXPECT_TRUE(holds(path(name), content));
  }
}

// Separates answers that end a download at once from those worth another try. A transient one is
// asked seven times, the first attempt and six retries, and the item shows "paused" in between.
// The message for the user may be longer than the logged one, which holds just the status.
TEST_F(TransferTest, PermanentAndTransientFailures) {
  struct Case {
    const char* name;
    int status;
    size_t requests;
    std::string err;
    std::string logged;
  } cases[] = {
      {"404 fails at once", 404, 1, "the link stopped working (error 404). Debrid links expire: download it again",
       "HTTP 404"},
      {"403 fails at once", 403, 1, "the link stopped working (error 403). Debrid links expire: download it again",
       "HTTP 403"},
      {"429 is retried", 429, 7, "HTTP 429", "HTTP 429"},
      {"503 is retried", 503, 7, "HTTP 503", "HTTP 503"},
      {"a redirect without a Location is retried", 302, 7, "HTTP 302", "HTTP 302"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CaptureLog log;
    std::atomic<bool> sawPaused{false};
    Origin o([&](const OriginRequest&, Conn& conn) { conn.respond(c.status, {}, "no"); });
    auto m = make();
    auto id = m->Start(startJson(o.url(), "f.mkv")).value();
    // The condition doubles as an observer: while waiting for "failed" it notes whether "paused"
    // was ever seen and checks the text shown then.
    auto it = waitFor(*m, id, [&](const Item& i) {
      if (i.State == "paused") {
        EXPECT_EQ(i.Err, "The connection dropped, trying again");
        sawPaused = true;
      }
      return i.State == "failed";
    });
    EXPECT_EQ(it.Err, c.err);
    EXPECT_EQ(o.count(), c.requests);
    // An item that is asked for once must go to "failed" without passing through "paused".
    EXPECT_EQ(sawPaused.load(), c.requests > 1);
    // The log line can come just after the state changes, so the log is read only once the manager
    // is idle.
    EXPECT_TRUE(m->waitIdle(5s));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"dl " + id + ": " + c.logged});
    EXPECT_FALSE(fs::exists(path("f.mkv")));
  }
}

// The first request goes wrong in a different way in each case, and the second must ask for
// exactly the bytes that are missing. What has arrived is kept even when it doesn't fill a block
// of 262144: both 300000 and 3000 bytes are resumed to the byte.
TEST_F(TransferTest, RetriesResumeWhatTheLastAttemptLeft) {
  const std::string content = pattern(700000, 9);
  struct Case {
    const char* name;
    std::function<void(const OriginRequest&, Conn&)> first;
    std::string range;  // of the second request
  } cases[] = {
      {"a body that stops for the watchdog",
       [&](const OriginRequest& r, Conn& c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 700000\r\n\r\n");
         c.send(std::string_view(content).substr(0, 300000));
         // Sends nothing more but keeps the connection open, so only the idle limit can end this
         // attempt.
         c.stall();
         (void)r;
       },
       "bytes=300000-"},
      {"a body cut short",
       [&](const OriginRequest&, Conn& c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 700000\r\n\r\n");
         c.send(std::string_view(content).substr(0, 3000));
         c.close();
       },
       "bytes=3000-"},
      {"headers that never come", [&](const OriginRequest&, Conn& c) { c.stall(); }, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Origin o([&](const OriginRequest& r, Conn& conn) {
      // Only the first request is mistreated; the retry gets a proper answer.
      if (conn.n == 1) c.first(r, conn);
      else Origin::serveRange(r, conn, content);
    });
    auto m = make();
    auto id = m->Start(startJson(o.url(), "w.mkv")).value();
    auto it = waitState(*m, id, "done");
    auto reqs = o.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].header("Range"), c.range);
    EXPECT_TRUE(holds(path("w.mkv"), content));
    EXPECT_EQ(it.Size, 700000);
  }
}

// A resume asks for the rest of the version it has the start of: If-Range
// carries the first answer's strong ETag, else its Last-Modified. The origin
// keeps to RFC 9110: a Range without If-Range, or with a validator that
// still holds, gets 206; a stale one gets the whole new version with 200.
TEST_F(TransferTest, AResumeNamesTheVersionItContinues) {
  // Both versions have the same length, so a splice of the two can be told only by its content.
  const std::string v1 = pattern(5000, 31), v2 = pattern(5000, 32);
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  struct Case {
    const char* name;
    // Sent with the first answer only, so the manager has to remember them for the resume.
    std::vector<std::string> validators;  // the first answer's headers
    std::string ifRange;                  // what the resume must send ("" for none)
    bool changes;                         // the origin has another version by the resume
  } cases[] = {
      {"a strong ETag", {"ETag: \"v1\"", "Last-Modified: " + date}, "\"v1\"", false},
      {"a weak ETag gives way to the date", {"ETag: W/\"v1\"", "Last-Modified: " + date}, date, false},
      {"only a date", {"Last-Modified: " + date}, date, false},
      {"no validator", {}, "", false},
      {"the file changed: started over", {"ETag: \"v1\""}, "\"v1\"", true},
      {"the file changed, known by its date", {"Last-Modified: " + date}, date, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Origin o([&](const OriginRequest& r, Conn& conn) {
      if (conn.n == 1) {
        // The first answer breaks off after 1000 bytes.
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n";
        for (const auto& v : c.validators) head += v + "\r\n";
        // The length promises 5000 bytes but 1000 are sent, which leaves a part file for the
        // second request to continue.
        conn.send(head + "\r\n" + v1.substr(0, 1000));
        conn.close();
        return;
      }
      // What the origin holds by the time of the resume.
      const std::string& now = c.changes ? v2 : v1;
      const std::string tag = c.changes ? "\"v2\"" : "\"v1\"";
      const std::string ifRange = r.header("If-Range");
      // Without If-Range the range is simply served. With the file unchanged, the ETag or the date
      // both hold and give 206; once it has changed, "v1" or the old date is stale and the answer
      // is the whole new version with 200.
      const bool stillValid = ifRange.empty() || (!c.changes && (ifRange == tag || ifRange == date));
      if (r.has("Range") && stillValid) {
        conn.respond(206, {"Content-Range: bytes 1000-4999/5000", "ETag: " + tag}, now.substr(1000));
      } else {
        conn.respond(200, {"ETag: " + tag}, now);
      }
    });
    auto m = make();
    const std::string name = "v" + std::to_string(n++) + ".mkv";
    const std::string id = m->Start(startJson(o.url(), name)).value();
    waitState(*m, id, "done");
    const auto reqs = o.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // There is nothing to continue yet, so the first request must not make a condition.
    EXPECT_FALSE(reqs[0].has("If-Range"));
    EXPECT_EQ(reqs[1].header("Range"), "bytes=1000-");
    // The row without validators expects an empty value, that is, a Range sent on its own.
    EXPECT_EQ(reqs[1].header("If-Range"), c.ifRange);
    EXPECT_TRUE(holds(path(name), c.changes ? v2 : v1)) << "two versions spliced";
  }
}

// Follows a relative and an absolute redirect to the file, then a link that leads back to itself.
// The loop counts as a transient failure: it is tried seven times, each time with the first
// request and ten redirects, which makes 77 requests after the first download's three.
TEST_F(TransferTest, RedirectsAndALoop) {
  const std::string content = pattern(20000, 4);
  // The steering names the origin's own address, known once it listens.
  Origin o([](const OriginRequest&, Conn& c) { c.close(); });
  // Captures o itself, because /b needs the full address with the port.
  o.setSteer([&](const OriginRequest& r, Conn& c) {
    if (r.target == "/loop") c.respond(302, {"Location: /loop"}, "");
    else if (r.target == "/a") c.respond(301, {"Location: /b"}, "moved");
    else if (r.target == "/b") c.respond(307, {"Location: " + o.url("/c")}, "");
    else Origin::serveRange(r, c, content);
  });
  auto m = make();
  auto ok = m->Start(startJson(o.url("/a"), "r.mkv")).value();
  waitState(*m, ok, "done");
  EXPECT_TRUE(holds(path("r.mkv"), content));
  auto reqs = o.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].target, "/c");
  // The header must still be there after two redirects, not just on the first request.
  EXPECT_EQ(reqs[2].header("User-Agent"), "Zephlora/1.3 (Windows)");

  auto loop = m->Start(startJson(o.url("/loop"), "loop.mkv")).value();
  auto it = waitState(*m, loop, "failed");
  // The first letter is left out so that either case matches.
  EXPECT_NE(it.Err.find("edirect"), std::string::npos) << it.Err;
  // Seven attempts, each following ten redirects.
  EXPECT_EQ(o.count(), 3u + 7u * 11u);
}

TEST_F(TransferTest, ASlowTrickleKeepsTheWatchdogAway) {
  const std::string content = pattern(120000, 5);
  // 120000 bytes in pieces of 6000, each 100 ms apart, take about 2 seconds: longer than the 800
  // ms idle limit as a whole, while each gap stays far below it.
  Origin o([&](const OriginRequest& r, Conn& c) { Origin::serveRange(r, c, content, 6000, 100ms); });
  auto m = make();
  auto id = m->Start(startJson(o.url(), "t.mkv")).value();
  waitState(*m, id, "done");
  EXPECT_EQ(o.count(), 1u) << "a body that keeps moving is never cut, however long it takes";
  EXPECT_TRUE(holds(path("t.mkv"), content));
}

// Remove ends a transfer within a second wherever it is, and its files go.
TEST_F(TransferTest, RemoveStopsTheWorkerAnywhere) {
  const std::string content = pattern(400000, 6);
  struct Case {
    const char* name;
    std::function<void(const OriginRequest&, Conn&)> steer;
    // Tells when the item has reached the point to be interrupted; null when the arrival of the
    // request is enough.
    std::function<bool(const Item&)> ready;
    // The retry case needs 100 so that the item is still waiting when it is removed, not already
    // on its next attempt.
    double waitScale;
  } cases[] = {
      {"waiting for headers", [](const OriginRequest&, Conn& c) { c.stall(); }, nullptr, 0.002},
      {"reading the body",
       [&](const OriginRequest&, Conn& c) {
         // Announces 400000 bytes and stops after 300000, so the worker is left waiting in the
         // middle of the body.
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n");
         c.send(std::string_view(content).substr(0, 300000));
         c.stall();
       },
       [](const Item& i) { return i.Got > 0; }, 0.002},
      {"waiting to retry", [](const OriginRequest&, Conn& c) { c.respond(503, {}, ""); },
       [](const Item& i) { return i.State == "paused"; }, 100.0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Origin o(c.steer);
    auto m = make(c.waitScale);
    // Subtitles share the download's stem, so removing x.mkv must delete these as well.
    test::writeFile(path("x.srt"), "side");
    test::writeFile(path("x.vtt"), "side");
    auto id = m->Start(startJson(o.url(), "x.mkv")).value();
    // Makes sure the worker is really in its request; otherwise a removal from the queue would
    // pass the test.
    ASSERT_TRUE(o.waitRequests(1));
    if (c.ready) waitFor(*m, id, c.ready);
    const auto before = m->List();
    ASSERT_FALSE(m->Remove(id));
    // The item leaves the list at once; its worker and files may take until waitIdle returns.
    EXPECT_EQ(m->List(), "[]");
    EXPECT_TRUE(m->waitIdle(1500ms)) << "the worker and the deletion took more than a second and a half";
    EXPECT_FALSE(fs::exists(path("x.mkv.part")));
    EXPECT_FALSE(fs::exists(path("x.srt")));
    EXPECT_FALSE(fs::exists(path("x.vtt")));
    // The removal must be on disk too, or a restart would bring the download back.
    EXPECT_EQ(decodeIndex(test::readFile(d.str("downloads.json"))).size(), 0u);
    // The id is gone for good, so a second removal is an error and not silently accepted.
    EXPECT_EQ(m->Remove(id).message(), "no such download");
  }
}

// Names that differ only in their extension share the side files: removing
// one of those downloads leaves them to the other.
TEST_F(TransferTest, RemoveLeavesSideFilesAnotherDownloadShares) {
  Origin o([](const OriginRequest&, Conn& c) { c.respond(200, {}, "video"); });
  auto m = make(1.0);
  for (const char* side : {"x.srt", "x.vtt", "y.srt"}) test::writeFile(path(side), "side");
  // x.mkv and x.mp4 have the stem x in common and so share x.srt and x.vtt; y.mkv has y.srt to
  // itself.
  auto mkv = m->Start(startJson(o.url("/1"), "x.mkv")).value();
  auto mp4 = m->Start(startJson(o.url("/2"), "x.mp4")).value();
  auto other = m->Start(startJson(o.url("/3"), "y.mkv")).value();
  for (const auto& id : {mkv, mp4, other}) waitState(*m, id, "done");
  // Each removal's deletion has ended before its files are looked at.
  auto remove = [&](const std::string& id) {
    // An ASSERT in a lambda leaves only the lambda, so the test itself goes on after a failure
    // here.
    ASSERT_FALSE(m->Remove(id));
    ASSERT_TRUE(m->waitIdle(5000ms));
  };

  // x.mp4 is still in the list and needs the subtitles, so only the video goes.
  remove(mkv);
  EXPECT_FALSE(fs::exists(path("x.mkv")));
  EXPECT_TRUE(fs::exists(path("x.srt")));
  EXPECT_TRUE(fs::exists(path("x.vtt")));

  // No other download has the stem y, so its subtitle goes at once, and x's files are untouched.
  remove(other);
  EXPECT_FALSE(fs::exists(path("y.srt")));
  EXPECT_TRUE(fs::exists(path("x.srt")));

  // The last download with this stem takes the side files with it.
  remove(mp4);
  EXPECT_FALSE(fs::exists(path("x.mp4")));
  EXPECT_FALSE(fs::exists(path("x.srt")));
  EXPECT_FALSE(fs::exists(path("x.vtt")));
}

// On a file system that tells letter case apart, names that differ in it
// have side files of their own, and each removal takes its own along.
TEST_F(TransferTest, NamesThatDifferInCaseKeepTheirOwnSideFiles) {
  Origin o([](const OriginRequest&, Conn& c) { c.respond(200, {}, "video"); });
  auto m = make(1.0);
  // Each file holds its own name, which shows later that the surviving one wasn't swapped for the
  // other.
  for (const char* side : {"Film.srt", "film.srt"}) test::writeFile(path(side), side);
  auto upper = m->Start(startJson(o.url("/1"), "Film.mkv")).value();
  // The extension differs as well because download names collide regardless of case: as film.mkv
  // it would be numbered, and its stem would no longer match film.srt.
  auto lower = m->Start(startJson(o.url("/2"), "film.mp4")).value();
  for (const auto& id : {upper, lower}) waitState(*m, id, "done");

  ASSERT_FALSE(m->Remove(upper));
  ASSERT_TRUE(m->waitIdle(5000ms));
  EXPECT_FALSE(fs::exists(path("Film.srt")));
  // The removal must match the stem exactly; ignoring case, it would either delete this file too
  // or spare Film.srt for the other download.
  EXPECT_EQ(test::readFile(path("film.srt")), "film.srt");

  ASSERT_FALSE(m->Remove(lower));
  ASSERT_TRUE(m->waitIdle(5000ms));
  EXPECT_FALSE(fs::exists(path("film.srt"))) << "a side file outlived every download";
}

// At most two downloads are active at a time, and one that waits to retry still holds its slot.
// Removing such a one must hand the slot to the next in the queue.
TEST_F(TransferTest, TwoSlots) {
  Origin o([](const OriginRequest& r, Conn& c) {
    if (r.target == "/busy") c.respond(503, {}, "");
    else c.stall();
  });
  // Two items waiting to retry hold both slots; a third stays queued.
  auto m = make(100.0);
  auto a = m->Start(startJson(o.url("/busy"), "a.mkv")).value();
  auto b = m->Start(startJson(o.url("/busy"), "b.mkv")).value();
  waitState(*m, a, "paused");
  waitState(*m, b, "paused");
  auto c = m->Start(startJson(o.url("/third"), "c.mkv")).value();
  // That something does not happen can only be checked by giving it time to happen.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(m->get(c)->State, "queued");
  // One request for each of the two busy items, none for the third.
  EXPECT_EQ(o.count(), 2u);
  ASSERT_FALSE(m->Remove(a));
  waitState(*m, c, "running");
  ASSERT_TRUE(o.waitRequests(3));
  EXPECT_EQ(o.requests()[2].target, "/third");
  // The other waiting item hasn't moved, so the slot came from the removal.
  EXPECT_EQ(m->get(b)->State, "paused");
}

// Counts how often the index is rewritten during a download of twelve blocks. Changes of state
// must reach the disk at once, while mere progress is saved no more than once per saveEvery, here
// 200 ms.
TEST_F(TransferTest, TheIndexFollowsStatesAtOnceAndProgressAtMostEveryInterval) {
  const std::string content = pattern(262144 * 12, 8);
  Origin o([&](const OriginRequest& r, Conn& c) { Origin::serveRange(r, c, content, 262144, 100ms); });
  auto m = make();
  // Each rewrite is a rename onto the index; a reader drains the events as
  // they come (unread identical events would be merged into one).
  const int in = inotify_init1(IN_CLOEXEC);
  // Watches the directory, not the index itself: a rename puts a new file in its place, and a
  // watch on the old one would see no more. The video's own rename happens in the dl subdirectory
  // and isn't reported here.
  const int wd = inotify_add_watch(in, d.str().c_str(), IN_MOVED_TO);
  ASSERT_GE(wd, 0);
  std::atomic<int> renames{0};
  std::thread reader([&] {
    // Event structures are read straight out of this buffer, so it needs their alignment.
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
        const auto* ev = reinterpret_cast<inotify_event*>(p);
        // The kernel sends this event when the watch is removed, which is how the thread is told
        // to end.
        if (ev->mask & IN_IGNORED) return;
        // Other files moved into the directory don't count.
        if (std::string(ev->name) == "downloads.json") ++renames;
      }
  });
  auto id = m->Start(startJson(o.url(), "p.mkv")).value();
  waitState(*m, id, "done");
  // The final state is on disk the moment it is in memory.
  auto saved = decodeIndex(test::readFile(d.str("downloads.json")));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].State, "done");
  EXPECT_EQ(saved[0].Got, static_cast<int64_t>(content.size()));
  // Lets the reader take in the last rename before the watch goes.
  std::this_thread::sleep_for(100ms);
  // The order matters: removing the watch wakes the reader, the join waits for it, and only then
  // may the descriptor it reads from be closed.
  inotify_rm_watch(in, wd);
  reader.join();
  close(in);
  // Forced saves: start, running, the response, the size at the end, done;
  // twelve blocks over about 1.2 s reach the file at most once per 200 ms.
  EXPECT_GE(renames.load(), 5);
  // Five forced saves, 1200 / 200 = 6 for progress and 2 to spare for timing: 13 at most.
  EXPECT_LE(renames.load(), 5 + 1200 / 200 + 2);
}

// A forwarding proxy in the test process: absolute-form requests are
// recorded and passed to the origin they name.
class Proxy {
 public:
  // The port is left at 0, so the system picks a free one, and getsockname reads it back. The
  // thread starts last, once the socket listens and the port is known.
  Proxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // The shutdown makes the blocked accept return an error, which ends the loop. Closing comes
  // after the join, so the thread never uses a descriptor that is already closed.
  ~Proxy() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, as the proxy's thread may still be adding to the list.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Serves one connection at a time and one request on each. It reads only up to the blank line,
  // so it suits requests without a body.
  void loop() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[65536];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      // "GET http://127.0.0.1:P/path HTTP/1.1"
      const size_t sp = head.find(' '), sp2 = head.find(' ', sp + 1);
      // What stands between the first two blanks; for a proxy request that is the full address.
      const std::string target = head.substr(sp + 1, sp2 - sp - 1);
      {
        std::lock_guard lock(mu_);
        seen_.push_back(target);
      }
      const size_t hostAt = target.find("//") + 2, pathAt = target.find('/', hostAt);
      const std::string hostPort = target.substr(hostAt, pathAt - hostAt);
      sockaddr_in o{};
      o.sin_family = AF_INET;
      o.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Only the port is used, as every origin here listens on loopback; the address must
      // therefore name its port.
      o.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(hostPort.find(':') + 1))));
      const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(up, reinterpret_cast<sockaddr*>(&o), sizeof o) == 0) {
        std::string req = head.substr(0, sp + 1) + target.substr(pathAt) + head.substr(sp2, head.find("\r\n") - sp2) +
                          "\r\nConnection: close" + head.substr(head.find("\r\n"));
        ::send(up, req.data(), req.size(), MSG_NOSIGNAL);
        // Passes on the answer without reading it, until the origin closes the connection; this is
        // why the request asks it to close.
        for (ssize_t n; (n = ::recv(up, buf, sizeof buf, 0)) > 0;) ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
      ::close(up);
      ::close(c);
    }
  }
  int fd_;
  uint16_t port_;
  std::thread thread_;
  // Guards seen_, which the proxy's thread fills while the test reads it.
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST_F(TransferTest, ProxyVariablesInBothLetterCases) {
  const std::string content = pattern(10000, 2);
  Origin o([&](const OriginRequest& r, Conn& c) {
    Origin::serveRange(r, c, content);
    // Closing after each answer ends the proxy's copying loop and lets it take the next
    // connection.
    c.close();
  });
  struct Case {
    const char* name;
    // An empty value stands for the proxy's address, which isn't known until the proxy of that
    // case listens.
    std::vector<std::pair<const char*, std::string>> env;
    bool proxied;
  } cases[] = {
      {"HTTP_PROXY", {{"HTTP_PROXY", ""}}, true},
      {"http_proxy", {{"http_proxy", ""}}, true},
      {"NO_PROXY names the host", {{"HTTP_PROXY", ""}, {"NO_PROXY", "127.0.0.1"}}, false},
      {"no_proxy with a star", {{"http_proxy", ""}, {"no_proxy", "*"}}, false},
      {"HTTPS_PROXY does not serve http", {{"HTTPS_PROXY", ""}}, false},
      {"none", {}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new one for each case, so that its record holds that case's requests only.
    Proxy proxy;
    // First every proxy variable is unset, so that the machine's own settings can't interfere,
    // then the case's are set, all before the manager is made.
    std::vector<std::unique_ptr<test::EnvVar>> env;
    for (const char* v :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"})
      env.push_back(std::make_unique<test::EnvVar>(v, std::nullopt));
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<test::EnvVar>(k, v.empty() ? proxy.url() : v));
    auto m = make();
    const std::string name = "p" + std::to_string(n++) + ".mkv";
    auto id = m->Start(startJson(o.url("/" + name), name)).value();
    waitState(*m, id, "done");
    EXPECT_TRUE(holds(path(name), content));
    // The proxy must have been asked exactly once, with the full address; in the other cases the
    // download has to succeed without touching it.
    if (c.proxied) EXPECT_EQ(proxy.seen(), std::vector<std::string>{o.url("/" + name)});
    else EXPECT_TRUE(proxy.seen().empty());
  }
}

}  // namespace
}  // namespace zp::dl
