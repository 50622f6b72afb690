// Shows the host window with the stand-in browser, writes where its client
// area is on the screen (ready.txt in the working folder), waits for a
// screenshot of the whole screen (shot.ppm, binary PPM, taken by
// screenshot.sh from the X server) and checks that the stand-in's colour fills
// exactly the client area. Exit status 0 when it does.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "webview2/standin/control.h"
#include "webview2/w32/w32.h"
#include "webview2/webview.h"

namespace {

constexpr int kWidth = 800, kHeight = 600;

int result = 2;
RECT client;  // on the screen
COLORREF colour;
HWND window;
int ticks = 0;

struct Image {
  int w = 0, h = 0;
  std::string rgb;
  COLORREF at(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3;
    return RGB(static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
               static_cast<unsigned char>(rgb[i + 2]));
  }
};

bool readPPM(const char* path, Image& img) {
  std::ifstream f(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  if (!(f >> magic >> img.w >> img.h >> maxval) || magic != "P6" || maxval != 255) return false;
  f.get();
  img.rgb.assign(std::istreambuf_iterator<char>(f), {});
  return img.rgb.size() >= static_cast<size_t>(img.w) * static_cast<size_t>(img.h) * 3;
}

// Length of the run of the colour through (x, y) along a row or a column,
// and where it starts.
std::pair<int, int> run(const Image& img, int x, int y, bool row) {
  auto is = [&](int i) { return row ? img.at(i, y) == colour : img.at(x, i) == colour; };
  const int limit = row ? img.w : img.h;
  int a = row ? x : y, b = a;
  if (!is(a)) return {a, 0};
  while (a > 0 && is(a - 1)) --a;
  while (b + 1 < limit && is(b + 1)) ++b;
  return {a, b - a + 1};
}

int check() {
  Image img;
  if (!readPPM("shot.ppm", img)) {
    std::printf("cannot read shot.ppm\n");
    return 1;
  }
  int failures = 0;
  auto expect = [&](bool ok, const char* what, long got, long want) {
    if (!ok) {
      ++failures;
      std::printf("%s: got %ld, want %ld\n", what, got, want);
    }
  };
  const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  expect(img.w == sw, "screenshot width", img.w, sw);
  expect(img.h == sh, "screenshot height", img.h, sh);
  if (failures) return 1;
  const int cw = client.right - client.left, ch = client.bottom - client.top;
  // Below the address text and left of the right edge: plain colour.
  const auto [rowStart, rowLen] = run(img, client.left + cw / 2, client.top + ch * 3 / 4, true);
  expect(rowStart == client.left, "colour starts at x", rowStart, client.left);
  expect(rowLen == cw, "colour width", rowLen, cw);
  const auto [colStart, colLen] = run(img, client.right - 4, client.top + ch / 2, false);
  expect(colStart == client.top, "colour starts at y", colStart, client.top);
  expect(colLen == ch, "colour height", colLen, ch);
  // The address is drawn in the top left corner: some pixels there differ.
  int text = 0;
  for (int y = client.top + 8; y < client.top + 28; ++y)
    for (int x = client.left + 8; x < client.left + 200; ++x) text += img.at(x, y) != colour;
  expect(text > 20, "address pixels", text, 21);
  std::printf("client %dx%d at (%ld,%ld), screen %dx%d, %d address pixels\n", cw, ch, client.left, client.top, sw, sh,
              text);
  return failures ? 1 : 0;
}

void CALLBACK tick(HWND, UINT, UINT_PTR, DWORD) {
  ++ticks;
  if (ticks == 5) {
    // Painted by now: tell the script where to look.
    std::FILE* f = std::fopen("ready.txt.tmp", "w");
    std::fprintf(f, "%ld %ld %ld %ld\n", client.left, client.top, client.right, client.bottom);
    std::fclose(f);
    std::rename("ready.txt.tmp", "ready.txt");
  }
  if (ticks > 5 && std::filesystem::exists("shot.ppm")) {
    result = check();
    PostMessageW(window, WM_CLOSE, 0, 0);
  } else if (ticks > 1200) {
    std::printf("no screenshot came\n");
    PostMessageW(window, WM_CLOSE, 0, 0);
  }
}

}  // namespace

int main() {
  zp::w32::EnterApartment();
  HMODULE standin = LoadLibraryW(L"WebView2Loader.dll");
  auto colourOf = reinterpret_cast<StandinControl_Colour_t>(
      reinterpret_cast<void*>(GetProcAddress(standin, "StandinControl_Colour")));
  if (!colourOf) {
    std::printf("no stand-in loader next to the program\n");
    return 2;
  }
  colour = colourOf();
  zp::webview2::HostOptions o;
  o.Title = "Zephlora";
  o.Width = kWidth;
  o.Height = kHeight;
  o.CenterOnScreen = true;
  o.FocusOnActivate = true;
  o.DataPath = "C:\\zephlora-shot";
  auto w = zp::webview2::WebView::NewWithOptions(o);
  if (!w) {
    std::printf("no host: %08lx\n", static_cast<unsigned long>(zp::edge::LastStartError.load()));
    return 2;
  }
  window = w->Window();
  w->Navigate("https://zephlora.app/");
  GetClientRect(window, &client);
  MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&client), 2);
  SetTimer(nullptr, 0, 100, tick);
  w->Run();
  return result;
}
