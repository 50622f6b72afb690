/*
 * Works out the main window's size and moves its placement between the window, memory and
 * window.dat. On creation the file's bytes are decoded, checked and handed to WindowOps; on
 * closing, the current placement is encoded and written back. Full-screen keeps the earlier style
 * and placement in savedStyle_ and savedPlacement_, which serve both the way back and a save made
 * while full-screen is on. windowCreated is meant to run before the window is first shown.
 */
#include "app/geometry.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/paths.h"

namespace zp::app {

// Sizes are 96-DPI values scaled up, then capped by the work area. For 1920 x 1040 at 144 DPI the
// scale is 1.5, so the width is min(2160, 1728) = 1728 and the height min(1350, 936) = 936; 1920 /
// 1.5 = 1280 is below 1300, so Maximize is set.
DefaultSize defaultSize(const Rect& workArea, uint32_t dpi) {
  // Widened to 64 bits before subtracting, so extreme edges cannot overflow.
  int64_t w = int64_t{workArea.Right} - workArea.Left;
  int64_t h = int64_t{workArea.Bottom} - workArea.Top;
  if (w <= 0 || h <= 0) {
    w = 1280;
    h = 720;
  }
  const double s = dpi >= 96 ? dpi / 96.0 : 1.0;
  DefaultSize d;
  d.Width = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(1440 * s), w * 9 / 10));
  d.Height = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(900 * s), h * 9 / 10));
  d.MinWidth = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(800 * s), w));
  d.MinHeight = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(500 * s), h));
  d.Maximize = static_cast<double>(w) / s < 1300 || static_cast<double>(h) / s < 760;
  return d;
}

namespace {

// Least significant byte first, whatever the machine's own byte order; get32 reads the same order.
void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t get32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

int32_t sget32(const unsigned char* p) { return static_cast<int32_t>(get32(p)); }

// Differences of the saved 32-bit fields wrap as the system's own would.
int32_t span32(int32_t from, int32_t to) {
  // Subtracting as unsigned avoids signed overflow, which is undefined. Edges too far apart for 32
  // bits come out negative and fail the minimum size check.
  return static_cast<int32_t>(static_cast<uint32_t>(to) - static_cast<uint32_t>(from));
}

}  // namespace

std::array<unsigned char, kPlacementSize> encodePlacement(const WindowPlacement& p) {
  // Eleven fields of four bytes fill the 44 exactly. Their order is the file format, and
  // decodePlacement reads the same offsets.
  std::array<unsigned char, kPlacementSize> b{};
  const uint32_t fields[] = {p.Length,
                             p.Flags,
                             p.ShowCmd,
                             static_cast<uint32_t>(p.MinPosition.X),
                             static_cast<uint32_t>(p.MinPosition.Y),
                             static_cast<uint32_t>(p.MaxPosition.X),
                             static_cast<uint32_t>(p.MaxPosition.Y),
                             static_cast<uint32_t>(p.NormalPosition.Left),
                             static_cast<uint32_t>(p.NormalPosition.Top),
                             static_cast<uint32_t>(p.NormalPosition.Right),
                             static_cast<uint32_t>(p.NormalPosition.Bottom)};
  for (size_t i = 0; i < std::size(fields); ++i) put32(b.data() + 4 * i, fields[i]);
  return b;
}

std::optional<WindowPlacement> decodePlacement(std::span<const unsigned char> b) {
  if (b.size() != kPlacementSize) return std::nullopt;
  WindowPlacement p;
  p.Length = get32(&b[0]);
  p.Flags = get32(&b[4]);
  p.ShowCmd = get32(&b[8]);
  p.MinPosition = {sget32(&b[12]), sget32(&b[16])};
  p.MaxPosition = {sget32(&b[20]), sget32(&b[24])};
  p.NormalPosition = {sget32(&b[28]), sget32(&b[32]), sget32(&b[36]), sget32(&b[40])};
  return p;
}

std::optional<WindowPlacement> placementToRestore(std::span<const unsigned char> bytes) {
  std::optional<WindowPlacement> p = decodePlacement(bytes);
  if (!p || p->Length != kPlacementSize) return std::nullopt;
  const Rect& r = p->NormalPosition;
  if (span32(r.Left, r.Right) < 200 || span32(r.Top, r.Bottom) < 150) return std::nullopt;
  // Any other saved state, such as minimized, becomes normal, so the window does not come back
  // minimized.
  if (p->ShowCmd != kShowMaximized) p->ShowCmd = kShowNormal;
  p->Flags = 0;
  return p;
}

std::string placementPath(const std::string& dataDir) { return pathString(toPath(dataDir) / "window.dat"); }

std::optional<WindowPlacement> readPlacementFile(const std::string& path) {
  std::ifstream in(toPath(path), std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than a record is enough to tell a longer file.
  std::vector<unsigned char> bytes(kPlacementSize + 1);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets the end and fail bits, not the bad bit, so a normal
  // 44-byte record passes here. gcount then gives the true length, and decodePlacement refuses
  // anything but 44.
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<size_t>(in.gcount()));
  return placementToRestore(bytes);
}

bool writePlacementFile(const std::string& path, const WindowPlacement& p) {
  const auto bytes = encodePlacement(p);
  std::ofstream out(toPath(path), std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a write error may show only now; the state is tested
  // afterwards.
  out.close();
  return !out.fail();
}

void darkTitleBarWith(const std::function<int32_t(uint32_t attribute)>& set) {
  if (set(kDarkModeAttribute) == 0) return;
  set(kDarkModeAttributeOld);
}

void Geometry::windowCreated(WindowOps& w) {
  w.darkTitleBar();
  if (restorePlacement(w)) return;
  if (!maximize_) return;
  // The current placement is read first so that only its show command changes.
  WindowPlacement p;
  w.getPlacement(p);
  p.ShowCmd = kShowMaximized;
  w.setPlacement(p);
}

bool Geometry::restorePlacement(WindowOps& w) {
  const std::optional<WindowPlacement> p = readPlacementFile(path_);
  // A rectangle that touches no monitor, for instance after a screen was unplugged, is refused,
  // and windowCreated falls back to its default.
  if (!p || !w.onSomeMonitor(p->NormalPosition)) return false;
  return w.setPlacement(*p);
}

void Geometry::savePlacement(WindowOps& w) {
  WindowPlacement p;
  // In full-screen the live placement would describe the borderless window, so the one kept on
  // entry is written. If the placement cannot be read, the existing file stays untouched.
  if (isFullscreen_) {
    p = savedPlacement_;
  } else if (!w.getPlacement(p)) {
    return;
  }
  if (p.ShowCmd == kShowMinimized) p.ShowCmd = kShowNormal;
  writePlacementFile(path_, p);
}

void Geometry::setFullscreen(WindowOps& w, bool on) {
  // A repeated request must stop here: entering twice would overwrite the saved style with the
  // borderless one.
  if (on == isFullscreen_) return;
  if (on) {
    savedStyle_ = w.style();
    savedPlacement_ = WindowPlacement{};
    w.getPlacement(savedPlacement_);
    const std::optional<MonitorInfo> m = w.nearestMonitor();
    // Leaves before the style is touched, with isFullscreen_ still false, so a later call can try
    // again.
    if (!m) return;
    w.setStyle(savedStyle_ & ~kOverlappedWindowBits);
    const Rect& r = m->Monitor;
    w.setPos(r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top, kEnterFullscreenPos);
    isFullscreen_ = true;
  } else {
    w.setStyle(savedStyle_);
    w.setPlacement(savedPlacement_);
    // The zeros are ignored because the flags keep size and position; the call makes the system
    // recalculate the frame for the restored style.
    w.setPos(0, 0, 0, 0, kLeaveFullscreenPos);
    isFullscreen_ = false;
  }
}

}  // namespace zp::app
