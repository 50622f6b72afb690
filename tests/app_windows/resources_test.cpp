// The program's resources, linked into this suite as into the program.
#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <span>
#include <string>

#include "base/win.h"

namespace {

// A null module handle means the running executable, so this finds what was linked into the suite.
// The span is a view into the loaded image, not a copy: nothing has to be freed, and it stays
// valid for the life of the process. A resource that is not found gives an empty span, so callers
// check the size before they read.
std::span<const unsigned char> resource(LPCWSTR name, LPCWSTR type) {
  HRSRC r = FindResourceW(nullptr, name, type);
  if (!r) return {};
  HGLOBAL g = LoadResource(nullptr, r);
  return {static_cast<const unsigned char*>(LockResource(g)), SizeofResource(nullptr, r)};
}

// PNG stores its integers with the high byte first, so the value is put together byte by byte: 00
// 00 01 00 gives 1 << 8, which is 256.
uint32_t be32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

#pragma pack(push, 2)
struct GroupHeader {
  WORD reserved, type, count;
};
// The fields add up to 4 + 4 + 4 + 2 = 14 bytes, the size of an entry in the resource. Without the
// two-byte packing the compiler would pad this to 16, and e[i] would drift from the second entry
// on.
struct GroupEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bitCount;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

TEST(Resources, IconGroupTwoHoldsSevenPngImages) {
  const auto group = resource(MAKEINTRESOURCEW(2), RT_GROUP_ICON);
  ASSERT_GE(group.size(), sizeof(GroupHeader));
  const auto* h = reinterpret_cast<const GroupHeader*>(group.data());
  EXPECT_EQ(h->type, 1);
  ASSERT_EQ(h->count, 7);
  ASSERT_EQ(group.size(), sizeof(GroupHeader) + 7 * sizeof(GroupEntry));
  const auto* e = reinterpret_cast<const GroupEntry*>(group.data() + sizeof(GroupHeader));
  std::set<uint32_t> sizes;
  for (int i = 0; i < 7; ++i) {
    // One byte cannot hold 256, so the format writes 0 for it.
    const uint32_t size = e[i].width == 0 ? 256 : e[i].width;
    EXPECT_EQ(e[i].height, e[i].width);
    EXPECT_EQ(e[i].bitCount, 32);
    const auto image = resource(MAKEINTRESOURCEW(e[i].id), RT_ICON);
    ASSERT_EQ(image.size(), e[i].bytes) << size;
    // The fixed offsets read below need this much: an 8-byte signature and the IHDR chunk of 4 + 4
    // + 13 + 4 bytes make 33.
    ASSERT_GT(image.size(), 33u) << size;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data()), 8), "\x89PNG\r\n\x1a\n") << size;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data()) + 12, 4), "IHDR");
    EXPECT_EQ(be32(image.data() + 16), size) << "width";
    EXPECT_EQ(be32(image.data() + 20), size) << "height";
    EXPECT_EQ(image[24], 8) << "bits per channel";
    EXPECT_EQ(image[25], 6) << "RGBA";
    sizes.insert(size);
  }
  // Each entry adds its size, so seven entries with a repeated size would leave fewer than seven
  // values here.
  EXPECT_EQ(sizes, (std::set<uint32_t>{16, 24, 32, 48, 64, 128, 256}));
}

TEST(Resources, TheSystemDrawsTheIcon) {
  for (const int size : {16, 32, 48, 256}) {
    HICON icon =
        static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(2), IMAGE_ICON, size, size, 0));
    ASSERT_NE(icon, nullptr) << size;
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bm{};
    GetObjectW(info.hbmColor, sizeof bm, &bm);
    EXPECT_EQ(bm.bmWidth, size);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }
}

// For strings the length counts the closing null, so it is dropped: "1.3.0" is reported as 6 and
// returned as 5 characters. A missing name gives a visible marker, which makes the comparison fail
// with a readable message.
std::wstring versionString(const std::vector<unsigned char>& block, const wchar_t* name) {
  wchar_t* value = nullptr;
  UINT len = 0;
  const std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
  if (!VerQueryValueW(block.data(), path.c_str(), reinterpret_cast<void**>(&value), &len) || !value) return L"<none>";
  return std::wstring(value, len > 0 ? len - 1 : 0);
}

TEST(Resources, VersionInformation) {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe, &ignored);
  ASSERT_GT(size, 0u);
  std::vector<unsigned char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe, 0, size, block.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  // Each half packs two numbers, the high word first: 0x00010003 is 1 and 3, and the zero below
  // stands for the last two parts, hence 1.3.0.0.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010003u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010003u);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  EXPECT_EQ(versionString(block, L"FileVersion"), L"1.3.0");
  EXPECT_EQ(versionString(block, L"ProductVersion"), L"1.3.0");
  EXPECT_EQ(versionString(block, L"ProductName"), L"Zephlora");
  EXPECT_EQ(versionString(block, L"OriginalFilename"), L"zephlora.exe");
}

TEST(Resources, Manifest) {
  const auto m = resource(MAKEINTRESOURCEW(1), RT_MANIFEST);
  const std::string text(reinterpret_cast<const char*>(m.data()), m.size());
  ASSERT_FALSE(text.empty());
  // Every value the program must declare, as the system reads them.
  for (const char* want : {
           R"(<assemblyIdentity type="win32" name="Zephlora" version="1.1.0.0"/>)",
           R"(<description>Zephlora</description>)",
           R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
           R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",
           R"(>true/pm</dpiAware>)",
           R"(>PerMonitorV2</dpiAwareness>)",
           R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
           R"(processorArchitecture="*" publicKeyToken="6595b64144ccf1df" language="*"/>)",
       })
    EXPECT_NE(text.find(want), std::string::npos) << want;
  // The system applied it: the process is DPI aware.
  EXPECT_TRUE(IsProcessDPIAware());
}

}  // namespace
