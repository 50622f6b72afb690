/*
 * Checks the window's default size, the 44-byte record its placement is saved in, and the steps
 * that restore, save and cover a monitor with it. The size and codec tests call plain functions on
 * values; the file tests go through a temporary folder. The window tests run Geometry against
 * FakeWindow, which holds a style and a placement, answers from a fixed list of monitors and
 * records the calls made on it. sample() is the shared starting record, and most tests change one
 * thing in it and look at what comes out.
 */
#include "app/geometry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "support/testutil.h"

namespace zp::app {
namespace {

namespace fs = std::filesystem;

// The rows follow one rule: 1440 by 900 scaled by dpi / 96, each side capped at 90 % of the work
// area, with fractions cut off. The minimum is 800 by 500 scaled the same way. Maximize is
// suggested when the unscaled work area is under 1300 wide or under 760 high.
TEST(DefaultSize, WorkedTable) {
  struct Case {
    Rect work;
    uint32_t dpi;
    DefaultSize want;
  };
  // Second row: 144 / 96 is 1.5, so the width is 2160, under the cap of 2304, while the height of
  // 1350 is cut to 90 % of 1400, which is 1260. An area that counts as none gives 1152 by 648,
  // which is 90 % of 1280 by 720, and since 1280 is under 1300 it also suggests maximizing.
  const Case cases[] = {
      {{0, 0, 1920, 1040}, 96, {1440, 900, 800, 500, false}},
      {{0, 0, 2560, 1400}, 144, {2160, 1260, 1200, 750, false}},
      {{0, 0, 1366, 728}, 96, {1229, 655, 800, 500, true}},
      {{0, 0, 1280, 984}, 120, {1152, 885, 1000, 625, true}},
      {{0, 0, 0, 0}, 96, {1152, 648, 800, 500, true}},
      // A work area that does not start at the origin (taskbar on the left or top).
      {{62, 40, 1982, 1080}, 96, {1440, 900, 800, 500, false}},
      // No DPI from the system, or one below 96: no scaling.
      {{0, 0, 1920, 1040}, 0, {1440, 900, 800, 500, false}},
      {{0, 0, 1920, 1040}, 72, {1440, 900, 800, 500, false}},
      // An inverted or empty area counts as none.
      {{100, 0, 50, 1040}, 96, {1152, 648, 800, 500, true}},
      {{0, 500, 1920, 500}, 96, {1152, 648, 800, 500, true}},
      // The minimum is capped by the whole work area, the window by 90 % of it.
      {{0, 0, 700, 450}, 96, {630, 405, 700, 450, true}},
      // Exactly at the maximize thresholds: not maximized.
      {{0, 0, 1300, 760}, 96, {1170, 684, 800, 500, false}},
      {{0, 0, 1299, 1040}, 96, {1169, 900, 800, 500, true}},
      // 4K at 150 %: 1440 x 1.5 = 2160, trunc of the double product.
      {{0, 0, 3840, 2080}, 144, {2160, 1350, 1200, 750, false}},
      {{0, 0, 3840, 2080}, 192, {2880, 1800, 1600, 1000, false}},
      {{0, 0, 1920, 1040}, 168, {1728, 936, 1400, 875, true}},  // 175 %: 1920 / 1.75 < 1300
  };
  for (const Case& c : cases) {
    const DefaultSize got = defaultSize(c.work, c.dpi);
    // The fields are printed by hand so that a failing row can be recognized by its work area and
    // DPI.
    EXPECT_EQ(got, c.want) << c.work.Right - c.work.Left << "x" << c.work.Bottom - c.work.Top << " at " << c.dpi
                           << " gave " << got.Width << "x" << got.Height << " min " << got.MinWidth << "x"
                           << got.MinHeight << " max " << got.Maximize;
  }
}

// Flags is deliberately not zero, so a test can tell whether it was kept or cleared. The negative
// coordinates exercise signed encoding and put the centre, (-1050, 590), on FakeWindow's second
// monitor. Length is left at its default, which the codec test shows to be 44.
WindowPlacement sample() {
  WindowPlacement p;
  p.Flags = 2;
  p.ShowCmd = kShowNormal;
  p.MinPosition = {-32000, -32000};
  p.MaxPosition = {-1, -1};
  p.NormalPosition = {-1800, 120, -300, 1060};  // on a monitor left of the primary one
  return p;
}

TEST(PlacementCodec, LittleEndianLayout) {
  const auto b = encodePlacement(sample());
  // Spelled out byte by byte so that a change of field order or width fails even when encoding and
  // decoding still agree with each other. Negative values are two's complement, low byte first:
  // -32000 is 0xffff8300, stored as 00 83 ff ff, and -1800 is 0xfffff8f8.
  const unsigned char want[kPlacementSize] = {
      44,   0,    0,    0,    2,    0,    0,    0,    1, 0, 0, 0,  // Length, Flags, ShowCmd
      0x00, 0x83, 0xff, 0xff, 0x00, 0x83, 0xff, 0xff,              // MinPosition
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,              // MaxPosition
      0xf8, 0xf8, 0xff, 0xff, 120,  0,    0,    0,                 // Left, Top
      0xd4, 0xfe, 0xff, 0xff, 0x24, 0x04, 0,    0,                 // Right, Bottom
  };
  EXPECT_EQ(std::vector<unsigned char>(b.begin(), b.end()),
            std::vector<unsigned char>(std::begin(want), std::end(want)));
  EXPECT_EQ(decodePlacement(b), sample());
}

TEST(PlacementCodec, OnlyExactly44Bytes) {
  const auto b = encodePlacement(sample());
  std::vector<unsigned char> longer(b.begin(), b.end());
  longer.push_back(0);
  // One byte short and one byte long are both refused, though the longer one starts with a
  // complete valid record. placementToRestore must refuse them as well, since it takes raw bytes
  // too.
  EXPECT_FALSE(decodePlacement(std::span(b).first(43)));
  EXPECT_FALSE(decodePlacement(longer));
  EXPECT_FALSE(decodePlacement({}));
  EXPECT_FALSE(placementToRestore(std::span(b).first(43)));
  EXPECT_FALSE(placementToRestore(longer));
}

TEST(PlacementCodec, RestoreRules) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing. Each gets a fresh
    // sample(), so no row sees another row's change.
    void (*change)(WindowPlacement&);
    bool accepted;
    uint32_t showCmd;  // when accepted
  };
  const Case cases[] = {
      {"as saved", [](WindowPlacement&) {}, true, kShowNormal},
      {"maximized stays maximized", [](WindowPlacement& p) { p.ShowCmd = kShowMaximized; }, true, kShowMaximized},
      {"minimized becomes normal", [](WindowPlacement& p) { p.ShowCmd = kShowMinimized; }, true, kShowNormal},
      {"hidden becomes normal", [](WindowPlacement& p) { p.ShowCmd = 0; }, true, kShowNormal},
      {"odd value becomes normal", [](WindowPlacement& p) { p.ShowCmd = 0xffffffff; }, true, kShowNormal},
      {"wrong Length", [](WindowPlacement& p) { p.Length = 40; }, false, 0},
      {"zero Length", [](WindowPlacement& p) { p.Length = 0; }, false, 0},
      {"exactly 200 x 150",
       [](WindowPlacement& p) {
         // The smallest size accepted: 100 - (-100) is 200 wide and 100 - (-50) is 150 high. The
         // next two rows take one pixel off each side in turn.
         p.NormalPosition = {-100, -50, 100, 100};
       },
       true, kShowNormal},
      {"199 wide",
       [](WindowPlacement& p) {
         p.NormalPosition = {-100, -50, 99, 100};
       },
       false, 0},
      {"149 high",
       [](WindowPlacement& p) {
         p.NormalPosition = {-100, -50, 100, 99};
       },
       false, 0},
      {"inverted",
       [](WindowPlacement& p) {
         p.NormalPosition = {1000, 800, 0, 0};
       },
       false, 0},
      {"all zero rectangle", [](WindowPlacement& p) { p.NormalPosition = {}; }, false, 0},
      // A width past 32 bits wraps negative, as in the system's own arithmetic.
      {"width wraps",
       [](WindowPlacement& p) {
         // INT32_MAX - INT32_MIN is 2^32 - 1, which is -1 in 32 bits and so below the minimum
         // width. Computed in 64 bits, the width would pass as huge and the record would be
         // accepted.
         p.NormalPosition = {INT32_MIN, 0, INT32_MAX, 600};
       },
       false, 0},
  };
  for (const Case& c : cases) {
    WindowPlacement p = sample();
    c.change(p);
    const auto got = placementToRestore(encodePlacement(p));
    // ASSERT, because the lines below dereference the result; a refused row ends at the continue.
    ASSERT_EQ(got.has_value(), c.accepted) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->ShowCmd, c.showCmd) << c.what;
    // The sample carries Flags 2, so this shows that saved flags are dropped on restoring, while
    // the three positions pass through unchanged.
    EXPECT_EQ(got->Flags, 0u) << c.what;
    EXPECT_EQ(got->MinPosition, p.MinPosition) << c.what;
    EXPECT_EQ(got->MaxPosition, p.MaxPosition) << c.what;
    EXPECT_EQ(got->NormalPosition, p.NormalPosition) << c.what;
  }
}

// The stream is a temporary, closed at the end of the statement, so the bytes are on file before
// the caller reads them back. An existing file is truncated first, and an empty vector leaves an
// empty file.
void writeBytes(const fs::path& path, const std::vector<unsigned char>& b) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A file that cannot be opened gives an empty vector, so a missing file shows up as a size or
// content mismatch in the caller.
std::vector<unsigned char> readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PlacementFile, ReadsOnlyWholeValidRecords) {
  test::TempDir dir;
  const std::string path = placementPath(dir.str());
  EXPECT_EQ(fs::path(path).filename(), "window.dat");
  EXPECT_FALSE(readPlacementFile(path)) << "missing";

  const auto good = encodePlacement(sample());
  std::vector<unsigned char> bytes(good.begin(), good.end());
  writeBytes(path, bytes);
  ASSERT_TRUE(readPlacementFile(path));
  EXPECT_EQ(readPlacementFile(path)->NormalPosition, sample().NormalPosition);

  writeBytes(path, std::vector<unsigned char>(bytes.begin(), bytes.end() - 1));
  EXPECT_FALSE(readPlacementFile(path)) << "43 bytes";
  bytes.push_back(0);
  writeBytes(path, bytes);
  EXPECT_FALSE(readPlacementFile(path)) << "45 bytes";
  // 0x2c is 44, so the first byte looks like the start of a good Length, but the whole field reads
  // 0x2c2c2c2c and the size is 1 MiB instead of 44 bytes.
  writeBytes(path, std::vector<unsigned char>(1 << 20, 0x2c));
  EXPECT_FALSE(readPlacementFile(path)) << "a large file of garbage";
  writeBytes(path, {});
  EXPECT_FALSE(readPlacementFile(path)) << "empty";
  EXPECT_TRUE(fs::exists(path)) << "an unfit file is left alone";

  // The file has to go first, as a directory cannot be created under a name that a file holds.
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_FALSE(readPlacementFile(path)) << "a folder in its place";
  EXPECT_FALSE(writePlacementFile(path, sample()));
}

TEST(PlacementFile, WriteReplaces) {
  test::TempDir dir;
  const std::string path = placementPath(dir.str());
  // Longer than a record on purpose: a write that only overwrote the start would leave 56 old
  // bytes behind, and the file would then be refused for its size.
  writeBytes(path, std::vector<unsigned char>(100, 0xff));
  ASSERT_TRUE(writePlacementFile(path, sample()));
  const auto want = encodePlacement(sample());
  EXPECT_EQ(readBytes(path), std::vector<unsigned char>(want.begin(), want.end()));
  // A missing parent folder is reported as a failure and not created.
  EXPECT_FALSE(writePlacementFile(dir.str() + "/missing/window.dat", sample()));
}

// A window as the rules see it, with every call recorded.
struct FakeWindow : WindowOps {
  intptr_t styleValue = 0x16CF0000;  // visible, clip siblings, overlapped window
  WindowPlacement placement = sample();
  bool placementFails = false;
  // The first entry is the primary monitor and also the fallback of nearestMonitor(). The second
  // lies to its left and has another height, so covering the wrong one shows in both x and h.
  std::vector<Rect> monitors = {{0, 0, 1920, 1080}, {-1920, 0, 0, 1200}};
  bool monitorInfoFails = false;
  struct Pos {
    int x, y, w, h;
    uint32_t flags;
  };
  std::vector<Pos> positions;
  std::vector<WindowPlacement> applied;
  int darkCalls = 0;

  intptr_t style() override { return styleValue; }
  void setStyle(intptr_t s) override { styleValue = s; }
  bool getPlacement(WindowPlacement& p) override {
    if (placementFails) return false;
    p = placement;
    return true;
  }
  // Also becomes the current placement, so a later getPlacement() or nearestMonitor() sees what
  // was applied, as with a real window.
  bool setPlacement(const WindowPlacement& p) override {
    applied.push_back(p);
    placement = p;
    return true;
  }
  std::optional<MonitorInfo> nearestMonitor() override {
    if (monitorInfoFails) return std::nullopt;
    // The monitor holding the centre of the normal rectangle.
    const Rect& r = placement.NormalPosition;
    const int cx = (r.Left + r.Right) / 2, cy = (r.Top + r.Bottom) / 2;
    // Right and Bottom are exclusive, so a centre at x = 0 belongs to the primary monitor only.
    for (const Rect& m : monitors)
      if (cx >= m.Left && cx < m.Right && cy >= m.Top && cy < m.Bottom) return MonitorInfo{m, m};
    return MonitorInfo{monitors[0], monitors[0]};
  }
  bool onSomeMonitor(const Rect& r) override {
    // Strict comparisons: a rectangle that merely touches a monitor's edge does not count as being
    // on it.
    for (const Rect& m : monitors)
      if (r.Left < m.Right && m.Left < r.Right && r.Top < m.Bottom && m.Top < r.Bottom) return true;
    return false;
  }
  // Only recorded; the placement stays as it was, so tests that need the full-screen rectangle
  // there set it themselves.
  void setPos(int x, int y, int w, int h, uint32_t flags) override { positions.push_back({x, y, w, h, flags}); }
  void darkTitleBar() override { ++darkCalls; }
};

TEST(GeometryWindow, CreatedRestoresSavedPlacementBeforeMaximizing) {
  test::TempDir dir;
  WindowPlacement saved = sample();
  saved.ShowCmd = kShowMaximized;
  saved.Flags = 7;
  ASSERT_TRUE(writePlacementFile(placementPath(dir.str()), saved));

  FakeWindow w;
  // Differs from the saved rectangle, so the check on NormalPosition below can tell which of the
  // two was applied.
  w.placement = WindowPlacement{44, 0, kShowNormal, {}, {}, {240, 100, 1680, 1000}};
  Geometry g(dir.str(), /*maximize=*/true);
  g.windowCreated(w);
  EXPECT_EQ(w.darkCalls, 1);
  // Exactly one placement is applied although maximize is also set: a usable saved record replaces
  // the suggestion and is not followed by it.
  ASSERT_EQ(w.applied.size(), 1u);
  EXPECT_EQ(w.applied[0].ShowCmd, kShowMaximized);
  EXPECT_EQ(w.applied[0].Flags, 0u);
  EXPECT_EQ(w.applied[0].NormalPosition, saved.NormalPosition);
}

TEST(GeometryWindow, CreatedFallsBackToTheMaximizeSuggestion) {
  struct Case {
    const char* what;
    std::vector<unsigned char> file;  // empty: none
    bool maximize;
    bool wantMaximized;
  };
  WindowPlacement offScreen = sample();
  // A valid record of 1000 by 1000 that passes the codec's rules, so only the monitor check can
  // turn it down.
  offScreen.NormalPosition = {5000, 5000, 6000, 6000};  // a monitor no longer attached
  const auto off = encodePlacement(offScreen);
  const auto good = encodePlacement(sample());
  const Case cases[] = {
      {"no file, large screen", {}, false, false},
      {"no file, small screen", {}, true, true},
      {"off every monitor", {off.begin(), off.end()}, true, true},
      {"off every monitor, large screen", {off.begin(), off.end()}, false, false},
      {"short file", {good.begin(), good.end() - 1}, true, true},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    if (!c.file.empty()) writeBytes(placementPath(dir.str()), c.file);
    FakeWindow w;
    // 1229 by 655, the default size in the table for a 1366 by 728 work area. Maximizing must keep
    // this rectangle, or leaving the maximized state would have no sensible size to return to.
    const WindowPlacement created{44, 0, kShowNormal, {}, {}, {240, 100, 1469, 755}};
    w.placement = created;
    Geometry(dir.str(), c.maximize).windowCreated(w);
    EXPECT_EQ(w.darkCalls, 1) << c.what;
    // Without a usable record and without the suggestion, the window stays as it was created and
    // setPlacement is not called at all.
    if (!c.wantMaximized) {
      EXPECT_TRUE(w.applied.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(w.applied.size(), 1u) << c.what;
    EXPECT_EQ(w.applied[0].ShowCmd, kShowMaximized) << c.what;
    EXPECT_EQ(w.applied[0].NormalPosition, created.NormalPosition)
        << c.what << ": the default size stays the restored size";
  }
}

TEST(GeometryWindow, SaveWritesThePlacementMinimizedAsNormal) {
  struct Case {
    uint32_t showCmd, saved;
  };
  for (const Case c :
       {Case{kShowNormal, kShowNormal}, Case{kShowMaximized, kShowMaximized}, Case{kShowMinimized, kShowNormal}}) {
    test::TempDir dir;
    FakeWindow w;
    w.placement.ShowCmd = c.showCmd;
    Geometry g(dir.str(), false);
    g.savePlacement(w);
    const auto bytes = readBytes(placementPath(dir.str()));
    ASSERT_EQ(bytes.size(), kPlacementSize);
    WindowPlacement want = w.placement;
    want.ShowCmd = c.saved;
    // The sample's Flags 2 reaches the file; it is cleared on reading, not on saving. Only a
    // minimized ShowCmd is changed here.
    EXPECT_EQ(decodePlacement(bytes), want) << "flags and positions as the system gave them";

    // And the next run applies it.
    FakeWindow next;
    // Built with maximize set, so the row saved as normal also proves that the record wins over
    // the suggestion.
    Geometry(dir.str(), true).windowCreated(next);
    ASSERT_EQ(next.applied.size(), 1u);
    EXPECT_EQ(next.applied[0].ShowCmd, c.saved);
    EXPECT_EQ(next.applied[0].NormalPosition, w.placement.NormalPosition);
  }
}

// A good record is on file beforehand, and it must survive: losing the last known placement would
// be worse than keeping an older one.
TEST(GeometryWindow, SaveWritesNothingWhenThePlacementIsUnknown) {
  test::TempDir dir;
  const std::string path = placementPath(dir.str());
  ASSERT_TRUE(writePlacementFile(path, sample()));
  FakeWindow w;
  w.placementFails = true;
  Geometry(dir.str(), false).savePlacement(w);
  const auto want = encodePlacement(sample());
  EXPECT_EQ(readBytes(path), std::vector<unsigned char>(want.begin(), want.end()));
}

TEST(GeometryFullscreen, CoversTheWindowsMonitorAndComesBack) {
  test::TempDir dir;
  FakeWindow w;
  w.styleValue = 0x17CF0000;  // maximized too: WS_MAXIMIZE survives
  w.placement.ShowCmd = kShowMaximized;
  const WindowPlacement before = w.placement;  // on the second monitor, left of the primary
  Geometry g(dir.str(), false);

  g.setFullscreen(w, true);
  EXPECT_TRUE(g.isFullscreen());
  // Only the bits of 0x00CF0000 are cleared; the rest of the style, 0x17000000, stays.
  EXPECT_EQ(w.styleValue, 0x17000000);
  ASSERT_EQ(w.positions.size(), 1u);
  // The second monitor spans -1920 to 0 and 0 to 1200, hence x -1920, width 0 - (-1920) = 1920 and
  // height 1200.
  EXPECT_EQ(w.positions[0].x, -1920);
  EXPECT_EQ(w.positions[0].y, 0);
  EXPECT_EQ(w.positions[0].w, 1920);
  EXPECT_EQ(w.positions[0].h, 1200);
  EXPECT_EQ(w.positions[0].flags, 0x224u);

  g.setFullscreen(w, true);  // already there
  EXPECT_EQ(w.positions.size(), 1u);
  EXPECT_EQ(w.styleValue, 0x17000000);

  // Closing now saves the placement from before full-screen.
  w.placement = WindowPlacement{44, 0, kShowNormal, {}, {}, {-1920, 0, 0, 1200}};
  // The window now reports the monitor's rectangle as its normal one. Saving that would make the
  // next start open at full-screen size, so the remembered placement is written instead.
  g.savePlacement(w);
  EXPECT_EQ(decodePlacement(readBytes(placementPath(dir.str()))), before);

  g.setFullscreen(w, false);
  EXPECT_FALSE(g.isFullscreen());
  EXPECT_EQ(w.styleValue, 0x17CF0000);
  ASSERT_EQ(w.applied.size(), 1u);
  EXPECT_EQ(w.applied[0], before);
  // Leaving makes one more setPos call after the placement is put back, with the flags of entering
  // plus the two lowest bits.
  ASSERT_EQ(w.positions.size(), 2u);
  EXPECT_EQ(w.positions[1].flags, 0x227u);

  g.setFullscreen(w, false);  // already out
  EXPECT_EQ(w.positions.size(), 2u);
}

TEST(GeometryFullscreen, NoMonitorInformationLeavesTheWindowAndTriesAgainLater) {
  test::TempDir dir;
  FakeWindow w;
  w.monitorInfoFails = true;
  Geometry g(dir.str(), false);
  g.setFullscreen(w, true);
  // The failed attempt must not count as full-screen, or the second call would be taken for a
  // repeat and do nothing. The style is untouched too, so the window keeps its frame.
  EXPECT_FALSE(g.isFullscreen());
  EXPECT_EQ(w.styleValue, 0x16CF0000);
  EXPECT_TRUE(w.positions.empty());

  w.monitorInfoFails = false;
  g.setFullscreen(w, true);
  EXPECT_TRUE(g.isFullscreen());
  ASSERT_EQ(w.positions.size(), 1u);
  EXPECT_EQ(w.positions[0].x, -1920);
  EXPECT_EQ(w.positions[0].h, 1200);
}

// Attribute 20 is asked first, and 19 only when the answer is anything but 0. The row with 1
// matters because it is not negative: a test for negative values alone would take it as done and
// never ask for 19.
TEST(DarkTitleBar, FallsBackToTheOlderAttribute) {
  struct Case {
    int32_t answer20;
    std::vector<uint32_t> asked;
  };
  for (const Case& c :
       {Case{0, {20}}, Case{static_cast<int32_t>(0x80070057), {20, 19}}, Case{1 /* S_FALSE */, {20, 19}}}) {
    std::vector<uint32_t> asked;
    darkTitleBarWith([&](uint32_t attribute) {
      asked.push_back(attribute);
      // Attribute 19 fails in every row, so the list of attributes asked also shows that nothing
      // is tried after it.
      return attribute == 20 ? c.answer20 : static_cast<int32_t>(0x80070057);
    });
    EXPECT_EQ(asked, c.asked) << c.answer20;
  }
}

}  // namespace
}  // namespace zp::app
