// The PE32+ reader of the in-memory DLL loader: any bytes are refused or read
// within bounds (the sanitizers check every access), and what a read image
// promises holds.
#include <cstring>
#include <vector>

#include "fuzz.h"
#include "webview2/loader/pe_image.h"

using namespace zp::pe;

namespace {

// Larger images are only parsed. The loader's real images are a few hundred
// KiB; zeroing and copying a 16 MiB one for every input made runs slow
// without reaching any code the smaller ones do not.
constexpr uint32_t kMapLimit = 2u << 20;

bool inside(std::string_view v, const std::vector<uint8_t>& image) {
  const auto* b = reinterpret_cast<const char*>(image.data());
  // The view and its terminating NUL.
  return v.data() >= b && v.data() + v.size() < b + image.size() && v.data()[v.size()] == 0;
}

void checkLibraries(const std::vector<ImportedLibrary>& libs, const std::vector<uint8_t>& image) {
  for (const ImportedLibrary& lib : libs) {
    ZP_FUZZ_CHECK(!lib.dll.empty() && inside(lib.dll, image));
    ZP_FUZZ_CHECK(lib.moduleHandleSlot == 0 || uint64_t{lib.moduleHandleSlot} + 8 <= image.size());
    for (const Import& f : lib.functions) {
      ZP_FUZZ_CHECK(uint64_t{f.slot} + 8 <= image.size());
      ZP_FUZZ_CHECK(f.byOrdinal ? f.name.empty() : (!f.name.empty() && inside(f.name, image)));
    }
  }
}

void checkExport(const zp::Result<Export>& e, const Headers& h, const std::vector<uint8_t>& image) {
  if (!e.ok()) return;
  if (e->forwarder.empty()) {
    ZP_FUZZ_CHECK(e->rva != 0 && e->rva < image.size());
  } else {
    ZP_FUZZ_CHECK(inside(e->forwarder, image));
    const DataDirectory& d = h.dirs[kExportDir];
    const auto at = static_cast<uint64_t>(e->forwarder.data() - reinterpret_cast<const char*>(image.data()));
    ZP_FUZZ_CHECK(at >= d.rva && at < uint64_t{d.rva} + d.size);
    (void)parseForwarder(e->forwarder);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  auto h = parseHeaders(file);
  if (!h.ok()) {
    ZP_FUZZ_CHECK(!h.error().message().empty());
    return 0;
  }
  ZP_FUZZ_CHECK(h->sizeOfImage <= kMaxImageSize && h->sizeOfHeaders <= size && h->sizeOfHeaders <= h->sizeOfImage);
  uint64_t prevEnd = h->sizeOfHeaders;
  for (const Section& s : h->sections) {
    ZP_FUZZ_CHECK(s.virtualAddress >= prevEnd);
    ZP_FUZZ_CHECK(uint64_t{s.virtualAddress} + s.virtualSize <= h->sizeOfImage);
    // A section without file bytes may name any file offset; it is not read.
    ZP_FUZZ_CHECK(s.rawSize <= s.virtualSize && (s.rawSize == 0 || uint64_t{s.rawOffset} + s.rawSize <= size));
    prevEnd = uint64_t{s.virtualAddress} + s.virtualSize;
  }
  ZP_FUZZ_CHECK(h->entryPoint < h->sizeOfImage);

  // Page protections cover the image, page after page.
  uint64_t next = 0;
  for (const Protection& p : protections(*h, 0x1000)) {
    ZP_FUZZ_CHECK(p.rva == next && p.size > 0 && p.size % 0x1000 == 0);
    next += p.size;
  }
  ZP_FUZZ_CHECK(next == (uint64_t{h->sizeOfImage} + 0xFFF) / 0x1000 * 0x1000);

  if (h->sizeOfImage > kMapLimit) return 0;
  std::vector<uint8_t> image(h->sizeOfImage, 0);
  layout(file, *h, image);
  ZP_FUZZ_CHECK(std::memcmp(image.data(), data, h->sizeOfHeaders) == 0);

  // Staying at the preferred base changes nothing.
  const std::vector<uint8_t> before = image;
  const zp::Error stay = relocate(image, *h, h->imageBase);
  if (!stay) ZP_FUZZ_CHECK(image == before);
  const uint64_t base = 0x7FF600000000;
  if (relocate(image, *h, base)) return 0;

  if (auto r = imports(image, *h); r.ok()) checkLibraries(*r, image);
  if (auto r = delayImports(image, *h, base); r.ok()) checkLibraries(*r, image);
  if (auto r = tlsCallbacks(image, *h, base); r.ok())
    for (uint32_t cb : *r) ZP_FUZZ_CHECK(cb < image.size());
  if (auto r = tlsData(image, *h, base); r.ok() && r->indexSlot)
    ZP_FUZZ_CHECK(uint64_t{r->indexSlot} + 4 <= image.size());
  if (auto r = exceptionTable(image, *h); r.ok())
    ZP_FUZZ_CHECK(uint64_t{r->rva} + uint64_t{r->count} * 12 <= image.size());
  for (const char* name : {"alpha", "beta", "DllMain", "GetAvailableCoreWebView2BrowserVersionString", ""})
    checkExport(findExport(image, *h, name), *h, image);
  for (uint16_t ordinal : {0, 1, 5, 6, 7, 42, 65535}) checkExport(findExport(image, *h, ordinal), *h, image);
  return 0;
}
