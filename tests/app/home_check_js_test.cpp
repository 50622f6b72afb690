// The script check of a home-site document, run by V8 (Node) against the
// location a browser gives each address: it must agree with isHomeDocument,
// and hold only in the top-level document.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "app/policy.h"
#include "base/json.h"
#include "support/testutil.h"

namespace zp::app {
namespace {

TEST(HomeDocumentCheck, AgreesWithTheProgramInV8) {
  const std::vector<std::string> addresses = {
      "https://zephlora.app/",
      "https://ZEPHLORA.app/x?y#z",
      "https://zephlora.app:443/",
      "https://www.zephlora.app/",
      "https://a.b.zephlora.app/p",
      "http://zephlora.app/",
      "https://zephlora.app:8443/",
      "https://evilzephlora.app/",
      "https://zephlora.app.evil.test/",
      "https://example.com/",
      "https://user:pw@zephlora.app/",
      "http://127.0.0.1:9/",
      "https://[::1]/",
  };
  json::Json list = json::Json::array();
  for (const std::string& a : addresses) list.push_back(a);
  // Each address as the location of a top-level document and of a frame.
  const std::string script = "const check = new Function('window', 'location', 'return ' + " +
                             json::quote(homeDocumentCheck("Zephlora.App")) +
                             ");\n"
                             "const out = [];\n"
                             "for (const a of " +
                             json::write(list).value() +
                             ") {\n"
                             "  for (const top of [true, false]) {\n"
                             "    const location = new URL(a);\n"
                             "    const window = {}; window.top = top ? window : {};\n"
                             "    out.push(check(window, location));\n"
                             "  }\n"
                             "}\n"
                             "console.log(JSON.stringify(out));\n";
  test::TempDir dir;
  const std::string file = dir.str("check.js");
  test::writeFile(dir.path() / "check.js", script);
  FILE* p = popen(("node " + file + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) output.append(buf.data(), n);
  ASSERT_EQ(pclose(p), 0) << output;
  const auto got = json::Json::parse(output, nullptr, false);
  ASSERT_TRUE(got.is_array()) << output;
  ASSERT_EQ(got.size(), addresses.size() * 2) << output;
  for (size_t i = 0; i < addresses.size(); ++i) {
    SCOPED_TRACE(addresses[i]);
    EXPECT_EQ(got[2 * i].get<bool>(), isHomeDocument(addresses[i], "zephlora.app")) << "top-level";
    EXPECT_FALSE(got[2 * i + 1].get<bool>()) << "in a frame";
  }
}

}  // namespace
}  // namespace zp::app
