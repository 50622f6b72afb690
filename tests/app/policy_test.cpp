#include "app/policy.h"

#include <gtest/gtest.h>

#include <string>

namespace zp::app {
namespace {

const char* name(NewWindow a) {
  switch (a) {
    case NewWindow::Drop: return "Drop";
    case NewWindow::InPlace: return "InPlace";
    case NewWindow::External: return "External";
    case NewWindow::BrowserDefault: return "BrowserDefault";
  }
  return "?";
}

struct Case {
  std::string address;
  NewWindow want;
};

void expectAll(const std::vector<Case>& cases, std::string_view home = "zephlora.app") {
  for (const Case& c : cases)
    EXPECT_STREQ(name(newWindowAction(c.address, home)), name(c.want)) << "address: " << c.address;
}

TEST(NewWindowPolicy, HomeHostNavigatesInPlace) {
  expectAll({
      {"https://zephlora.app/", NewWindow::InPlace},
      {"https://zephlora.app", NewWindow::InPlace},
      {"http://zephlora.app/watch?v=1#t=10", NewWindow::InPlace},
      {"HTTPS://ZEPHLORA.APP/Path", NewWindow::InPlace},  // scheme and host in any case
      {"hTtPs://Zephlora.App/", NewWindow::InPlace},
      {"https://zephlora.app:8443/x", NewWindow::InPlace},  // the port is not part of the host
      {"https://zephlora.app:443", NewWindow::InPlace},
      {"https://zephlora.app:/", NewWindow::InPlace},  // empty port is allowed
      {"https://user:pw@zephlora.app/", NewWindow::InPlace},
      {"https://zephlora.app?q=a:b@c", NewWindow::InPlace},  // the query ends the authority
      {"https://zephlora.app/a b", NewWindow::InPlace},
  });
}

TEST(NewWindowPolicy, OtherHostsGoToTheDefaultBrowser) {
  expectAll({
      {"https://example.com/", NewWindow::External},
      {"https://www.zephlora.app/", NewWindow::External},  // subdomains are other sites
      {"https://cdn.Zephlora.App/", NewWindow::External},
      {"https://zephlora.app.evil.com/", NewWindow::External},
      {"https://zephlora.apps/", NewWindow::External},
      {"https://ephlora.app/", NewWindow::External},
      {"https://zephlora.app./", NewWindow::External},  // a trailing dot is another origin
      {"https://evil.com/zephlora.app", NewWindow::External},
      {"https://evil.com?zephlora.app", NewWindow::External},
      {"https://evil.com#@zephlora.app", NewWindow::External},
      // The host is what follows the user information.
      {"https://zephlora.app@evil.com/", NewWindow::External},
      {"https://zephlora.app:443@evil.com/", NewWindow::External},
      {"http://[::1]:8080/", NewWindow::External},
      {"http://[2001:db8::1]/", NewWindow::External},
      {"http://127.0.0.1:5173/", NewWindow::External},
      {"https://xn--zphlora-dya.app/", NewWindow::External},
      {"https://zéphlora.app/", NewWindow::External},
  });
}

TEST(NewWindowPolicy, MailGoesToTheMailProgram) {
  expectAll({
      {"mailto:someone@example.com", NewWindow::External},
      {"MAILTO:someone@example.com?subject=Hi%20there", NewWindow::External},
      {"mailto:", NewWindow::External},
  });
}

TEST(NewWindowPolicy, TheBrowsersOwnSchemesAndRelativeAddressesAreLeftToIt) {
  expectAll({
      {"", NewWindow::BrowserDefault},  // window.open() without an address
      {"about:blank", NewWindow::BrowserDefault},
      {"blob:https://zephlora.app/5e4c-11", NewWindow::BrowserDefault},
      {"data:text/html,<b>hi</b>", NewWindow::BrowserDefault},
      {"javascript:void 0", NewWindow::BrowserDefault},
      {"/watch?v=1", NewWindow::BrowserDefault},
      {"watch", NewWindow::BrowserDefault},
      {"?a=b:c", NewWindow::BrowserDefault},
      {"#frag:x", NewWindow::BrowserDefault},
      {"a/b:c", NewWindow::BrowserDefault},  // a colon after the first slash is not a scheme
  });
}

// A browser hands any other scheme to the system, which runs whatever
// handles it (ms-msdt: ran a diagnostics tool with the page's arguments,
// search-ms: opens a search of a remote share): such requests are dropped,
// and so are network paths, which name a share rather than a page.
TEST(NewWindowPolicy, OtherSchemesAndNetworkPathsAreDropped) {
  expectAll({
      {"ms-msdt:/id PCWDiagnostic /skip force", NewWindow::Drop},
      {"search-ms:query=x&crumb=location:\\\\evil.example\\share", NewWindow::Drop},
      {"search:query=x", NewWindow::Drop},
      {"file:///C:/Windows/System32/calc.exe", NewWindow::Drop},
      {"FILE://evil.example/share/x.exe", NewWindow::Drop},
      {"ftp://zephlora.app/", NewWindow::Drop},
      {"ms-settings:privacy", NewWindow::Drop},
      {"vscode://file/x", NewWindow::Drop},
      {"steam://run/1", NewWindow::Drop},
      {"tel:+123", NewWindow::Drop},
      {"intent://x#Intent;end", NewWindow::Drop},
      {"\\\\evil.example\\share\\x.exe", NewWindow::Drop},
      {"\\\\?\\UNC\\evil.example\\share", NewWindow::Drop},
      {"//evil.example/share", NewWindow::Drop},
      {"/\\evil.example\\share", NewWindow::Drop},
      {"\\/evil.example/share", NewWindow::Drop},
  });
}

TEST(NewWindowPolicy, AddressesThatDoNotParseAreDropped) {
  expectAll({
      {":zephlora.app", NewWindow::Drop},           // empty scheme
      {"1https://zephlora.app/", NewWindow::Drop},  // scheme must start with a letter
      {"ht tp://zephlora.app/", NewWindow::Drop},
      {"https://zephlora.app/%zz", NewWindow::Drop},  // bad escapes, anywhere
      {"https://zephlora.app/%4", NewWindow::Drop},
      {"mailto:a%", NewWindow::Drop},
      {std::string("https://zephlora.app/\0x", 24), NewWindow::Drop},  // control characters
      {"https://zephlora.app/\n", NewWindow::Drop},
      {"https://zeph\tlora.app/", NewWindow::Drop},  // a browser strips tabs: never guess
      {"https://zephlora.app\x7f/", NewWindow::Drop},
      // Authorities a browser would read differently from a plain reading.
      {"https://evil.com\\@zephlora.app/", NewWindow::Drop},
      {"https://zephlora.app\\evil.com/", NewWindow::Drop},
      {"https://zephlora%2eapp/", NewWindow::Drop},
      {"https://a@b@zephlora.app/", NewWindow::Drop},
      {"https://zephlora .app/", NewWindow::Drop},
      {"https://zephlora.app:abc/", NewWindow::Drop},  // ports: digits that fit 16 bits
      {"https://zephlora.app:65536/", NewWindow::Drop},
      {"https://zephlora.app:000443/", NewWindow::Drop},
      {"https://zephlora.app:1:2/", NewWindow::Drop},
      {"http://[::1/", NewWindow::Drop},  // IPv6 literals
      {"http://[zephlora.app]/", NewWindow::Drop},
      {"http://[::1]x/", NewWindow::Drop},
      {"http://::1/", NewWindow::Drop},
      // http and https name a host; without one a browser would guess one.
      {"https:zephlora.app", NewWindow::Drop},
      {"https:///zephlora.app/", NewWindow::Drop},
      {"https://", NewWindow::Drop},
      {"http://:80/", NewWindow::Drop},
      {"https://user@/", NewWindow::Drop},
  });
}

TEST(NewWindowPolicy, ComparesWithTheConfiguredHost) {
  expectAll(
      {
          {"http://127.0.0.1:5173/", NewWindow::InPlace},
          {"https://zephlora.app/", NewWindow::External},
      },
      "127.0.0.1");
  expectAll(
      {
          {"https://Staging.Example.org/", NewWindow::InPlace},
          {"https://example.org/", NewWindow::External},
      },
      "staging.example.org");
}

// Which documents are the home site's: https on the default port, the home
// host or a subdomain; and where the main window may go.
TEST(HomeSite, DocumentsAndTopLevelNavigations) {
  struct Row {
    std::string address;
    bool home;
    Navigation nav;
    std::string origin;
  } rows[] = {
      {"https://zephlora.app/", true, Navigation::Allow, "https://zephlora.app"},
      {"https://zephlora.app/watch?v=1#t", true, Navigation::Allow, "https://zephlora.app"},
      {"HTTPS://Zephlora.APP/x", true, Navigation::Allow, "https://zephlora.app"},
      {"https://zephlora.app:443/", true, Navigation::Allow, "https://zephlora.app"},
      {"https://zephlora.app:/", true, Navigation::Allow, "https://zephlora.app"},
      {"https://www.zephlora.app/", true, Navigation::Allow, "https://www.zephlora.app"},
      {"https://a.b.zephlora.app/", true, Navigation::Allow, "https://a.b.zephlora.app"},
      {"https://user@zephlora.app/", true, Navigation::Allow, "https://zephlora.app"},
      // Not the home site.
      {"http://zephlora.app/", false, Navigation::External, "http://zephlora.app"},
      {"https://zephlora.app:8443/", false, Navigation::External, "https://zephlora.app:8443"},
      {"https://evilzephlora.app/", false, Navigation::External, "https://evilzephlora.app"},
      {"https://zephlora.app.evil.test/", false, Navigation::External, "https://zephlora.app.evil.test"},
      {"https://.zephlora.app/", false, Navigation::External, "https://.zephlora.app"},
      {"https://zephlora.app./", false, Navigation::External, "https://zephlora.app."},
      {"https://example.com/", false, Navigation::External, "https://example.com"},
      {"http://127.0.0.1:9/x", false, Navigation::External, "http://127.0.0.1:9"},
      {"https://[::1]/", false, Navigation::External, "https://[::1]"},
      {"mailto:someone@example.com", false, Navigation::External, "mailto:"},
      {"about:blank", false, Navigation::Drop, "about:"},
      {"data:text/html,<p>x", false, Navigation::Drop, "data:"},
      {"blob:https://zephlora.app/1", false, Navigation::Drop, "blob:"},
      {"javascript:alert(1)", false, Navigation::Drop, "javascript:"},
      {"file:///C:/Windows/win.ini", false, Navigation::Drop, "file:"},
      {"ms-msdt:/id", false, Navigation::Drop, "ms-msdt:"},
      {"search-ms:query=x", false, Navigation::Drop, "search-ms:"},
      {"https://zephlora.app/%zz", false, Navigation::Drop, ""},
      {"https://zeph lora.app/", false, Navigation::Drop, ""},
      {"/relative", false, Navigation::Drop, ""},
      {"", false, Navigation::Drop, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.address);
    EXPECT_EQ(isHomeDocument(r.address, "zephlora.app"), r.home);
    EXPECT_EQ(static_cast<int>(navigationAction(r.address, "zephlora.app")), static_cast<int>(r.nav));
    EXPECT_EQ(originOf(r.address), r.origin);
  }
  EXPECT_FALSE(isHomeDocument("https://zephlora.app/", ""));
}

}  // namespace
}  // namespace zp::app
