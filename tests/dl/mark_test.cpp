// The Mark of the Web's text, as every platform makes it (Windows writes it
// into the file's Zone.Identifier stream).
#include <gtest/gtest.h>

#include <string>

#include "dl/platform.h"

namespace zp::dl {
namespace {

TEST(ZoneIdentifier, TheFinalAddressAndThePage) {
  const std::string head = "[ZoneTransfer]\r\nZoneId=3\r\n";
  struct Case {
    std::string url;
    std::string written;  // "" = no line
  } cases[] = {
      {"https://cdn.example.com/path/video.mkv?token=s3cret&sig=abc#frag",
       "https://cdn.example.com/path/video.mkv?token=s3cret&sig=abc"},
      // No user information: a password never lands beside the file.
      {"http://user:pa55@Media.Example.COM:8080/x.mkv", "http://media.example.com:8080/x.mkv"},
      {"https://host.example?q=1", "https://host.example/?q=1"},
      {"https://host.example", "https://host.example/"},
      {"https://host.example:/x", "https://host.example/x"},
      {"https://[2001:db8::1]:8443/v.mp4", "https://[2001:db8::1]:8443/v.mp4"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000/"},
      {"HTTPS://Upper.Example/Path/A.MKV", "https://upper.example/Path/A.MKV"},
      // Nothing a reader could take another way.
      {"https://a.example\\@b.example/", ""},
      {"ftp://files.example/v.mkv", ""},
      {"file:///C:/x.exe", ""},
      {"not a link", ""},
      {"", ""},
      {"https://", ""},
      {"https:///path", ""},
      {"https://user@/x", ""},
      {"https://ho st.example/", ""},
      {"https://host.example/\r\nZoneId=0", ""},
      {"https://host.example/\nZoneId=0", ""},
      {"https://host.example:80x/", ""},
      {"https://[zz::1]/", ""},
      {"https://[::1/", ""},
      {"https://h\xC3\xA9.example/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.url));
    const std::string line = c.written.empty() ? "" : "HostUrl=" + c.written + "\r\n";
    EXPECT_EQ(zoneIdentifier(c.url, ""), head + line);
    const std::string ref = c.written.empty() ? "" : "ReferrerUrl=" + c.written + "\r\n";
    EXPECT_EQ(zoneIdentifier("", c.url), head + ref);
  }
  // Both, the page first, as browsers write them.
  EXPECT_EQ(zoneIdentifier("https://dl.example.net/a.mkv", "https://zephlora.app/watch?v=1#t=3"),
            head + "ReferrerUrl=https://zephlora.app/watch?v=1\r\nHostUrl=https://dl.example.net/a.mkv\r\n");
}

}  // namespace
}  // namespace zp::dl
