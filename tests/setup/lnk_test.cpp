// The application id in a shell link's property store block. The expected
// bytes are laid out here from the link and property store formats, field by
// field, apart from the code under test.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "setup/lnk.h"

namespace zp::setup {
namespace {

std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
std::string le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string utf16(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) out += le16(static_cast<uint16_t>(c));
  return out;
}
std::string block(uint32_t signature, const std::string& body) {
  return le32(8 + body.size()) + le32(signature) + body;
}

// A link as the shell writes one: header with flags, an id list, link info,
// a working folder and an icon location, then extra data ended by a zero.
std::string link(const std::string& extra) {
  const uint32_t flags = 0x1 | 0x2 | 0x10 | 0x40 | 0x80;  // id list, link info, working dir, icon, unicode
  std::string h = le32(0x4C) + std::string(16, '\x01') + le32(flags) + std::string(0x4C - 24, '\0');
  const std::string ids = le16(6) + le16(4) + "ab" + le16(0);  // one item and the list's end
  const std::string info = le32(12) + std::string(8, 'i');
  const std::u16string dir = u"C:\\Programs\\Zephlora", icon = u"C:\\Programs\\Zephlora\\zephlora.exe";
  return h + ids + info + le16(static_cast<uint16_t>(dir.size())) + utf16(dir) +
         le16(static_cast<uint16_t>(icon.size())) + utf16(icon) + extra + le32(0);
}

// The property store block that holds System.AppUserModel.ID, by the format.
std::string idBlock(std::u16string_view id) {
  std::string value = le16(0x1F) + le16(0) + le32(static_cast<uint32_t>(id.size() + 1)) + utf16(id) + le16(0);
  while (value.size() % 4) value.push_back('\0');
  const std::string named = le32(static_cast<uint32_t>(9 + value.size())) + le32(5) + std::string(1, '\0') + value;
  const std::string fmtid("\x55\x28\x4C\x9F\x79\x9F\x39\x4B\xA8\xD0\xE1\xD4\x2D\xE1\xD5\xF3", 16);
  const std::string storage =
      le32(static_cast<uint32_t>(24 + named.size() + 4)) + le32(0x53505331) + fmtid + named + le32(0);
  return block(0xA0000009, storage + le32(0));
}

const std::string kKnownFolder = block(0xA000000B, std::string(20, 'k'));
const std::string kSpecialFolder = block(0xA0000005, std::string(8, 's'));

TEST(ShortcutAppId, WrittenByTheFormat) {
  struct Case {
    const char* what;
    std::string extra;      // the blocks before
    std::string extraKept;  // the blocks after, before the id's
  } cases[] = {
      {"no extra data", "", ""},
      {"other blocks kept in order", kKnownFolder + kSpecialFolder, kKnownFolder + kSpecialFolder},
      {"an earlier id replaced", kKnownFolder + idBlock(u"Old.App") + kSpecialFolder, kKnownFolder + kSpecialFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = withAppUserModelId(link(c.extra), u"Zephlora.App");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value(), link(c.extraKept + idBlock(u"Zephlora.App")));
    const auto back = appUserModelId(got.value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), std::u16string(u"Zephlora.App"));
  }
}

TEST(ShortcutAppId, Read) {
  // An id whose text pads to the boundary, and one beside another property.
  EXPECT_EQ(appUserModelId(link(idBlock(u"Zephlora.Ap"))).value(), std::u16string(u"Zephlora.Ap"));
  EXPECT_EQ(appUserModelId(link(kKnownFolder)).value(), std::nullopt);
  EXPECT_EQ(appUserModelId(link("")).value(), std::nullopt);
  // A store of another format id holds no application id.
  const std::string other =
      block(0xA0000009, le32(24 + 4) + le32(0x53505331) + std::string(16, 'x') + le32(0) + le32(0));
  EXPECT_EQ(appUserModelId(link(other)).value(), std::nullopt);
}

TEST(ShortcutAppId, NotALink) {
  const std::string good = link(kKnownFolder);
  const std::string cases[] = {
      "",
      "not a link at all, but longer than a header could be: 0123456789012345678901234567890123456789012345",
      good.substr(0, 0x4C + 3),                          // cut inside the id list
      good.substr(0, good.size() - 4),                   // no terminal block
      good.substr(0, good.size() - 4 - 10) + le32(0),    // a block cut short
      link(block(0xA0000009, std::string(12, '\xff'))),  // a broken property store
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c.size());
    EXPECT_FALSE(appUserModelId(c).ok());
    if (c != cases[5]) {
      EXPECT_FALSE(withAppUserModelId(c, u"Zephlora.App").ok());
    }
  }
}

}  // namespace
}  // namespace zp::setup
