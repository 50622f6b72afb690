// The binding RPC against a host that records what the RPC asks of it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/fakehost.h"
#include "support/testutil.h"
#include "webview/rpc.h"

namespace zp::webview {
namespace {

using test::CaptureLog;
using test::FakeHost;
using test::rejected;
using test::resolved;

// The stub script as the page must receive it: the fixed prefix with the
// name, then 17 lines each preceded by a line feed.
std::string expectedStub(const std::string& quotedName) {
  // Tabs and spaces inside the literals are part of the expected script, since the comparison is
  // byte for byte.
  const char* lines[] = {
      "\t\tvar RPC = window._rpc = (window._rpc || {nextSeq: 1});",
      "\t\twindow[name] = function() {",
      "\t\t  var seq = RPC.nextSeq++;",
      "\t\t  var promise = new Promise(function(resolve, reject) {",
      "\t\t\tRPC[seq] = {",
      "\t\t\t  resolve: resolve,",
      "\t\t\t  reject: reject,",
      "\t\t\t};",
      "\t\t  });",
      "\t\t  window.external.invoke(JSON.stringify({",
      "\t\t\tid: seq,",
      "\t\t\tmethod: name,",
      "\t\t\tparams: Array.prototype.slice.call(arguments),",
      "\t\t  }));",
      "\t\t  return promise;",
      "\t\t}",
      "\t})()",
  };
  std::string body;
  for (const char* l : lines) body += std::string("\n") + l;
  // Checks the table itself: its text and the 17 line feeds must come to 410 bytes, so an
  // accidental edit here shows up apart from a change in the stub.
  EXPECT_EQ(body.size(), 410u);
  // quotedName goes in as it is, so the caller passes a complete JSON string literal with its
  // quotes and escapes.
  return "(function() { var name = " + quotedName + ";" + body;
}

class RpcTest : public ::testing::Test {
 protected:
  // Delivers one message and returns the scripts its reply evaluates. Nothing
  // may be evaluated inside the message event itself.
  std::vector<std::string> deliver(std::string_view message) {
    // Scripts of earlier deliveries stay in host.evals; the old size marks where those of this
    // message begin.
    const size_t before = host.evals.size();
    rpc.msgcb(message);
    EXPECT_EQ(host.evals.size(), before) << "evaluated inside the message event";
    host.runQueued();
    // Only scripts for the current document are returned. A message delivered with a named
    // document has its reply in host.evalsIn instead.
    return {host.evals.begin() + static_cast<std::ptrdiff_t>(before), host.evals.end()};
  }
  // The single reply script of a call of method with the given params text.
  std::string call(const std::string& method, const std::string& params, int64_t id = 1) {
    // With method "f", params "[]" and id 2 the message is {"id":2,"method":"f","params":[]}. Both
    // texts are inserted unescaped, so the method must need no JSON escapes and params must be
    // JSON already.
    auto r = deliver(R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params + "}");
    EXPECT_EQ(r.size(), 1u);
    // The expectation above does not stop the test, so a missing reply must not lead to reading
    // r[0].
    return r.empty() ? "" : r[0];
  }

  // Members are built in the order of declaration, so host and m exist before rpc is given them
  // and are destroyed after it.
  FakeHost host;
  Mutex m;
  Rpc rpc{host, m};
  CaptureLog logged;
};

TEST_F(RpcTest, StubScriptByteExact) {
  EXPECT_FALSE(rpc.Bind("zpP2P", [](const std::string&) { return std::string(); }));
  // The quotes must be escaped to keep the literal whole, and the angle brackets so that the name
  // cannot close a script element around the stub.
  EXPECT_FALSE(rpc.Bind("odd \"name\" </script>", [] {}));
  ASSERT_EQ(host.inits.size(), 2u);
  EXPECT_EQ(host.inits[0], expectedStub(R"("zpP2P")"));
  EXPECT_EQ(host.inits[1], expectedStub(R"("odd \"name\" \u003c/script\u003e")"));
  EXPECT_EQ(stubScript("zpDL"), expectedStub(R"("zpDL")"));
  // Binding only adds an init script; it neither evaluates anything in the page nor queues a task.
  EXPECT_TRUE(host.evals.empty());
  EXPECT_TRUE(host.queue.empty());
}

// Each Bind installs a stub, also for a name bound before; the later callable
// answers every later call.
TEST_F(RpcTest, BindingANameTwice) {
  EXPECT_FALSE(rpc.Bind("f", [] { return std::string("first"); }));
  EXPECT_FALSE(rpc.Bind("f", [] { return std::string("second"); }));
  ASSERT_EQ(host.inits.size(), 2u);
  // The stub depends on the name alone, so binding another callable yields the same script again.
  EXPECT_EQ(host.inits[0], host.inits[1]);
  EXPECT_EQ(call("f", "[]"), resolved("1", R"("second")"));
  EXPECT_EQ(call("f", "[]", 2), resolved("2", R"("second")"));
}

TEST_F(RpcTest, DecodesTheCallRecord) {
  std::vector<std::string> got;
  // The reply is the number of arguments while got keeps their values, so each case checks the
  // decoded id, the count and the contents together.
  EXPECT_FALSE(rpc.Bind("echo", [&](Variadic<std::string> args) {
    got = args;
    return static_cast<int64_t>(args.size());
  }));
  // Keys are matched without regard to case, and those equal after folding count as duplicates. In
  // the duplicate case "Id":4 replaces "id":1, "Method" replaces "nothing", and the second params
  // list leaves only "r". A missing or null id becomes 0, and missing or null params become an
  // empty list, even when a filled list came before.
  struct {
    const char* name;
    std::string message;
    std::string wantReply;
    std::vector<std::string> wantArgs;
  } cases[] = {
      {"plain", R"({"id":1,"method":"echo","params":["a","b"]})", resolved("1", "2"), {"a", "b"}},
      {"keys in upper case", R"({"ID":2,"METHOD":"echo","PARAMS":["x"]})", resolved("2", "1"), {"x"}},
      {"keys in mixed case", R"({"iD":3,"mEtHoD":"echo","Params":["y"]})", resolved("3", "1"), {"y"}},
      {"keys folded as Unicode does (the long s is an s)",
       "{\"id\":10,\"method\":\"echo\",\"PARAM\xC5\xBF\":[\"f\"]}",
       resolved("10", "1"),
       {"f"}},
      {"other letters outside ASCII are not folded",
       "{\"id\":11,\"method\":\"echo\",\"p\xC3\xA1rams\":[\"f\"]}",
       resolved("11", "0"),
       {}},
      {"later duplicate wins",
       R"({"id":1,"method":"nothing","params":["p","q"],"Id":4,"Method":"echo","params":["r"]})",
       resolved("4", "1"),
       {"r"}},
      {"unknown keys ignored",
       R"({"jsonrpc":"2.0","id":5,"method":"echo","params":[],"x":{"id":9}})",
       resolved("5", "0"),
       {}},
      {"whitespace",
       " \t\r\n{ \"id\" : 6 , \"method\" : \"echo\" , \"params\" : [ \"z\" ] }\n ",
       resolved("6", "1"),
       {"z"}},
      {"negative id", R"({"id":-5,"method":"echo","params":[]})", resolved("-5", "0"), {}},
      {"largest id",
       R"({"id":9223372036854775807,"method":"echo","params":[]})",
       resolved("9223372036854775807", "0"),
       {}},
      {"smallest id",
       R"({"id":-9223372036854775808,"method":"echo","params":[]})",
       resolved("-9223372036854775808", "0"),
       {}},
      {"missing id", R"({"method":"echo","params":["m"]})", resolved("0", "1"), {"m"}},
      {"null id", R"({"id":null,"method":"echo","params":[]})", resolved("0", "0"), {}},
      {"null params", R"({"id":7,"method":"echo","params":null})", resolved("7", "0"), {}},
      {"missing params", R"({"id":8,"method":"echo"})", resolved("8", "0"), {}},
      {"null params after params", R"({"id":9,"method":"echo","params":["a"],"PARAMS":null})", resolved("9", "0"), {}},
      {"escaped text", R"({"id":10,"method":"echo","params":["\u00e9\n\ud83d\ude00"]})", resolved("10", "1"), {"é\n😀"}},
      // A page string cut inside a surrogate pair reaches JSON.stringify as a
      // lone surrogate escape; the reader turns it into U+FFFD.
      {"lone high surrogate escape",
       R"({"id":11,"method":"echo","params":["ab\ud83d"]})",
       resolved("11", "1"),
       {"ab\ufffd"}},
      {"lone low surrogate escape",
       R"({"id":12,"method":"echo","params":["\ude00x","\ud83d\ud83d\ude00"]})",
       resolved("12", "2"),
       {"\ufffdx", "\ufffd😀"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker no case expects, so a callable that never ran is told apart from one that ran with
    // no arguments.
    got.assign({"not called"});
    auto replies = deliver(c.message);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], c.wantReply);
    EXPECT_EQ(got, c.wantArgs);
  }
  // Unknown keys, duplicates and repaired surrogates are accepted silently; none of them leaves a
  // log entry.
  EXPECT_TRUE(logged.messages().empty());
}

// A message that is not a call record is logged with the reader's text and
// gets no reply at all.
TEST_F(RpcTest, UndecodableMessages) {
  bool called = false;
  // Variadic<Json> takes any number of arguments of any type, so if a message got through, a
  // mismatch could not hide it.
  EXPECT_FALSE(rpc.Bind("echo", [&](Variadic<Json>) { called = true; }));
  // The cases are broken or trailing syntax, top-level values that are not objects, and members of
  // the wrong type. An id must be written as an integer within 64 signed bits: 9223372036854775808
  // is one too large, and 1.0 and 1e3 are refused although their values are whole. The bad
  // duplicate id fails the message though the first id was valid. In the last case the zero byte
  // stays in the string, so the text after it counts as trailing input.
  const std::string cases[] = {
      "",
      "not json",
      "{",
      R"({"id":1,"method":"echo","params":[]} trailing)",
      R"({"id":1,"method":"echo","params":[],})",
      "{}{}",
      "[1,2]",
      R"("text")",
      "5",
      "null",
      R"({"id":9223372036854775808,"method":"echo","params":[]})",
      R"({"id":-9223372036854775809,"method":"echo","params":[]})",
      R"({"id":18446744073709551616,"method":"echo","params":[]})",
      R"({"id":1.0,"method":"echo","params":[]})",
      R"({"id":1.5,"method":"echo","params":[]})",
      R"({"id":1e3,"method":"echo","params":[]})",
      R"({"id":"1","method":"echo","params":[]})",
      R"({"id":true,"method":"echo","params":[]})",
      R"({"id":[1],"method":"echo","params":[]})",
      R"({"id":1,"method":5,"params":[]})",
      R"({"id":1,"method":"echo","params":{"0":"a"}})",
      R"({"id":1,"method":"echo","params":"a"})",
      R"({"id":1,"method":"echo","params":[],"id":"2"})",
      std::string(R"({"id":1,"method":"echo","params":[]})") + '\0' + "junk",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    // A fresh capture for each case keeps the count at one entry. It takes the log over from the
    // fixture's own capture and does not hand it back, so logged sees nothing from here on.
    CaptureLog log;
    EXPECT_TRUE(deliver(text).empty());
    EXPECT_TRUE(host.queue.empty());
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "invalid RPC message: ";
    ASSERT_EQ(lines[0].substr(0, prefix.size()), prefix);
    // Decoding the same text directly gives the reader's message, so the log line is compared with
    // it without fixing the wording here.
    const auto decoded = decodeMessage(text);
    ASSERT_FALSE(decoded.ok());
    EXPECT_FALSE(decoded.error().message().empty());
    EXPECT_EQ(lines[0].substr(prefix.size()), decoded.error().message());
  }
  EXPECT_FALSE(called);
}

// A message nested far deeper than any page call used to overflow the stack
// while its params were copied; it is refused like any undecodable message.
TEST_F(RpcTest, DeeplyNestedMessageIsRefused) {
  bool called = false;
  EXPECT_FALSE(rpc.Bind("echo", [&](Variadic<Json>) { called = true; }));
  const size_t depth = 1000000;
  // The brackets are balanced, so the text is well-formed JSON and depth is the only ground for
  // refusing it.
  const std::string text =
      R"({"id":1,"method":"echo","params":[)" + std::string(depth, '[') + std::string(depth, ']') + "]}";
  CaptureLog log;
  EXPECT_TRUE(deliver(text).empty());
  EXPECT_FALSE(called);
  const auto lines = log.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "invalid RPC message: json: exceeded max depth");
  // Depth a page can reasonably send still goes through.
  EXPECT_EQ(call("echo", "[" + std::string(100, '[') + std::string(100, ']') + "]").substr(0, 23),
            "window._rpc[1].resolve(");
  // It was still false after the first message, so the 100-level call set it. That call's reply is
  // compared only up to its first 23 characters, which already tell resolve from reject.
  EXPECT_TRUE(called);
}

// A call to an unbound name is no error for the page: its promise resolves with null.
TEST_F(RpcTest, UnknownNameResolvesNull) {
  EXPECT_EQ(call("nobody", R"(["a"])"), resolved("1", "null"));
  EXPECT_FALSE(rpc.Bind("Nobody", [] { return 1; }));
  EXPECT_EQ(call("nobody", "[]", 2), resolved("2", "null"));  // names are case-sensitive
  // With no method given the name is empty, which is not bound either.
  EXPECT_EQ(deliver(R"({"id":3})"), std::vector<std::string>{resolved("3", "null")});
}

TEST_F(RpcTest, ArgumentCount) {
  EXPECT_FALSE(rpc.Bind("none", [] { return std::string("ok"); }));
  EXPECT_FALSE(rpc.Bind("two", [](const std::string& a, const std::string& b) { return a + b; }));
  // The variadic part may be empty but the parameter before it is required, so [] is a mismatch
  // while ["a"] gives "a". A null among the rest becomes 0, so ["a",1,null] gives "a,1,0".
  EXPECT_FALSE(rpc.Bind("rest", [](const std::string& a, Variadic<int> r) {
    std::string out = a;
    for (int x : r) out += "," + std::to_string(x);
    return out;
  }));
  EXPECT_FALSE(rpc.Bind("onlyRest", [](Variadic<std::string> r) { return static_cast<int>(r.size()); }));
  // The count is compared before any values matter: a null still counts, so [null] is one argument
  // too many for a callable without parameters.
  const std::string mismatch = rejected("1", R"("function arguments mismatch")");
  struct {
    const char* method;
    const char* params;
    std::string want;
  } cases[] = {
      {"none", "[]", resolved("1", R"("ok")")},
      {"none", "[null]", mismatch},
      {"two", R"(["a"])", mismatch},
      {"two", R"(["a","b"])", resolved("1", R"("ab")")},
      {"two", R"(["a","b","c"])", mismatch},
      {"two", "[]", mismatch},
      {"rest", "[]", mismatch},
      {"rest", R"(["a"])", resolved("1", R"("a")")},
      {"rest", R"(["a",1,2,3])", resolved("1", R"("a,1,2,3")")},
      {"rest", R"(["a",1,null])", resolved("1", R"("a,1,0")")},
      {"onlyRest", "[]", resolved("1", "0")},
      {"onlyRest", R"(["x","y"])", resolved("1", "2")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.method, c.params), c.want) << c.method << " " << c.params;
}

// null leaves the fresh empty value of the parameter's type.
TEST_F(RpcTest, NullArgumentsAreEmptyValues) {
  // The expectations sit inside the callable and would pass unnoticed if it never ran, so the flag
  // is checked after the call.
  bool called = false;
  EXPECT_FALSE(rpc.Bind("all", [&](std::string s, bool b, int64_t i, double d, std::vector<std::string> v, Json j) {
    called = true;
    EXPECT_EQ(s, "");
    EXPECT_FALSE(b);
    EXPECT_EQ(i, 0);
    EXPECT_EQ(d, 0.0);
    EXPECT_TRUE(v.empty());
    EXPECT_TRUE(j.is_null());
  }));
  // The callable returns nothing, so the null in the reply is the result of a void call and not
  // one of the arguments.
  EXPECT_EQ(call("all", "[null,null,null,null,null,null]"), resolved("1", "null"));
  EXPECT_TRUE(called);
}

TEST_F(RpcTest, TypedArguments) {
  EXPECT_FALSE(
      rpc.Bind("typed", [](std::string s, bool b, int32_t i, uint16_t u, double d, std::vector<int> v, Json j) {
        return Json{{"s", s}, {"b", b}, {"i", i}, {"u", u}, {"d", d}, {"v", v}, {"j", j}};
      }));
  // The integers sit at a limit of their types, -2147483648 for int32_t and 65535 for uint16_t.
  // The reply lists its keys in sorted order, not in the order the callable wrote them.
  EXPECT_EQ(call("typed", R"(["t",true,-2147483648,65535,1.5,[1,2],{"k":[null]}])"),
            resolved("1", R"({"b":true,"d":1.5,"i":-2147483648,"j":{"k":[null]},"s":"t","u":65535,"v":[1,2]})"));
}

// An argument of the wrong type rejects with the reader's message and the
// callable is not called.
TEST_F(RpcTest, ArgumentOfTheWrongType) {
  // One counter serves all the callables, since not one of them may run.
  int calls = 0;
  EXPECT_FALSE(rpc.Bind("text", [&](std::string) { ++calls; }));
  EXPECT_FALSE(rpc.Bind("flag", [&](bool) { ++calls; }));
  EXPECT_FALSE(rpc.Bind("i32", [&](int32_t) { ++calls; }));
  EXPECT_FALSE(rpc.Bind("u8", [&](uint8_t) { ++calls; }));
  EXPECT_FALSE(rpc.Bind("list", [&](std::vector<int>) { ++calls; }));
  EXPECT_FALSE(rpc.Bind("second", [&](std::string, std::string) { ++calls; }));
  EXPECT_FALSE(rpc.Bind("rest", [&](Variadic<std::string>) { ++calls; }));
  // 2147483648 and 256 are one above the largest int32_t and uint8_t, and 1e3 is refused for its
  // notation though its value fits. For "second" the first argument is valid and only the last is
  // wrong, so all arguments have to be decoded before the call.
  struct {
    const char* method;
    const char* params;
  } cases[] = {
      {"text", "[5]"},          {"text", "[true]"}, {"text", R"([["a"]])"},   {"text", R"([{"a":1}])"},
      {"flag", R"(["true"])"},  {"flag", "[1]"},    {"i32", "[1.5]"},         {"i32", "[2147483648]"},
      {"i32", R"(["1"])"},      {"i32", "[1e3]"},   {"u8", "[-1]"},           {"u8", "[256]"},
      {"list", R"([[1,"x"]])"}, {"list", "[3]"},    {"second", R"(["a",5])"}, {"rest", R"(["a","b",3])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    const std::string reply = call(c.method, c.params);
    const std::string head = "window._rpc[1].reject(\"";
    ASSERT_EQ(reply.substr(0, head.size()), head);
    // An empty text would put the closing quote and bracket directly after the head; anything else
    // there means a message was given.
    EXPECT_NE(reply.substr(head.size(), 2), "\")") << "empty rejection text";
  }
  EXPECT_EQ(calls, 0);
}

// The four result shapes, and a second part that is not an error.
TEST_F(RpcTest, ResultShapes) {
  int voidCalls = 0;
  EXPECT_FALSE(rpc.Bind("void", [&] { ++voidCalls; }));
  EXPECT_FALSE(rpc.Bind("noError", [] { return Error(); }));
  EXPECT_FALSE(rpc.Bind("error", [] { return Error("it <failed> \"badly\""); }));
  EXPECT_FALSE(rpc.Bind("text", [] { return std::string("a\u2028b\u2029c</script>&"); }));
  EXPECT_FALSE(rpc.Bind("empty", [] { return std::string(); }));
  EXPECT_FALSE(rpc.Bind("number", [] { return 42; }));
  EXPECT_FALSE(rpc.Bind("bool", [] { return false; }));
  // The byte 0xff cannot occur in UTF-8, so the reply carries U+FFFD in its place instead of
  // failing.
  EXPECT_FALSE(rpc.Bind("invalidUtf8", [] { return std::string("a\xff"); }));
  EXPECT_FALSE(rpc.Bind("json", [] { return Json{{"z", 1}, {"a", "<"}}; }));
  // JSON has no way to write NaN, so a callable that succeeded still ends in a rejection when its
  // value is encoded.
  EXPECT_FALSE(rpc.Bind("nan", [] { return Json(std::nan("")); }));
  EXPECT_FALSE(rpc.Bind("resultOk", [] { return Result<std::string>("fine"); }));
  EXPECT_FALSE(rpc.Bind("resultEmpty", [] { return Result<std::string>(std::string()); }));
  EXPECT_FALSE(rpc.Bind("resultErr", [] { return Result<std::string>(Error("no such download")); }));
  // When a result holds both a value and an error, the error decides and the value is dropped.
  EXPECT_FALSE(rpc.Bind("resultBoth", [] { return Result<std::string>("dropped", Error("value and error")); }));
  EXPECT_FALSE(rpc.Bind("pairOk", [] { return std::pair<bool, Error>(true, Error()); }));
  EXPECT_FALSE(rpc.Bind("pairErr", [] { return std::pair<std::string, Error>("dropped", Error("pair error")); }));
  // The second part must be of the error type; an int is refused even when it is 0, and the first
  // part is lost.
  EXPECT_FALSE(rpc.Bind("pairInt", [] { return std::pair<std::string, int>("x", 0); }));
  struct {
    const char* method;
    std::string want;
  } cases[] = {
      {"void", resolved("1", "null")},
      {"noError", resolved("1", "null")},
      {"error", rejected("1", R"("it \u003cfailed\u003e \"badly\"")")},
      {"text", resolved("1", R"("a\u2028b\u2029c\u003c/script\u003e\u0026")")},
      {"empty", resolved("1", R"("")")},
      {"number", resolved("1", "42")},
      {"bool", resolved("1", "false")},
      {"invalidUtf8", resolved("1", R"("a\ufffd")")},
      {"json", resolved("1", R"({"a":"\u003c","z":1})")},
      {"nan", rejected("1", R"("json: unsupported value: NaN")")},
      {"resultOk", resolved("1", R"("fine")")},
      {"resultEmpty", resolved("1", R"("")")},
      {"resultErr", rejected("1", R"("no such download")")},
      {"resultBoth", rejected("1", R"("value and error")")},
      {"pairOk", resolved("1", "true")},
      {"pairErr", rejected("1", R"("pair error")")},
      {"pairInt", rejected("1", R"("second return value must be an error")")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.method, "[]"), c.want) << c.method;
  // The void callable's reply is the same null an unbound name gets, so the count shows that it
  // really ran, and just once.
  EXPECT_EQ(voidCalls, 1);
}

// Replies are queued in the order the calls arrived and only evaluated when
// the loop runs the queued tasks.
TEST_F(RpcTest, RepliesGoThroughDispatchInOrder) {
  EXPECT_FALSE(rpc.Bind("id", [](int64_t x) { return x; }));
  // The messages go straight to msgcb because deliver runs the queue after each one, which would
  // hide the order across several calls.
  rpc.msgcb(R"({"id":1,"method":"id","params":[10]})");
  rpc.msgcb(R"({"id":2,"method":"id","params":[20]})");
  rpc.msgcb(R"({"id":3,"method":"missing","params":[]})");
  // The parameter is missing, so this is a rejection; it waits its turn in the same queue as the
  // results before it.
  rpc.msgcb(R"({"id":4,"method":"id","params":[]})");
  EXPECT_TRUE(host.evals.empty());
  // One task for each message, the unbound name and the failed call included.
  EXPECT_EQ(host.queue.size(), 4u);
  host.runQueued();
  EXPECT_EQ(host.evals, (std::vector<std::string>{resolved("1", "10"), resolved("2", "20"), resolved("3", "null"),
                                                  rejected("4", R"("function arguments mismatch")")}));
}

// A reply belongs to the document that made the call: after a navigation
// the window may show another site's page, which must not receive it.
TEST_F(RpcTest, RepliesGoToTheCallersDocumentAlone) {
  std::vector<Caller> seen;
  (void)rpc.Bind("who", [&](const std::string& s) {
    // The caller is read while the call runs; the copy is kept because rpc.caller() is empty again
    // once the call is over.
    seen.push_back(rpc.caller());
    // An empty argument makes the call fail, so both a resolve and a reject are checked for
    // reaching the right document.
    return s.empty() ? Result<std::string>(Error("empty")) : Result<std::string>(s);
  });
  rpc.msgcb(R"({"id":1,"method":"who","params":["a"]})", {"ctx-7", "https://zephlora.app/watch?v=1"});
  rpc.msgcb(R"({"id":2,"method":"who","params":[""]})", {"ctx-8", "https://zephlora.app/"});
  // Sent without a caller, right after two that had one, so a document left over from the second
  // call would show up here.
  rpc.msgcb(R"({"id":3,"method":"who","params":["c"]})");
  EXPECT_TRUE(host.evals.empty() && host.evalsIn.empty()) << "evaluated inside the message event";
  host.runQueued();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].document, "ctx-7");
  EXPECT_EQ(seen[0].address, "https://zephlora.app/watch?v=1");
  EXPECT_EQ(seen[1].document, "ctx-8");
  EXPECT_EQ(seen[2].document, "") << "a caller outlived its call";
  EXPECT_EQ(seen[2].address, "");
  EXPECT_EQ(rpc.caller().document, "");
  using Reply = std::pair<std::string, std::string>;
  // Each entry pairs the document with the script evaluated in it; the third reply must not be
  // among them.
  EXPECT_EQ(host.evalsIn,
            (std::vector<Reply>{{"ctx-7", resolved("1", "\"a\"")}, {"ctx-8", rejected("2", "\"empty\"")}}));
  // A host that names no document evaluates in the current one.
  EXPECT_EQ(host.evals, std::vector<std::string>{resolved("3", "\"c\"")});
}

TEST_F(RpcTest, CallbindingDirectly) {
  EXPECT_FALSE(rpc.Bind("add", [](int a, int b) { return a + b; }));
  // The fields are the id, the method name and the arguments already split into JSON values, as
  // decoding a message would give them.
  RpcMessage msg{7, "add", {Json(2), Json(3)}};
  CallResult r = rpc.callbinding(msg);
  ASSERT_FALSE(r.err);
  ASSERT_TRUE(r.value.has_value());
  EXPECT_EQ(*r.value, Json(5));
  msg.Method = "absent";
  r = rpc.callbinding(msg);
  EXPECT_FALSE(r.err);
  // No value at all marks a name that is not bound. The null the page receives for it is made
  // later, when the reply is built.
  EXPECT_FALSE(r.value.has_value());
  // callbinding only runs the callable and hands back its result; queuing the reply is left to
  // msgcb, so calling it directly leaves the host untouched.
  EXPECT_TRUE(host.queue.empty()) << "callbinding does not reply";
}

// The host's mutex guards the registry only, never a running callable, so a
// callable may bind another name or queue work.
TEST_F(RpcTest, CallableRunsWithoutTheHostMutex) {
  EXPECT_FALSE(rpc.Bind("outer", [&] {
    const bool free = m.try_lock();
    // The lock is given back at once, since binding "inner" below needs the registry that this
    // mutex guards.
    if (free) m.unlock();
    EXPECT_TRUE(free) << "host mutex held during the call";
    EXPECT_FALSE(rpc.Bind("inner", [] { return 1; }));
    return 0;
  }));
  EXPECT_EQ(call("outer", "[]"), resolved("1", "0"));
  // The name bound during the first call is an ordinary entry of the registry afterwards and
  // answers the next message.
  EXPECT_EQ(call("inner", "[]", 2), resolved("2", "1"));
}

}  // namespace
}  // namespace zp::webview
