// The router and the two cross-origin wrappers, over real requests.
#include <gtest/gtest.h>

#include <atomic>

#include "net/client.h"
#include "net/http.h"

namespace zp::net {
namespace {

using testing::Client;

// The handler owns its text, moved into the closure, because it runs long after this call has
// returned. The length is set before the write, since headers have to precede the body; without it
// the body would be sent in chunks.
Handler answer(std::string text) {
  return [text = std::move(text)](Request&, Response& w) {
    w.setHeader("Content-Length", std::to_string(text.size()));
    w.write(text);
  };
}

TEST(Router, ExactPrefixAndNotFound) {
  Router router;
  router.exact("/tok/stream", answer("stream"));
  router.exact("/tok/status", answer("status"));
  router.prefix("/tok/f/", answer("file"));
  // Registered after the shorter prefix that also matches its paths, so the "special" case below
  // depends on length and not on being first.
  router.prefix("/tok/f/special/", answer("special"));
  // The server's handler holds the router by reference. The router is declared before srv and so
  // is destroyed after it.
  auto s = Server::listen([&router](Request& r, Response& w) { router(r, w); });
  ASSERT_TRUE(s.ok());
  auto srv = std::move(s.value());

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // Exact routes take neither a trailing slash nor extra letters, and the query plays no part in
  // matching. A prefix includes its final slash: "/tok/f/" matches with nothing after it, "/tok/f"
  // does not.
  const Case cases[] = {
      {"/tok/stream?ih=x", 200, "stream"},
      {"/tok/status", 200, "status"},
      {"/tok/f/abc123", 200, "file"},
      {"/tok/f/", 200, "file"},
      {"/tok/f/special/x", 200, "special"},  // the longest prefix wins
      {"/tok/%66/abc", 200, "file"},         // routes see the decoded path
      {"/tok/stream/", 404, "404 page not found\n"},
      {"/tok/streamx", 404, "404 page not found\n"},
      {"/other/stream", 404, "404 page not found\n"},
      {"/tok/f", 404, "404 page not found\n"},
      {"/", 404, "404 page not found\n"},
  };
  Client c(srv->port());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    auto r = c.request("GET", k.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.body);
    if (k.status == 404) {
      EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    }
  }
}

// The servers' token is the first segment of every route: a guess passes
// only whole, and is compared without stopping at its first wrong byte.
TEST(TokenGate, OnlyTheWholeTokenPasses) {
  const std::string tok = "0123456789abcdef0123456789abcdef";
  // Atomic because the handler counts on a server thread while the test reads the value here.
  std::atomic<int> inner{0};
  // Counting inside the gate shows whether the wrapped handler ran at all, which the status alone
  // would not prove.
  Handler gate = tokenGate(tok, [&, ok = answer("in")](Request& r, Response& w) {
    ++inner;
    ok(r, w);
  });
  auto s = Server::listen(gate);
  ASSERT_TRUE(s.ok());
  auto srv = std::move(s.value());
  struct Case {
    std::string target;
    bool passes;
  };
  // The token must be the whole first segment. The wrong ones are one character short, changed in
  // the last or the first character, one too long, or in capitals. In "/x/" it comes second, and
  // in "//" the first segment is empty.
  const Case cases[] = {
      {"/" + tok + "/stream", true},
      {"/" + tok + "/f/abc", true},
      {"/" + tok, true},
      {"/" + tok + "/", true},
      {"/" + tok.substr(0, 31) + "/stream", false},
      {"/" + tok.substr(0, 31) + "0/stream", false},
      {"/1" + tok.substr(1) + "/stream", false},
      {"/" + tok + "0/stream", false},
      {"/0123456789ABCDEF0123456789ABCDEF/stream", false},
      {"/x/" + tok + "/stream", false},
      {"/", false},
      {"//" + tok + "/stream", false},
  };
  Client c(srv->port());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    const int before = inner.load();
    auto r = c.request("GET", k.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.passes ? 200 : 404);
    // A refused token gets the same text as the router's unknown route, so the reply does not
    // reveal which of the two was wrong.
    EXPECT_EQ(r->body, k.passes ? "in" : "404 page not found\n");
    EXPECT_EQ(inner.load(), before + (k.passes ? 1 : 0));
  }
}

TEST(Cors, Wrappers) {
  const std::string home = "zephlora.app";
  std::atomic<int> inner{0};
  Router router;
  router.exact("/x", [&, ok = answer("ok")](Request& r, Response& w) {
    ++inner;
    ok(r, w);
  });
  // Both wrappers sit over the same routes and differ only in whom they admit: home origins pass
  // both, loopback origins only the streaming one.
  Handler stream = streamCors(home, router);
  Handler file = fileCors(home, router);
  auto s = Server::listen([&](Request& r, Response& w) {
    // "/s/..." goes through the streaming wrapper, "/f/..." through the file one.
    const bool isStream = r.path.starts_with("/s/");
    r.path = r.path.substr(2);
    (isStream ? stream : file)(r, w);
  });
  ASSERT_TRUE(s.ok());
  auto srv = std::move(s.value());

  struct Case {
    std::string origin;  // "" sends none
    bool stream, file;   // admitted by each wrapper
  };
  const Case cases[] = {
      {"https://zephlora.app", true, true},
      {"https://www.zephlora.app", true, true},
      {"https://a-1.b.zephlora.app", true, true},
      // https only: a page over plain http may be anyone's on the way.
      {"http://x.zephlora.app", false, false},
      {"ws://x.zephlora.app", false, false},
      {"http://zephlora.app", false, false},
      {"https://zephlora.app:443", false, false},
      {"https://x.zephlora.app:8443", false, false},
      {"https://evil.com", false, false},
      {"https://zephlora.app.evil.com", false, false},
      // Read as an origin, not as a string that ends well.
      {"https://evil.com/.zephlora.app", false, false},
      {"https://evil.com?.zephlora.app", false, false},
      {"https://evil.com#.zephlora.app", false, false},
      {"https://user@x.zephlora.app", false, false},
      {"https://.zephlora.app", false, false},
      {"https://a..zephlora.app", false, false},
      {"https://x_y.zephlora.app", false, false},
      {"http://localhost:5173", true, false},
      {"http://127.0.0.1:8080", true, false},
      {"http://localhost", true, false},
      {"http://localhost.attacker.example", false, false},
      {"http://127.0.0.1.attacker.example", false, false},
      {"null", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    for (const bool viaStream : {true, false}) {
      SCOPED_TRACE((viaStream ? "stream " : "file ") + c.origin);
      const bool admitted = viaStream ? c.stream : c.file;
      std::vector<std::string> headers;
      if (!c.origin.empty()) headers.push_back("Origin: " + c.origin);
      const std::string base = viaStream ? "/s" : "/f";
      // One connection for each origin and wrapper, which then carries all four requests below.
      Client cl(srv->port());
      for (const std::string method : {"GET", "OPTIONS"}) {
        SCOPED_TRACE(method);
        const int before = inner.load();
        auto r = cl.request(method, base + "/x", headers);
        ASSERT_TRUE(r);
        // The wrapper answers OPTIONS itself, with 204 even for an origin it does not admit. What
        // makes the browser refuse is the absence of the headers checked below.
        if (method == "OPTIONS") {
          EXPECT_EQ(r->status, 204);
          EXPECT_TRUE(r->body.empty());
          EXPECT_EQ(inner.load(), before) << "OPTIONS reached the routes";
        } else {
          // An origin that is not admitted still gets the full answer. The wrapper does not block
          // requests; it withholds the headers without which a browser keeps the reply from the
          // page's script.
          EXPECT_EQ(r->status, 200);
          EXPECT_EQ(r->body, "ok");
          EXPECT_EQ(inner.load(), before + 1);
        }
        // The admitted origin is echoed back as sent, not answered with "*". For the others the
        // header must be missing altogether, not merely empty.
        EXPECT_EQ(r->header("Access-Control-Allow-Origin"), admitted ? std::optional(c.origin) : std::nullopt);
        EXPECT_EQ(r->header("Access-Control-Allow-Private-Network"),
                  admitted ? std::optional<std::string>("true") : std::nullopt);
        EXPECT_EQ(r->header("Access-Control-Allow-Headers"),
                  admitted ? std::optional<std::string>("Range") : std::nullopt);
        // Without this list a script could not read Content-Range or Accept-Ranges from a
        // cross-origin reply.
        EXPECT_EQ(r->header("Access-Control-Expose-Headers"),
                  admitted ? std::optional<std::string>("Content-Length, Content-Range, Accept-Ranges") : std::nullopt);
      }
      // A path outside the routes: 404 from the router, with the headers.
      auto r = cl.request("GET", base + "/nothing", headers);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 404);
      // Error replies need the header too, or an admitted page would see a bare network failure in
      // place of the 404.
      EXPECT_EQ(r->has("Access-Control-Allow-Origin"), admitted);
      // OPTIONS answers 204 on any path.
      auto o = cl.request("OPTIONS", base + "/nothing", headers);
      ASSERT_TRUE(o);
      EXPECT_EQ(o->status, 204);
    }
  }
}

}  // namespace
}  // namespace zp::net
