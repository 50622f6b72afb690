// Presence against a fake Discord client listening where the real one does.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/platform.h"
#include "discord/presence.h"
#include "fake_discord.h"
#include "support/testutil.h"

namespace zp::discord {
namespace {

using json::Json;
using test::FakeConn;
using test::FakeDiscord;
using test::FakeDiscordHost;
using test::Frame;
using test::kWait;
using namespace std::chrono_literals;

const std::string kAppID = "1180000000000000042";
const std::string kHome = "https://home.test/";
const std::string kIcon = kHome + "icon-512.png";

// Header numbers written independently of the code under test, lowest byte first: 300 is 0x12C and
// gives 2C 01 00 00.
std::string le32(uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
          static_cast<char>(v >> 24)};
}

Activity titled(std::string title) {
  Activity a;
  a.Title = std::move(title);
  return a;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Stands between presence and a real pipe: records every write, can fail
// writes on demand, and tells when the last owner let go of it.
struct Tap {
  // Guards the fields below, which test threads, senders and the presence reader share; cv is
  // notified when reading, released or holdEnded changes.
  std::mutex mu;
  std::condition_variable cv;
  // Each write is kept, also one that is then made to fail.
  std::vector<std::string> writes;
  std::string failWith;  // when set, writes fail with this message and send nothing
  // Counts attempts of the opener, including failed ones and pipes left unwrapped.
  int opened = 0;
  // Counts destroyed TapPipes, not calls to close.
  int released = 0;
  int reading = 0;         // reads that have started
  bool holdEnded = false;  // while set, a read that finds the pipe ended does not return

  // ok runs with mu held, so it reads the fields directly and must not lock mu itself. False means
  // kWait ran out.
  bool waitFor(const std::function<bool()>& ok) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, ok);
  }
  // reading is never reduced, so after a reconnect this is true at once; it serves the first
  // connection only.
  bool waitReading() {
    return waitFor([this] { return reading >= 1; });
  }
  // Empty lets writes through again.
  void failWrites(std::string why) {
    std::lock_guard lock(mu);
    failWith = std::move(why);
  }
  void holdEnd(bool hold) {
    {
      std::lock_guard lock(mu);
      holdEnded = hold;
    }
    cv.notify_all();
  }
};

// inner_ carries the bytes; mu is never held while it works, so a read waiting there does not stop
// writes, closing or the test's own look at the tap.
class TapPipe : public Pipe {
 public:
  TapPipe(std::shared_ptr<Pipe> inner, std::shared_ptr<Tap> tap) : inner_(std::move(inner)), tap_(std::move(tap)) {}
  ~TapPipe() override {
    {
      std::lock_guard lock(tap_->mu);
      ++tap_->released;
    }
    tap_->cv.notify_all();
  }
  Error write(std::string_view data) override {
    {
      std::lock_guard lock(tap_->mu);
      tap_->writes.emplace_back(data);
      if (!tap_->failWith.empty()) return Error(tap_->failWith);
    }
    return inner_->write(data);
  }
  Result<size_t> read(char* buf, size_t cap) override {
    {
      std::lock_guard lock(tap_->mu);
      ++tap_->reading;
    }
    tap_->cv.notify_all();
    auto got = inner_->read(buf, cap);
    // Data passes straight through; just an end or error is held back, which lets a test delay the
    // moment presence learns of it.
    if (!got.ok() || got.value() == 0) {
      std::unique_lock lock(tap_->mu);
      tap_->cv.wait(lock, [&] { return !tap_->holdEnded; });
    }
    return got;
  }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<Pipe> inner_;
  std::shared_ptr<Tap> tap_;
};

// Opens the real pipes, wrapping those whose number `wrap` admits.
Presence::Opener tapped(
    std::shared_ptr<Tap> tap, std::function<bool(int)> wrap = [](int) { return true; }) {
  // tap and wrap are captured by value because the opener outlives this call inside the Presence.
  return [tap, wrap](int n) -> Result<std::shared_ptr<Pipe>> {
    {
      std::lock_guard lock(tap->mu);
      ++tap->opened;
    }
    auto p = openPipe(n);
    if (!p.ok() || !wrap(n)) return p;
    return std::shared_ptr<Pipe>(std::make_shared<TapPipe>(std::move(p).value(), tap));
  };
}

// Gives each test a fresh host and log capture, and helpers that take frames off the fake in
// order: connected must come first on a new connection, since it consumes the handshake, and
// activityOf then takes one command per call. A helper that fails records the failure and returns
// null or an empty value, so a connection must be checked before use.
class PresenceTest : public ::testing::Test {
 protected:
  std::unique_ptr<FakeDiscord> listen(int n) {
    auto l = host.listen(n);
    EXPECT_TRUE(l.ok()) << l.error().message();
    return l.ok() ? std::move(l).value() : nullptr;
  }

  static std::unique_ptr<FakeConn> accept(FakeDiscord& d, std::chrono::milliseconds timeout = kWait) {
    auto c = d.accept(timeout);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(c).value() : nullptr;
  }

  static Frame next(FakeConn& c) {
    auto f = c.readFrame();
    EXPECT_TRUE(f.ok()) << f.error().message();
    return f.ok() ? f.value() : Frame{};
  }

  static Json parse(const Frame& f) {
    // With exceptions off a bad payload comes back discarded and fails the expectation instead of
    // throwing.
    Json j = Json::parse(f.payload, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << f.payload;
    return j;
  }

  // Accepts the connection and checks its handshake.
  static std::unique_ptr<FakeConn> connected(FakeDiscord& d, const std::string& appID = kAppID) {
    auto c = accept(d);
    if (!c) return nullptr;
    const Frame hello = next(*c);
    EXPECT_EQ(hello.opcode, kOpHandshake);
    EXPECT_EQ(parse(hello), (Json{{"v", 1}, {"client_id", appID}}));
    return c;
  }

  // The activity of the next SET_ACTIVITY command.
  static Json activityOf(FakeConn& c) {
    const Frame f = next(c);
    EXPECT_EQ(f.opcode, kOpFrame);
    const Json p = parse(f);
    EXPECT_EQ(p.value("cmd", ""), "SET_ACTIVITY");
    // "missing" keeps an absent activity apart from one sent as null, which is how presence is
    // cleared.
    return p.contains("args") ? p["args"].value("activity", Json("missing")) : Json("missing");
  }

  // Sends a first title and takes it off the connection that brings.
  static std::unique_ptr<FakeConn> sentFirst(Presence& p, FakeDiscord& d) {
    // The send comes before the accept: the pipe takes the connection and both frames while nobody
    // has accepted yet.
    if (!p.presenceSet(titled("One"))) {
      ADD_FAILURE() << "the first send failed";
      return nullptr;
    }
    auto c = connected(d);
    if (c) activityOf(*c);
    return c;
  }

  std::vector<std::string> logged() { return logs.entries(); }

  // Constructed before a test body runs and destroyed after its locals, so the sockets' folder
  // outlives the Presence and the connections in it.
  FakeDiscordHost host;
  test::CaptureLog logs;  // last, so it lets go of the log first
};

TEST_F(PresenceTest, FramesCarryLittleEndianOpcodeAndPayloadLength) {
  auto d = listen(0);
  Presence p(kAppID, kHome);
  Activity a;
  a.Title = repeat("\xE6\x97\xA5", 100);  // 300 bytes: the length needs its second byte
  // The nonce is expected to be the send's wall-clock time in nanoseconds, so it must lie between
  // these two readings.
  const auto before =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(p.presenceSet(a));
  const auto after =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto c = accept(*d);
  ASSERT_TRUE(c);

  const Frame hello = next(*c);
  const std::string helloText = hello.raw.substr(8);
  EXPECT_EQ(hello.raw.substr(0, 8), le32(0) + le32(static_cast<uint32_t>(helloText.size())));
  EXPECT_EQ(Json::parse(helloText), (Json{{"v", 1}, {"client_id", kAppID}}));

  const Frame cmd = next(*c);
  const std::string cmdText = cmd.raw.substr(8);
  ASSERT_GT(cmdText.size(), 256u);
  // The explicit length 4 is needed: built from a plain literal, the string would end at the first
  // null byte.
  EXPECT_EQ(cmd.raw.substr(0, 8), std::string("\x01\0\0\0", 4) + le32(static_cast<uint32_t>(cmdText.size())));
  const Json payload = Json::parse(cmdText);
  EXPECT_EQ(payload["cmd"], "SET_ACTIVITY");
  EXPECT_EQ(payload["args"]["pid"], platform::processId());
  // 100 code points are within the 120 that fit, so the title arrives uncut though it has 300
  // bytes.
  EXPECT_EQ(payload["args"]["activity"]["details"], a.Title);
  ASSERT_TRUE(payload["nonce"].is_string());
  const std::string nonce = payload["nonce"];
  ASSERT_FALSE(nonce.empty());
  EXPECT_EQ(nonce.find_first_not_of("0123456789"), std::string::npos) << nonce;
  const long long ns = std::stoll(nonce);
  EXPECT_GE(ns, before);
  EXPECT_LE(ns, after);
  EXPECT_TRUE(logged().empty());
}

TEST_F(PresenceTest, EachFrameIsOneWrite) {
  auto d = listen(0);
  auto tap = std::make_shared<Tap>();
  Presence p(kAppID, kHome, tapped(tap));
  ASSERT_TRUE(p.presenceSet(titled("Film")));
  // With the handshake this makes three writes: handshake, activity, clear.
  ASSERT_TRUE(p.dcSend(std::nullopt));
  auto c = connected(*d);
  ASSERT_TRUE(c);
  const Frame f1 = next(*c);
  const Frame f2 = next(*c);
  std::lock_guard lock(tap->mu);
  ASSERT_EQ(tap->writes.size(), 3u);
  EXPECT_EQ(tap->writes[1], f1.raw);
  EXPECT_EQ(tap->writes[2], f2.raw);
  // The size follows from the two low length bytes, enough below 65536: 2C 01 means 8 + 44 + 256 =
  // 308 bytes in one write.
  for (const std::string& w : tap->writes)
    EXPECT_EQ(w.size(), 8 + size_t{static_cast<unsigned char>(w[4])} + 256 * static_cast<unsigned char>(w[5]));
}

// The pipe itself: a read waiting for the client holds up neither a write nor
// closing. A handle serialising its requests fails one of the two.
TEST_F(PresenceTest, PipeWritesAndClosesWhileAReadWaits) {
  auto d = listen(0);
  auto opened = openPipe(0);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::shared_ptr<Pipe> pipe = std::move(opened).value();
  auto c = accept(*d);
  ASSERT_TRUE(c);

  std::mutex mu;
  std::condition_variable cv;
  bool firstRead = false;
  // Two reads: the first returns with the client's byte and proves the reader runs, the second
  // finds nothing and waits.
  auto reader = std::async(std::launch::async, [&]() -> Result<size_t> {
    char buf[64];
    auto got = pipe->read(buf, sizeof buf);
    {
      std::lock_guard lock(mu);
      firstRead = true;
    }
    cv.notify_all();
    if (!got.ok()) return got;
    return pipe->read(buf, sizeof buf);  // waits: the client says nothing more
  });
  // An Error is true when something went wrong, so ASSERT_FALSE here means the send succeeded.
  ASSERT_FALSE(c->send("x"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return firstRead; }));
  }

  auto wrote = std::async(std::launch::async, [&] { return pipe->write(frame(1, R"({"cmd":"X"})")); });
  if (wrote.wait_for(kWait) != std::future_status::ready) {
    // A future from std::async waits for its thread when destroyed, so the client is closed first
    // to free the stuck calls; FAIL alone could hang the test.
    c->close();
    FAIL() << "the write waited behind the pending read";
  }
  EXPECT_FALSE(wrote.get());
  auto f = c->readFrame();
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f.value().payload, R"({"cmd":"X"})");

  pipe->close();
  if (reader.wait_for(kWait) != std::future_status::ready) {
    c->close();
    FAIL() << "closing did not end the pending read";
  }
  auto last = reader.get();
  ASSERT_TRUE(last.ok()) << last.error().message();
  EXPECT_EQ(last.value(), 0u);
  pipe.reset();  // the last owner
  EXPECT_TRUE(c->waitEnded());
}

struct FitCase {
  const char* name;
  std::string text;
  std::string fitted;
};

TEST_F(PresenceTest, FitsTitleAndSubByCodePoints) {
  const std::string e = "\xC3\xA9";              // é, 2 bytes
  const std::string sun = "\xE6\x97\xA5";        // 日, 3 bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // 😀, 4 bytes
  const std::string dots = "\xE2\x80\xA6";
  // At most 120 code points pass; longer text keeps 119 plus the ellipsis, and a single code point
  // is padded to two. In the last case 118 letters and three longer code points make 121, so the
  // letters, sun and the dots remain: 120 again.
  const FitCase cases[] = {
      {"121 become 119 and an ellipsis", repeat("a", 121), repeat("a", 119) + dots},
      {"far too long", repeat("a", 500), repeat("a", 119) + dots},
      {"exactly 120 stay", repeat("a", 120), repeat("a", 120)},
      {"119 stay", repeat("a", 119), repeat("a", 119)},
      {"one letter gets a space", "A", "A "},
      {"one multi-byte code point gets a space", e, e + " "},
      {"one emoji gets a space", smile, smile + " "},
      {"two stay", "ab", "ab"},
      {"empty stays", "", ""},
      {"121 three-byte code points", repeat(sun, 121), repeat(sun, 119) + dots},
      {"120 four-byte code points stay", repeat(smile, 120), repeat(smile, 120)},
      {"cut after whole code points", repeat("a", 118) + sun + smile + e, repeat("a", 118) + sun + dots},
  };
  auto d = listen(0);
  Presence p(kAppID, kHome);
  // A clear opens the connection and its frame is taken off, so each case below reads exactly its
  // own activity.
  ASSERT_TRUE(p.dcSend(std::nullopt));
  auto c = connected(*d);
  ASSERT_TRUE(c);
  activityOf(*c);
  for (const FitCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Activity a = titled(tc.text);
    a.Sub = tc.text;
    ASSERT_TRUE(p.presenceSet(a));
    const Json act = activityOf(*c);
    EXPECT_EQ(act["details"], tc.fitted);
    // An empty second line leaves the key out, while an empty title is still expected as an empty
    // "details".
    if (tc.text.empty()) EXPECT_FALSE(act.contains("state"));
    else EXPECT_EQ(act.value("state", Json()), tc.fitted);
  }
}

struct StateCase {
  const char* name;
  std::string sub;
  bool paused;
  int64_t start, end;
  Json state;       // null: no "state"
  Json timestamps;  // null: no "timestamps"
};

TEST_F(PresenceTest, StateAndTimestamps) {
  // "Paused" appears only without a second line. A clock needs a start above zero and no pause;
  // the end joins it when later than the start. So 100 and 50 give a start alone, 100 and 200 give
  // both, and 0 and 200 give none.
  const StateCase cases[] = {
      {"paused without a second line", "", true, 0, 0, "Paused", nullptr},
      {"paused with a second line", "Episode 2", true, 0, 0, "Episode 2", nullptr},
      {"playing without a second line", "", false, 0, 0, nullptr, nullptr},
      {"second line fitted", "x", false, 0, 0, "x ", nullptr},
      {"paused hides the clock", "", true, 100, 200, "Paused", nullptr},
      {"no start, no clock", "", false, 0, 200, nullptr, nullptr},
      {"negative start, no clock", "", false, -5, 200, nullptr, nullptr},
      {"end equal to start", "", false, 100, 100, nullptr, Json{{"start", 100}}},
      {"end before start", "", false, 100, 50, nullptr, Json{{"start", 100}}},
      {"start alone", "", false, 100, 0, nullptr, Json{{"start", 100}}},
      {"start and end", "", false, 100, 200, nullptr, Json{{"start", 100}, {"end", 200}}},
      {"millisecond clock unchanged", "S1", false, 1700000000123, 1700000360456, "S1",
       Json{{"start", 1700000000123}, {"end", 1700000360456}}},
  };
  auto d = listen(0);
  Presence p(kAppID, kHome);
  ASSERT_TRUE(p.dcSend(std::nullopt));
  auto c = connected(*d);
  ASSERT_TRUE(c);
  activityOf(*c);
  for (const StateCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Activity a = titled("Film");
    a.Sub = tc.sub;
    a.Start = tc.start;
    a.End = tc.end;
    a.Paused = tc.paused;
    ASSERT_TRUE(p.presenceSet(a));
    const Json act = activityOf(*c);
    // value() gives null for an absent key, which is what null in the table stands for.
    EXPECT_EQ(act.value("state", Json()), tc.state);
    EXPECT_EQ(act.value("timestamps", Json()), tc.timestamps);
    EXPECT_EQ(act["type"], 3);
    EXPECT_EQ(act["details"], "Film");
  }
}

TEST_F(PresenceTest, LargeImageAndAssets) {
  const std::string url = "https://img.test/";
  // The limit is in bytes: url has 17, so 233 letters reach 250 and pass, 234 make 251 and bring
  // in the icon.
  const struct {
    const char* name;
    std::string image;
    std::string sent;
  } cases[] = {
      {"250 bytes used", url + repeat("p", 250 - static_cast<int>(url.size())),
       url + repeat("p", 250 - static_cast<int>(url.size()))},
      {"251 bytes replaced", url + repeat("p", 251 - static_cast<int>(url.size())), kIcon},
      {"empty replaced", "", kIcon},
      {"one byte used", "x", "x"},
  };
  auto d = listen(0);
  Presence p(kAppID, kHome);
  ASSERT_TRUE(p.dcSend(std::nullopt));
  auto c = connected(*d);
  ASSERT_TRUE(c);
  activityOf(*c);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Activity a = titled("Film");
    a.Image = tc.image;
    ASSERT_TRUE(p.presenceSet(a));
    EXPECT_EQ(
        activityOf(*c)["assets"],
        (Json{
            {"large_image", tc.sent}, {"large_text", "Zephlora"}, {"small_image", kIcon}, {"small_text", "Zephlora"}}));
  }
}

TEST_F(PresenceTest, PageURLChangesNothing) {
  auto d = listen(0);
  Presence p(kAppID, kHome);
  Activity a = titled("Film");
  a.Sub = "Episode 1";
  a.Start = 100;
  a.End = 900;
  a.Image = "https://img.test/a.jpg";
  ASSERT_TRUE(p.presenceSet(a));
  auto c = connected(*d);
  ASSERT_TRUE(c);
  const Json without = activityOf(*c);
  a.PageURL = "https://home.test/watch/1";
  ASSERT_TRUE(p.presenceSet(a));
  // Just the activity is compared; the nonce lies outside it and changes with time.
  EXPECT_EQ(activityOf(*c), without);
  EXPECT_EQ(without.dump().find("watch"), std::string::npos);
}

TEST_F(PresenceTest, ClearSendsNullActivity) {
  auto d = listen(0);
  Presence p(kAppID, kHome);
  ASSERT_TRUE(p.dcSend(std::nullopt));
  auto c = connected(*d);
  ASSERT_TRUE(c);
  const Json payload = parse(next(*c));
  // An explicit null is wanted, not an absent key, so the key itself is checked before its value.
  ASSERT_TRUE(payload["args"].contains("activity"));
  EXPECT_TRUE(payload["args"]["activity"].is_null());
  EXPECT_EQ(payload["args"]["pid"], platform::processId());
}

TEST_F(PresenceTest, ConnectsOnFirstPipeThatTakesIt) {
  // In the last case 0 refuses, 1 is absent, 2 refuses and 3 takes the client, so both kinds of
  // failure must lead on to the next number.
  const struct {
    const char* name;
    std::vector<int> blocked;  // exist but take no client
    int listening;
  } cases[] = {
      {"pipe 0 absent", {}, 1},
      {"pipe 0 refuses", {0}, 1},
      {"only the last number", {}, 9},
      {"several refuse", {0, 2}, 3},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A host of its own per case, declared first so that it goes last: its names are gone before
    // the next case, and on Unix the folder variable returns to the fixture's host.
    FakeDiscordHost place;
    for (int n : tc.blocked) ASSERT_FALSE(place.block(n)) << n;
    auto l = place.listen(tc.listening);
    ASSERT_TRUE(l.ok()) << l.error().message();
    Presence p(kAppID, kHome);
    ASSERT_TRUE(p.presenceSet(titled("Film")));
    auto c = connected(*l.value());
    ASSERT_TRUE(c);
    EXPECT_EQ(activityOf(*c)["details"], "Film");
  }
  EXPECT_TRUE(logged().empty());
}

TEST_F(PresenceTest, WithoutDiscordSendsFailQuietlyAndCreateNothing) {
  Presence p(kAppID, kHome);
  EXPECT_FALSE(p.presenceSet(titled("Film")));
  EXPECT_FALSE(p.dcSend(std::nullopt));
  // Looks over the numbers 0 to 9: an attempt to connect must not create the pipe it looks for.
  for (int n = 0; n <= 9; ++n) EXPECT_FALSE(host.exists(n)) << n;
  EXPECT_TRUE(logged().empty());
  // Discord starting later is found by the next send.
  auto d = listen(4);
  // The same object is used again, so earlier failures must not stop later attempts.
  EXPECT_TRUE(p.presenceSet(titled("Film")));
  auto c = connected(*d);
  ASSERT_TRUE(c);
  EXPECT_EQ(activityOf(*c)["details"], "Film");
}

TEST_F(PresenceTest, EmptyAppIDTouchesNoPipe) {
  // A client does listen, so the failures below come from the empty ID and not from a missing
  // pipe.
  auto d = listen(0);
  auto tap = std::make_shared<Tap>();
  Presence p("", kHome, tapped(tap));
  EXPECT_FALSE(p.presenceSet(titled("Film")));
  EXPECT_FALSE(p.dcSend(std::nullopt));
  std::lock_guard lock(tap->mu);
  EXPECT_EQ(tap->opened, 0);
}

TEST_F(PresenceTest, ClientEndingThePipeIsForgottenAndNextSendReconnects) {
  auto d = listen(0);
  Presence p(kAppID, kHome);
  auto first = sentFirst(p, *d);
  ASSERT_TRUE(first);
  first->close();
  // Waits until the reader has seen the end; a send before that could still go to the old
  // connection and be lost.
  ASSERT_TRUE(p.waitConnected(false, kWait)) << "the reader did not forget the ended connection";
  ASSERT_TRUE(p.presenceSet(titled("Two")));
  auto second = connected(*d);
  ASSERT_TRUE(second);
  EXPECT_EQ(activityOf(*second)["details"], "Two");
  EXPECT_TRUE(logged().empty());
}

TEST_F(PresenceTest, FailedWriteIsLoggedAndNextSendReconnects) {
  auto d = listen(0);
  auto tap = std::make_shared<Tap>();
  Presence p(kAppID, kHome, tapped(tap));
  auto first = sentFirst(p, *d);
  ASSERT_TRUE(first);

  // Closing must end the connection also while its reader waits in a read.
  ASSERT_TRUE(tap->waitReading());
  // From here writes fail inside the tap, so the client sees no part of the second title and the
  // log holds just the tap's message.
  tap->failWrites("write pipe: broken");
  EXPECT_FALSE(p.presenceSet(titled("Two")));
  const auto entries = logged();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].ends_with(" discord: write pipe: broken\n")) << entries[0];
  // The client has not left, so this end can come from presence alone.
  EXPECT_TRUE(first->waitEnded()) << "the pipe was not closed";

  tap->failWrites("");
  ASSERT_TRUE(p.presenceSet(titled("Three")));
  auto second = connected(*d);
  ASSERT_TRUE(second);
  EXPECT_EQ(activityOf(*second)["details"], "Three");
  EXPECT_EQ(logged().size(), 1u);
}

TEST_F(PresenceTest, OldReaderLeavesNewerConnectionAlone) {
  auto d = listen(0);
  auto tap = std::make_shared<Tap>();
  Presence p(kAppID, kHome, tapped(tap));
  auto first = sentFirst(p, *d);
  ASSERT_TRUE(first);
  tap->failWrites("write pipe: broken");
  tap->holdEnd(true);  // the first reader reaches the connection state only after the reconnect
  // This closes the first connection; its reader wakes up but stays in the held read while the
  // next send reconnects.
  EXPECT_FALSE(p.presenceSet(titled("Two")));
  tap->failWrites("");
  ASSERT_TRUE(p.presenceSet(titled("Three")));
  auto second = connected(*d);
  ASSERT_TRUE(second);
  activityOf(*second);
  // Lets the old reader go on only now, when it could mistake the newer connection for its own.
  tap->holdEnd(false);
  // The first reader holds the last reference to its connection; once it
  // let go, it is done with the connection state.
  ASSERT_TRUE(tap->waitFor([&] { return tap->released >= 1; }));
  // No waiting: the newer connection must still be the current one at this moment.
  EXPECT_TRUE(p.waitConnected(true, 0ms));
  ASSERT_TRUE(p.presenceSet(titled("Four")));
  EXPECT_EQ(activityOf(*second)["details"], "Four");
  std::lock_guard lock(tap->mu);
  EXPECT_EQ(tap->opened, 2) << "a new connection was made";
}

TEST_F(PresenceTest, HandshakeThatCannotBeWrittenMovesToNextPipe) {
  auto d0 = listen(0);
  auto d1 = listen(1);
  auto tap = std::make_shared<Tap>();
  tap->failWith = "write pipe 0: broken";
  // Wrapping pipe 0 alone makes its handshake fail while writes to pipe 1 go through.
  Presence p(kAppID, kHome, tapped(tap, [](int n) { return n == 0; }));
  ASSERT_TRUE(p.presenceSet(titled("Film")));
  auto c1 = connected(*d1);
  ASSERT_TRUE(c1);
  EXPECT_EQ(activityOf(*c1)["details"], "Film");
  // Pipe 0 was opened before its handshake failed, so its listener has a client to accept, one
  // that sent nothing.
  auto c0 = accept(*d0);
  ASSERT_TRUE(c0);
  EXPECT_TRUE(c0->waitEnded()) << "pipe 0 was left open";
  EXPECT_TRUE(logged().empty());
}

TEST_F(PresenceTest, ReaderDrainsAnswersWhileSendsGoOn) {
  auto d = listen(0);
  auto tap = std::make_shared<Tap>();
  Presence p(kAppID, kHome, tapped(tap));
  auto c = sentFirst(p, *d);
  ASSERT_TRUE(c);

  // A send while the reader waits on a silent pipe must not wait behind it.
  ASSERT_TRUE(tap->waitReading());
  // Sent from its own thread so that a blocked write becomes a failed wait instead of hanging the
  // test.
  auto sent = std::async(std::launch::async, [&] { return p.presenceSet(titled("Two")); });
  if (sent.wait_for(kWait) != std::future_status::ready) {
    c->close();  // unblock the send before failing
    FAIL() << "a write waited behind the pending read";
  }
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(activityOf(*c)["details"], "Two");

  // Answers and errors from the client, far more than any pipe buffer holds.
  const std::string ready = R"({"cmd":"DISPATCH","evt":"READY","data":{"v":1}})";
  // The message alone is 1 << 20 = 1048576 bytes, so the client's send can finish only while
  // presence keeps reading.
  const std::string error =
      R"({"cmd":"SET_ACTIVITY","evt":"ERROR","data":{"code":4000,"message":")" + repeat("x", 1 << 20) + R"("}})";
  // Runs beside the sends below, since it blocks until the reader has drained enough.
  auto answered =
      std::async(std::launch::async, [&] { return c->send(discord::frame(1, ready) + discord::frame(1, error)); });
  ASSERT_TRUE(p.presenceSet(titled("Three")));
  EXPECT_EQ(activityOf(*c)["details"], "Three");
  const Error err = answered.get();
  EXPECT_FALSE(err) << "the reader did not drain the answers: " << err.message();
  ASSERT_TRUE(p.presenceSet(titled("Four")));
  EXPECT_EQ(activityOf(*c)["details"], "Four");
  EXPECT_TRUE(logged().empty());
}

TEST_F(PresenceTest, ConcurrentSendsShareOneConnectionAndNeverInterleave) {
  auto d = listen(0);
  Presence p(kAppID, kHome);
  // One handshake and 4 * 25 = 100 activities make 101 frames.
  constexpr int kThreads = 4, kEach = 25;
  std::atomic<int> ok{0};
  // The fake reads while the senders write, so no pipe buffer limits them.
  auto frames = std::async(std::launch::async, [&] {
    std::vector<Frame> got;
    auto c = accept(*d);
    if (!c) return got;
    for (int i = 0; i < 1 + kThreads * kEach; ++i) {
      auto f = c->readFrame();
      if (!f.ok()) break;
      got.push_back(f.value());
    }
    // A second connection would be waiting in the listener by now, so a short wait is enough.
    auto extra = d->accept(200ms);
    EXPECT_FALSE(extra.ok()) << "a second connection was made";
    return got;
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (p.presenceSet(titled("t" + std::to_string(t) + " #" + std::to_string(i)))) ++ok;
    });
  for (auto& s : senders) s.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  const auto got = frames.get();
  ASSERT_EQ(got.size(), size_t{1 + kThreads * kEach});
  EXPECT_EQ(got[0].opcode, kOpHandshake);
  // Mixed writes would break a header or the JSON, so every frame after the handshake must decode;
  // the order among threads is left open.
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].opcode, kOpFrame);
    EXPECT_EQ(parse(got[i])["cmd"], "SET_ACTIVITY");
  }
}

TEST_F(PresenceTest, DestroyingPresenceEndsTheConnection) {
  auto d = listen(0);
  auto tap = std::make_shared<Tap>();
  auto p = std::make_unique<Presence>(kAppID, kHome, tapped(tap));
  ASSERT_TRUE(p->dcSend(std::nullopt));
  auto c = connected(*d);
  ASSERT_TRUE(c);
  activityOf(*c);
  // Makes sure the reader has begun its read, so destruction has to end a connection that is in
  // use.
  ASSERT_TRUE(tap->waitReading());
  p.reset();
  EXPECT_TRUE(c->waitEnded());
}

}  // namespace
}  // namespace zp::discord
