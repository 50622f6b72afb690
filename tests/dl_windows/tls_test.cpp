// An https download in the Windows build: libcurl over Schannel (here Wine's)
// fetching from a TLS origin on 127.0.0.1. The origin is OpenSSL, with a
// certificate authority made for the run that the manager trusts through
// its test-only certificate file; the machine's and the prefix's stores are
// left alone. Certificates from another authority, or for another name, are
// refused.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "dl/manager.h"
#include "dl/platform.h"
#include "dl_windows/finish.h"
#include "net/http.h"
#include "support/testutil.h"

namespace zp::dl {
namespace {

using namespace std::chrono_literals;
using test::pattern;
using test::TempDir;

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A key and its certificate; an authority signs its own.
struct Identity {
  KeyPtr key{nullptr, EVP_PKEY_free};
  CertPtr cert{nullptr, X509_free};
  std::string pem() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  }
};

// issuer null: a certificate authority. san: the leaf's subjectAltName.
Identity makeIdentity(const std::string& cn, const Identity* issuer, const char* san) {
  static std::atomic<long> serial{1};
  Identity id;
  id.key.reset(EVP_RSA_gen(2048));
  id.cert.reset(X509_new());
  X509* x = id.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 2 * 86400);
  X509_set_pubkey(x, id.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  addExt(x, signer, NID_subject_key_identifier, "hash");
  if (issuer) {
    addExt(x, signer, NID_authority_key_identifier, "keyid:always");
    addExt(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(x, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(x, signer, NID_ext_key_usage, "serverAuth");
    addExt(x, signer, NID_subject_alt_name, san);
  } else {
    addExt(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  X509_sign(x, issuer ? issuer->key.get() : id.key.get(), EVP_sha256());
  return id;
}

// HTTPS on 127.0.0.1: every request gets the whole body, then the
// connection closes.
class TlsOrigin {
 public:
  TlsOrigin(const Identity& id, std::string body) : body_(std::move(body)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, id.cert.get());
    SSL_CTX_use_PrivateKey(ctx_, id.key.get());
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 16);
    int len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TlsOrigin() {
    closesocket(listener_);
    acceptor_.join();
    for (auto& t : conns_) t.join();
    SSL_CTX_free(ctx_);
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  int served() const { return served_; }
  // Connections that ended before a request: a failed handshake, or a client
  // that left once it had seen the certificate.
  int unanswered() const { return unanswered_; }

 private:
  void acceptLoop() {
    for (;;) {
      SOCKET s = accept(listener_, nullptr, nullptr);
      if (s == INVALID_SOCKET) return;
      DWORD limit = 20000;
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
      conns_.emplace_back([this, s] { serve(s); });
    }
  }
  void serve(SOCKET s) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, static_cast<int>(s));
    bool asked = false;
    if (SSL_accept(ssl) == 1) {
      std::string req;
      char buf[4096];
      while (!asked) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        asked = req.find("\r\n\r\n") != std::string::npos;
      }
      if (asked) {
        const std::string out =
            "HTTP/1.1 200 OK\r\nContent-Type: video/x-matroska\r\nContent-Length: " + std::to_string(body_.size()) +
            "\r\nConnection: close\r\n\r\n" + body_;
        bool ok = true;
        for (std::string_view rest = out; ok && !rest.empty();) {
          const int n = SSL_write(ssl, rest.data(), static_cast<int>(std::min<size_t>(rest.size(), 1 << 16)));
          ok = n > 0;
          if (ok) rest.remove_prefix(static_cast<size_t>(n));
        }
        if (ok) ++served_;
        SSL_shutdown(ssl);
      }
    }
    if (!asked) ++unanswered_;
    ERR_clear_error();
    SSL_free(ssl);
    closesocket(s);
  }

  std::string body_;
  SSL_CTX* ctx_ = nullptr;
  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // touched by the acceptor only until it ends
  std::atomic<int> served_{0}, unanswered_{0};
};

TEST(WindowsHttps, TrustedAuthorityOnlyAndTheRightName) {
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  const Identity ca = makeIdentity("Zephlora test authority", nullptr, nullptr);
  const Identity other = makeIdentity("Another authority", nullptr, nullptr);
  // libcurl 7.88 over Schannel compares the host only with DNS names, so the
  // address is named as one as well.
  const char* loopback = "IP:127.0.0.1,DNS:127.0.0.1";
  const Identity good = makeIdentity("127.0.0.1", &ca, loopback);
  const Identity stranger = makeIdentity("127.0.0.1", &other, loopback);
  const Identity misnamed = makeIdentity("elsewhere.example", &ca, "DNS:elsewhere.example");
  TempDir dir;
  const std::string caFile = dir.str("ca.pem");
  test::writeFile(toPath(caFile), ca.pem());

  struct {
    const char* name;
    const Identity* server;
    bool accepted;
  } cases[] = {
      {"a certificate of the trusted test authority", &good, true},
      {"a certificate of an authority nobody trusts", &stranger, false},
      {"the trusted authority's certificate for another name", &misnamed, false},
  };
  // Without the test authority the manager leaves the check to Schannel,
  // which under Wine 8 accepts any certificate (Windows' own checks it), so
  // that case proves nothing here and is not among these.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = pattern(3 << 20, ++n);
    TlsOrigin origin(*c.server, body);
    Tuning t;
    t.waitScale = 0.005;
    t.caFile = caFile;
    const std::string folder = dir.str("dl" + std::to_string(n));
    auto m = Manager::New(folder, "", t);
    ASSERT_TRUE(m.ok()) << m.error().message();
    auto id = m.value()->Start(json::Json{{"url", origin.url("/video.mkv")}, {"file", "video.mkv"}}.dump());
    ASSERT_TRUE(id.ok()) << id.error().message();
    auto it = finish(*m.value(), id.value());
    ASSERT_TRUE(it);
    if (c.accepted) {
      ASSERT_EQ(it->State, "done") << it->Err;
      EXPECT_EQ(it->Got, static_cast<int64_t>(body.size()));
      EXPECT_TRUE(test::readFile(toPath(folder + "\\video.mkv")) == body);
    } else {
      EXPECT_EQ(it->State, "failed");
      EXPECT_EQ(origin.served(), 0) << "bytes went out over a connection that should have been refused";
      EXPECT_GT(origin.unanswered(), 0) << "the client never reached the origin";
      EXPECT_EQ(fileSize(folder + "\\video.mkv"), -1);
      // Schannel's own words: the chain or the name, not a connection failure.
      EXPECT_NE(it->Err.find("schannel"), std::string::npos) << it->Err;
    }
    m.value()->Close();
    EXPECT_TRUE(m.value()->waitIdle(30s));
  }
  WSACleanup();
}

}  // namespace
}  // namespace zp::dl
