// Over TLS: subtitle side files (only https addresses are fetched), a
// subtitle still on its way when its download is removed, an https download,
// and the TLS handshake limit. The TLS origin is Python's own HTTP server
// behind its ssl module with a certificate made for the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "dl/common.h"
#include "dl/manager.h"
#include "support/testutil.h"

namespace zp::dl {
namespace {

// "/slow/NAME" is a subtitle origin that keeps the client waiting: it
// touches NAME.arrived, sends the headers, and sends NAME's bytes only once
// the test has made NAME.gate.
constexpr const char* kServer = R"(
import http.server, ssl, sys, os, time
os.chdir(sys.argv[1])
class H(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        if self.path.startswith("/redirect?"):
            self.send_response(302)
            self.send_header("Location", self.path[len("/redirect?"):])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path == "/headers.srt":
            body = str(self.headers).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if not self.path.startswith("/slow/"):
            return super().do_GET()
        name = os.path.basename(self.path)
        body = open(name, "rb").read()
        open(name + ".arrived", "w").close()
        try:
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.flush()
            for _ in range(6000):
                if os.path.exists(name + ".gate"): break
                time.sleep(0.01)
            self.wfile.write(body)
        except OSError:
            pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
c.load_cert_chain(sys.argv[2], sys.argv[3])
s.socket = c.wrap_socket(s.socket, server_side=True)
print(s.server_address[1], flush=True)
s.serve_forever()
)";

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(d.path() / "www");
    const std::string cert = d.str("cert.pem"), key = d.str("key.pem");
    const std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
        "-keyout '" +
        key + "' -out '" + cert + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a certificate here";
    test::writeFile(d.path() / "www/bom.vtt", "\xEF\xBB\xBFWEBVTT\n\n00:00.000 --> 00:01.000\nhi\n");
    test::writeFile(d.path() / "www/plain.srt", "1\n00:00:00,000 --> 00:00:01,000\nhi\n");
    test::writeFile(d.path() / "www/huge.srt", std::string(9 << 20, 'x'));
    test::writeFile(d.path() / "www/video.mkv", video);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execlp("python3", "python3", "-c", kServer, d.str("www").c_str(), cert.c_str(), key.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (line.empty()) GTEST_SKIP() << "python3 cannot serve TLS here";
    port_ = line;
    Tuning t;
    t.caFile = cert;
    t.waitScale = 0.002;
    t.tls = 800ms;
    auto made = Manager::New(d.str("dl"), d.str("downloads.json"), t);
    ASSERT_TRUE(made.ok());
    m = made.value();
  }
  void TearDown() override {
    if (m) {
      m->Close();
      EXPECT_TRUE(m->waitIdle(10s));
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string https(const std::string& path) const { return "https://127.0.0.1:" + port_ + path; }
  Item waitState(const std::string& id, const std::string& state) {
    for (int i = 0; i < 3000; ++i) {
      auto it = m->get(id);
      if (it && it->State == state) return *it;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "never " << state;
    return {};
  }

  const std::string video = fixture::pattern(300000, 41);
  test::TempDir d;
  pid_t pid_ = -1;
  std::string port_;
  std::shared_ptr<Manager> m;
};

TEST_F(TlsTest, SubtitleSideFiles) {
  Origin plain([&](const OriginRequest& r, Conn& c) { Origin::serveRange(r, c, video); });
  struct {
    const char* name;
    std::string sub;
    std::string side;  // expected side file, "" for none
    std::string content;
  } cases[] = {
      {"byte-order mark and WEBVTT", https("/bom.vtt"), "a.vtt", "\xEF\xBB\xBFWEBVTT\n\n00:00.000 --> 00:01.000\nhi\n"},
      {"anything else", https("/plain.srt"), "b.srt", "1\n00:00:00,000 --> 00:00:01,000\nhi\n"},
      {"not found", https("/missing.srt"), "", ""},
      {"over the cap", https("/huge.srt"), "d.srt", std::string(8 << 20, 'x')},
      {"plain http is ignored", plain.url("/sub.srt"), "", ""},
  };
  const char* names[] = {"a.mkv", "b.mkv", "c.mkv", "d.mkv", "e.mkv"};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = names[i++];
    auto id = m->Start(R"({"url":")" + plain.url() + R"(","file":")" + file + R"(","subUrl":")" + c.sub + R"("})");
    ASSERT_TRUE(id.ok());
    waitState(id.value(), "done");
    EXPECT_TRUE(m->waitIdle(20s));
    const std::string stem = d.str("dl/" + file.substr(0, 1));
    if (c.side.empty()) {
      EXPECT_FALSE(fs::exists(stem + ".srt"));
      EXPECT_FALSE(fs::exists(stem + ".vtt"));
    } else {
      EXPECT_TRUE(test::readFile(d.str("dl/" + c.side)) == c.content) << fs::file_size(d.str("dl/" + c.side));
    }
  }
  for (const auto& r : plain.requests()) EXPECT_EQ(r.target, "/file") << "no subtitle over plain http";
}

// The subtitle request is a plain one: none of the headers the page gave
// for the video (they may hold its credentials), no User-Agent of ours.
TEST_F(TlsTest, SubtitleRequestCarriesNoneOfTheDownloadsHeaders) {
  Origin plain([&](const OriginRequest& r, Conn& c) { Origin::serveRange(r, c, video); });
  auto id = m->Start(R"({"url":")" + plain.url() + R"(","file":"h.mkv","subUrl":")" + https("/headers.srt") +
                     R"(","headers":{"Cookie":"session=1","X-Token":"abc"}})");
  ASSERT_TRUE(id.ok());
  waitState(id.value(), "done");
  EXPECT_TRUE(m->waitIdle(20s));
  const std::string sent = test::readFile(d.str("dl/h.srt"));
  ASSERT_NE(sent.find("Host: 127.0.0.1:" + port_), std::string::npos) << sent;
  for (const char* name : {"Cookie", "X-Token", "User-Agent"})
    EXPECT_EQ(sent.find(name), std::string::npos) << name << " in\n" << sent;
  EXPECT_EQ(plain.requests().at(0).header("X-Token"), "abc") << "the video's request keeps them";
}

// The user removes a download whose subtitle is still coming. Its side file
// must not appear once the removal has deleted the download's files, whether
// the video was still transferring or already done.
TEST_F(TlsTest, ARemovedDownloadsSubtitleLeavesNoFileBehind) {
  struct {
    const char* name;
    bool videoDone;
  } cases[] = {{"removed while the video transfers", false}, {"removed once the video is done", true}};
  Origin finished([&](const OriginRequest& r, Conn& c) { Origin::serveRange(r, c, video); });
  Origin stalled([&](const OriginRequest&, Conn& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(video.size()) + "\r\n\r\n" + video.substr(0, 1000));
    c.stall();
  });
  const std::string vtt = "WEBVTT\n\n00:00.000 --> 00:01.000\nlate\n";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stem = "late" + std::to_string(++n);
    const std::string sub = stem + ".vtt";
    test::writeFile(d.path() / "www" / sub, vtt);
    // A side file an earlier download of this name left: the removal deletes
    // it, which tells the test that the deletion task is past the side files.
    fs::create_directories(d.path() / "dl");
    test::writeFile(d.path() / "dl" / sub, "earlier");
    const std::string url = c.videoDone ? finished.url() : stalled.url();
    auto id = m->Start(R"({"url":")" + url + R"(","file":")" + stem + R"(.mkv","subUrl":")" + https("/slow/" + sub) +
                       R"("})");
    ASSERT_TRUE(id.ok());
    waitState(id.value(), c.videoDone ? "done" : "running");
    const fs::path arrived = d.path() / "www" / (sub + ".arrived");
    for (int i = 0; i < 2000 && !fs::exists(arrived); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(arrived)) << "the subtitle was never asked for";

    ASSERT_FALSE(m->Remove(id.value()));
    const fs::path side = d.path() / "dl" / sub;
    for (int i = 0; i < 2000 && fs::exists(side); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(fs::exists(side)) << "the removal never deleted the side files";

    // Now the subtitle's bytes go out.
    test::writeFile(d.path() / "www" / (sub + ".gate"), "");
    EXPECT_TRUE(m->waitIdle(20s));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(d.path() / "dl"))
      if (e.path().filename().string().starts_with(stem)) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << "left behind: " << ::testing::PrintToString(left);
  }
}

// A side file is named after its download's stem, which can be another
// download's whole name: "x.mkv" with a subtitle would write "x.srt" over a
// download of that name. The subtitle is skipped instead, and logged.
TEST_F(TlsTest, ASubtitleNeverReplacesAnotherDownloadsFile) {
  test::CaptureLog log;
  const std::string srt = "1\n00:00:00,000 --> 00:00:01,000\nhi\n";
  Origin plain([&](const OriginRequest& r, Conn& c) { Origin::serveRange(r, c, video); });
  Origin held([&](const OriginRequest&, Conn& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(video.size()) + "\r\n\r\n" + video.substr(0, 1000));
    c.stall();
  });
  struct {
    const char* name;
    std::string stem;
    bool othersDone;  // the other download has finished (else it still transfers)
  } cases[] = {{"a finished download", "done1", true}, {"a download still transferring", "busy1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The other download is called exactly what the side file would be.
    auto other =
        m->Start(R"({"url":")" + (c.othersDone ? plain.url() : held.url()) + R"(","file":")" + c.stem + R"(.srt"})");
    ASSERT_TRUE(other.ok());
    waitState(other.value(), c.othersDone ? "done" : "running");
    auto id = m->Start(R"({"url":")" + plain.url() + R"(","file":")" + c.stem + R"(.mkv","subUrl":")" +
                       https("/plain.srt") + R"("})");
    ASSERT_TRUE(id.ok());
    waitState(id.value(), "done");
    const std::string want = "dl " + id.value() + ": subtitle not saved: " + c.stem + ".srt belongs to a download";
    auto logged = [&] {
      const auto lines = log.messages();
      return std::find(lines.begin(), lines.end(), want) != lines.end();
    };
    for (int i = 0; i < 2000 && !logged(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(logged()) << ::testing::PrintToString(log.messages());
    const std::string side = d.str("dl/" + c.stem + ".srt");
    if (c.othersDone) {
      EXPECT_TRUE(test::readFile(side) == video) << "the other download's file was replaced";
    } else {
      EXPECT_FALSE(fs::exists(side)) << "a subtitle took the name the other download is renamed to";
      EXPECT_TRUE(fs::exists(side + ".part"));
    }
    ASSERT_FALSE(m->Remove(other.value()));
  }
  // With the name free again, a subtitle is saved as before.
  auto id =
      m->Start(R"({"url":")" + plain.url() + R"(","file":"free1.mkv","subUrl":")" + https("/plain.srt") + R"("})");
  ASSERT_TRUE(id.ok());
  waitState(id.value(), "done");
  EXPECT_TRUE(m->waitIdle(20s));
  EXPECT_EQ(test::readFile(d.str("dl/free1.srt")), srt);
}

// What came over https is never fetched over plain http, where anyone on
// the way could change it: a redirect there fails the download at once,
// wherever it comes in a chain, and so does a subtitle's.
TEST_F(TlsTest, RedirectsFromHttpsToHttpAreRefused) {
  Origin plain([&](const OriginRequest& r, Conn& c) { Origin::serveRange(r, c, video); });
  // A plain origin whose /up sends the client on to https, which sends it back.
  Origin up([&](const OriginRequest&, Conn& c) {
    c.respond(302, {"Location: " + https("/redirect?" + plain.url("/back"))}, "");
  });
  struct {
    const char* name;
    std::string url;
    bool refused;
    size_t upAsked;  // once: a refusal is not retried
  } cases[] = {
      {"https to http", https("/redirect?" + plain.url("/down")), true, 0},
      {"https to HTTP in capitals", https("/redirect?HTTP://127.0.0.1:" + std::to_string(plain.port()) + "/caps"), true,
       0},
      {"http, https, then http", up.url("/up"), true, 1},
      {"https to https", https("/redirect?" + https("/video.mkv")), false, 0},
      {"http to http", plain.url("/plain"), false, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = plain.count();
    const size_t upBefore = up.count();
    const std::string file = "redir" + std::to_string(n++) + ".mkv";
    auto id = m->Start(R"({"url":")" + c.url + R"(","file":")" + file + R"("})");
    ASSERT_TRUE(id.ok());
    if (c.refused) {
      auto it = waitState(id.value(), "failed");
      EXPECT_EQ(it.Err, "the link redirects from https to http");
      EXPECT_EQ(plain.count(), before) << "the http address was asked";
      EXPECT_FALSE(fs::exists(d.str("dl/" + file)));
    } else {
      waitState(id.value(), "done");
      EXPECT_TRUE(test::readFile(d.str("dl/" + file)) == video);
    }
    EXPECT_EQ(up.count() - upBefore, c.upAsked);
  }
  // A subtitle that is sent on to http is not saved.
  auto id = m->Start(R"({"url":")" + plain.url() + R"(","file":"subbed.mkv","subUrl":")" +
                     https("/redirect?" + plain.url("/plain.srt")) + R"("})");
  ASSERT_TRUE(id.ok());
  waitState(id.value(), "done");
  EXPECT_TRUE(m->waitIdle(20s));
  EXPECT_FALSE(fs::exists(d.str("dl/subbed.srt")));
  for (const auto& r : plain.requests()) EXPECT_NE(r.target, "/plain.srt");
}

TEST_F(TlsTest, AnHttpsDownloadAndAHandshakeThatNeverEnds) {
  auto id = m->Start(R"({"url":")" + https("/video.mkv") + R"(","file":"v.mkv"})").value();
  waitState(id, "done");
  EXPECT_TRUE(test::readFile(d.str("dl/v.mkv")) == video);

  // A server that accepts and never speaks TLS.
  Origin mute([](const OriginRequest&, Conn& c) { c.stall(); });
  auto stuck =
      m->Start(R"({"url":"https://127.0.0.1:)" + std::to_string(mute.port()) + R"(/x","file":"s.mkv"})").value();
  auto it = waitState(stuck, "failed");
  EXPECT_EQ(it.Err, "net/http: TLS handshake timeout");
}

}  // namespace
}  // namespace zp::dl
