// The headless host: input lines are web messages, scripts come out as JSON
// lines in the order they happen.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "support/testutil.h"
#include "webview/headless.h"

namespace zp::webview {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// One output line as (kind, script); the line must be one JSON object with
// one member.
std::pair<std::string, std::string> parseLine(const std::string& line) {
  const Json j = Json::parse(line);
  EXPECT_TRUE(j.is_object());
  EXPECT_EQ(j.size(), 1u);
  return {j.begin().key(), j.begin().value().get<std::string>()};
}

TEST(HeadlessHost, AnswersMessagesAsJsonLines) {
  test::CaptureLog logged;
  std::ostringstream out;
  HeadlessHost host(out);
  std::thread::id callThread;
  EXPECT_FALSE(host.rpc().Bind("add", [&](int a, int b) {
    callThread = std::this_thread::get_id();
    return a + b;
  }));
  EXPECT_FALSE(host.rpc().Bind("echo", [](const std::string& s) { return s; }));
  EXPECT_FALSE(host.rpc().Bind("fail", [] { return Error("no such download"); }));
  host.Init("window.extra=1;");

  std::istringstream in(
      "{\"id\":1,\"method\":\"add\",\"params\":[2,3]}\n"
      "{\"id\":2,\"method\":\"echo\",\"params\":[\"</script>\\u2028\"]}\r\n"
      "\n"
      "not json\n"
      "{\"id\":3,\"method\":\"fail\",\"params\":[]}\r\n"
      "{\"id\":4,\"method\":\"none\",\"params\":[]}");  // no final line feed
  host.Run(in);

  const auto got = lines(out.str());
  ASSERT_EQ(got.size(), 8u) << out.str();
  EXPECT_EQ(parseLine(got[0]), std::make_pair(std::string("init"), stubScript("add")));
  EXPECT_EQ(parseLine(got[1]), std::make_pair(std::string("init"), stubScript("echo")));
  EXPECT_EQ(parseLine(got[2]), std::make_pair(std::string("init"), stubScript("fail")));
  EXPECT_EQ(got[3], R"({"init":"window.extra=1;"})");
  EXPECT_EQ(got[4], R"({"eval":"window._rpc[1].resolve(5); window._rpc[1] = undefined"})");
  EXPECT_EQ(got[5],
            R"({"eval":"window._rpc[2].resolve(\"\\u003c/script\\u003e\\u2028\"); window._rpc[2] = undefined"})");
  EXPECT_EQ(got[6], R"({"eval":"window._rpc[3].reject(\"no such download\"); window._rpc[3] = undefined"})");
  EXPECT_EQ(got[7], R"({"eval":"window._rpc[4].resolve(null); window._rpc[4] = undefined"})");
  EXPECT_EQ(callThread, std::this_thread::get_id()) << "calls run on the loop thread";

  const auto messages = logged.messages();
  ASSERT_EQ(messages.size(), 2u);  // the empty line and "not json"
  for (const auto& m : messages) EXPECT_EQ(m.rfind("invalid RPC message: ", 0), 0u) << m;
}

// The reply of the last message comes out even though the input has ended by
// the time it is dispatched; tasks queued by a call run too.
TEST(HeadlessHost, RunsEveryQueuedTaskBeforeReturning) {
  std::ostringstream out;
  HeadlessHost host(out);
  EXPECT_FALSE(host.rpc().Bind("later", [&] {
    host.Dispatch([&] { host.Eval("queued by the call"); });
    return true;
  }));
  std::istringstream in(R"({"id":1,"method":"later","params":[]})"
                        "\n"
                        R"({"id":2,"method":"later","params":[]})");
  host.Run(in);
  const auto got = lines(out.str());
  ASSERT_EQ(got.size(), 5u) << out.str();
  EXPECT_EQ(parseLine(got[1]).second, "queued by the call");
  EXPECT_EQ(parseLine(got[2]).second, "window._rpc[1].resolve(true); window._rpc[1] = undefined");
  EXPECT_EQ(parseLine(got[3]).second, "queued by the call");
  EXPECT_EQ(parseLine(got[4]).second, "window._rpc[2].resolve(true); window._rpc[2] = undefined");
}

TEST(HeadlessHost, EmptyInput) {
  std::ostringstream out;
  HeadlessHost host(out);
  std::istringstream in("");
  host.Run(in);
  EXPECT_EQ(out.str(), "");
}

// Tasks queued from another thread before the loop runs are taken by it.
TEST(HeadlessHost, DispatchFromAnotherThread) {
  std::ostringstream out;
  HeadlessHost host(out);
  std::thread([&] { host.Dispatch([&] { host.Eval("from a worker"); }); }).join();
  std::istringstream in("");
  host.Run(in);
  EXPECT_EQ(out.str(), "{\"eval\":\"from a worker\"}\n");
}

}  // namespace
}  // namespace zp::webview
