// The PE32+ reader against a DLL made byte by byte: what it finds in a sound
// image, and a table of damage, each refused with its own error.
#include "webview2/loader/pe_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "webview2_pe/pe_builder.h"

namespace zp::pe {
namespace {

namespace ti = testimage;

// Everything the in-memory loader reads, in its order, at a base other than
// the preferred one; the first error ends it.
Error analyse(const std::vector<uint8_t>& file, std::vector<uint8_t>* mapped = nullptr) {
  // Each step returns a value or an Error, and an Error that tests true means failure. The stages
  // depend on each other: the headers give the buffer size and the directories, layout fills the
  // buffer, and the table readers need both.
  auto h = parseHeaders(file);
  if (!h.ok()) return h.error();
  std::vector<uint8_t> image(h->sizeOfImage, 0);
  // The buffer starts as zeros, so whatever layout does not copy over reads as zero. No result of
  // layout is checked here, so a section whose bytes are missing from the file has to be refused
  // by parseHeaders before this call.
  layout(file, *h, image);
  // The preferred base is 0x180000000, so relocation adds 0x7FF600000000 - 0x180000000 =
  // 0x7FF480000000 to each absolute address it patches. An address damaged to 0x10 therefore shows
  // up as 0x7FF480000010 in the error text.
  const uint64_t base = 0x7FF600000000;
  // This has to run before the delay-load and TLS readers. They are given the same base, and the
  // TLS directory holds absolute addresses that only match that base once they have been patched.
  if (Error err = relocate(image, *h, base)) return err;
  if (auto r = imports(image, *h); !r.ok()) return r.error();
  if (auto r = delayImports(image, *h, base); !r.ok()) return r.error();
  if (auto r = tlsCallbacks(image, *h, base); !r.ok()) return r.error();
  if (auto r = tlsData(image, *h, base); !r.ok()) return r.error();
  if (auto r = exceptionTable(image, *h); !r.ok()) return r.error();
  // The export table is checked only through lookups, so these three calls decide which damage to
  // it can be noticed: "alpha" is an ordinary named export, "beta" is a forwarder, and ordinal 6
  // has no name. The uint16_t type selects lookup by ordinal.
  if (auto r = findExport(image, *h, "alpha"); !r.ok()) return r.error();
  if (auto r = findExport(image, *h, "beta"); !r.ok()) return r.error();
  if (auto r = findExport(image, *h, uint16_t{6}); !r.ok()) return r.error();
  // The caller's vector is written only when every step has passed; after an error it keeps its
  // old content.
  if (mapped) *mapped = std::move(image);
  // A default Error tests false, so callers read success as ASSERT_FALSE(analyse(...)).
  return Error();
}

uint64_t read64(const std::vector<uint8_t>& b, size_t off) {
  // Copying the bytes avoids a misaligned or wrongly typed read through a cast pointer. The value
  // comes out in host byte order, which equals the image's little-endian order on x64. There is no
  // range check: off + 8 must not exceed the size of b.
  uint64_t v;
  std::memcpy(&v, &b[off], 8);
  return v;
}

// Goes through the same stages as analyse, but one at a time, so that the result of each can be
// compared with what the builder put in.
TEST(PeImage, ReadsEveryPartOfASoundImage) {
  const auto file = ti::build();
  auto h = parseHeaders(file);
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->imageBase, ti::kBase);
  EXPECT_EQ(h->sizeOfImage, ti::kSizeOfImage);
  // An ASSERT, because the lines below index into the vector and would read past its end if the
  // count were wrong. The same pattern guards the import and delay-load lists.
  ASSERT_EQ(h->sections.size(), 4u);
  EXPECT_EQ(h->sections[1].name, ".rdata");
  EXPECT_EQ(h->sections[1].virtualAddress, ti::kRdata);
  EXPECT_EQ(h->sections[1].virtualSize, 0x800u);
  EXPECT_EQ(h->sections[1].rawSize, 0x800u);
  EXPECT_EQ(h->sections[1].rawOffset, 0x1200u);
  EXPECT_EQ(h->sections[3].rawSize, ti::kRelocSize);  // file bytes past the section's size are not copied

  std::vector<uint8_t> image(h->sizeOfImage, 0);
  layout(file, *h, image);
  EXPECT_EQ(image[ti::kAlpha], 0xB8);
  // The string is built up to the first NUL, so this also shows that the terminator was copied
  // along with the name.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[ti::kKernelName])), "KERNEL32.dll");

  // Moved: absolute addresses follow, the header says where it lives.
  const uint64_t base = 0x7FF600000000;
  ASSERT_FALSE(relocate(image, *h, base));
  EXPECT_EQ(read64(image, ti::kPointer), base + ti::kAlpha);
  EXPECT_EQ(read64(image, ti::kTlsDir + 24), base + ti::kCallbacks);
  // The ImageBase field of a PE32+ optional header sits at offset 24. Headers are mapped at
  // address 0 of the image, so the file offset works as an image offset too.
  EXPECT_EQ(read64(image, ti::kOptOff + 24), base);
  // Bytes no relocation names are left alone.
  EXPECT_EQ(read64(image, ti::kLookup), ti::kTickName);

  // No base is passed, unlike the delay-load and TLS readers: import descriptors and lookup
  // entries hold offsets from the image start, which moving the image does not change.
  auto imp = imports(image, *h);
  ASSERT_TRUE(imp.ok()) << imp.error().message();
  ASSERT_EQ(imp->size(), 1u);
  EXPECT_EQ((*imp)[0].dll, "KERNEL32.dll");
  ASSERT_EQ((*imp)[0].functions.size(), 2u);
  EXPECT_EQ((*imp)[0].functions[0].name, "GetTickCount");
  EXPECT_FALSE((*imp)[0].functions[0].byOrdinal);
  // The slot is where the loader has to store the resolved address, given as an offset into the
  // image. Entries are 8 bytes wide in PE32+, so the second function's slot is kIat + 8.
  EXPECT_EQ((*imp)[0].functions[0].slot, ti::kIat);
  EXPECT_TRUE((*imp)[0].functions[1].byOrdinal);
  EXPECT_EQ((*imp)[0].functions[1].ordinal, 7);
  EXPECT_EQ((*imp)[0].functions[1].slot, ti::kIat + 8);

  auto delay = delayImports(image, *h, base);
  ASSERT_TRUE(delay.ok()) << delay.error().message();
  ASSERT_EQ(delay->size(), 1u);
  EXPECT_EQ((*delay)[0].dll, "USER32.dll");
  EXPECT_EQ((*delay)[0].moduleHandleSlot, ti::kDelayHandle);
  ASSERT_EQ((*delay)[0].functions.size(), 1u);
  EXPECT_EQ((*delay)[0].functions[0].name, "MessageBeep");
  EXPECT_EQ((*delay)[0].functions[0].slot, ti::kDelayIat);

  auto tls = tlsCallbacks(image, *h, base);
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  // The list in the image holds absolute addresses, while the result holds offsets from the image
  // start: the reader has taken the base off again.
  EXPECT_EQ(*tls, std::vector<uint32_t>{ti::kTlsCallback});

  // Eight template bytes and no zero fill; the index variable right after.
  auto data = tlsData(image, *h, base);
  ASSERT_TRUE(data.ok()) << data.error().message();
  EXPECT_EQ(data->size, 8u);
  EXPECT_EQ(data->indexSlot, ti::kData + 0x290);

  auto ex = exceptionTable(image, *h);
  ASSERT_TRUE(ex.ok()) << ex.error().message();
  EXPECT_EQ(ex->rva, ti::kExceptionDir);
  // Entries in the x64 exception table are 12 bytes each, so a table size that is not a multiple
  // of 12 is refused; the damage table below tries 13.
  EXPECT_EQ(ex->count, 1u);
}

TEST(PeImage, FindsExportsByNameOrdinalAndForwarder) {
  const auto file = ti::build();
  std::vector<uint8_t> image;
  ASSERT_FALSE(analyse(file, &image));
  // analyse hands back only the mapped image, so the headers are parsed a second time from the
  // same file.
  auto h = parseHeaders(file);

  auto alpha = findExport(image, *h, "alpha");
  ASSERT_TRUE(alpha.ok());
  EXPECT_EQ(alpha->rva, ti::kAlpha);
  EXPECT_TRUE(alpha->forwarder.empty());
  // The builder's ordinals start at 5 and its address table has three entries: index 0 is alpha
  // (5), index 1 the unnamed export (6), index 2 beta (7).
  auto byOrdinal = findExport(image, *h, uint16_t{5});
  ASSERT_TRUE(byOrdinal.ok());
  EXPECT_EQ(byOrdinal->rva, ti::kAlpha);
  auto unnamed = findExport(image, *h, uint16_t{6});
  ASSERT_TRUE(unnamed.ok());
  EXPECT_EQ(unnamed->rva, ti::kOrdinalOnly);
  auto beta = findExport(image, *h, "beta");
  ASSERT_TRUE(beta.ok());
  // A forwarded export has no code in this image, so its rva is 0 and the text is set; for alpha
  // it is the other way round. Callers have to look at the forwarder before using the rva.
  EXPECT_EQ(beta->rva, 0u);
  EXPECT_EQ(beta->forwarder, "KERNEL32.GetTickCount");

  EXPECT_EQ(findExport(image, *h, "gamma").error().message(), "export \"gamma\" not found");
  // A prefix of an existing name must not match; the comparison has to cover the whole name.
  EXPECT_EQ(findExport(image, *h, "alph").error().message(), "export \"alph\" not found");
  // Ordinal 4 lies below the first ordinal, where subtracting 5 in unsigned arithmetic would wrap,
  // and is reported as not found. Ordinal 8 gives 8 - 5 = 3, one past the last index, and gets the
  // other message.
  EXPECT_EQ(findExport(image, *h, uint16_t{4}).error().message(), "export #4 not found");
  EXPECT_EQ(findExport(image, *h, uint16_t{8}).error().message(), "export #8: index 3 past the address table");
}

TEST(PeImage, ParsesForwarders) {
  struct Case {
    std::string_view text;
    const char* dll;  // null: refused
    const char* name;
    // -1 marks a forwarder by name. An int holds that marker as well as the full ordinal range 0
    // to 65535.
    int ordinal;
  } cases[] = {
      {"KERNEL32.GetTickCount", "KERNEL32.dll", "GetTickCount", -1},
      {"api-ms-win.core.Sleep", "api-ms-win.core.dll", "Sleep", -1},  // the name follows the last dot
      {"NTDLL.#12", "NTDLL.dll", "", 12},
      {"NTDLL.#65535", "NTDLL.dll", "", 65535},
      {"NTDLL.#65536", nullptr, nullptr, 0},
      {"NTDLL.#", nullptr, nullptr, 0},
      {"NTDLL.#1a", nullptr, nullptr, 0},
      {"NoDot", nullptr, nullptr, 0},
      {".Func", nullptr, nullptr, 0},
      {"DLL.", nullptr, nullptr, 0},
      {"", nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    // The part before the last dot gets ".dll" appended; the rest is a name, or a decimal ordinal
    // if it starts with '#'. 65535 is the largest ordinal that fits 16 bits, and 65536 must be
    // refused rather than wrap to 0.
    auto f = parseForwarder(c.text);
    if (!c.dll) {
      EXPECT_FALSE(f.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(f.ok()) << c.text << ": " << f.error().message();
    EXPECT_EQ(f->dll, c.dll) << c.text;
    EXPECT_EQ(f->name, c.name) << c.text;
    // Checked for both kinds, so a name wrongly taken for an ordinal fails as well. The ordinal
    // value itself is compared only where it has a meaning.
    EXPECT_EQ(f->byOrdinal, c.ordinal >= 0) << c.text;
    if (c.ordinal >= 0) {
      EXPECT_EQ(f->ordinal, c.ordinal) << c.text;
    }
  }
}

TEST(PeImage, ProtectionsAreTheUnionOfSectionsSharingAPage) {
  // The sound image: sections on their own pages.
  auto h = parseHeaders(ti::build());
  ASSERT_TRUE(h.ok());
  const auto p = protections(*h, 0x1000);
  const std::vector<std::pair<uint32_t, uint32_t>> want = {{0x0000, kScnRead},                // headers
                                                           {0x1000, kScnRead | kScnExecute},  // .text
                                                           {0x2000, kScnRead},                // .rdata
                                                           {0x3000, kScnRead | kScnWrite},    // .data
                                                           {0x4000, kScnRead}};               // .reloc
  // The loop indexes want by p's length, so the sizes have to agree first.
  ASSERT_EQ(p.size(), want.size());
  for (size_t i = 0; i < p.size(); ++i) {
    EXPECT_EQ(p[i].rva, want[i].first) << i;
    EXPECT_EQ(p[i].size, 0x1000u) << i;
    EXPECT_EQ(p[i].access, want[i].second) << i;
  }

  // Sections packed at 0x200 within 4 KiB pages: a page shared by code and
  // data must be both writable and executable.
  Headers packed;
  // Not a multiple of the page size: the last range is expected to be rounded up and end at
  // 0x4000, beyond the image's own 0x3200 bytes.
  packed.sizeOfImage = 0x3200;
  packed.sizeOfHeaders = 0x200;
  // The virtual extents decide the pages. Code takes 0x200 to 0x300 and data 0x400 to 0x1400, so
  // both touch page 0 and data alone reaches page 1. Had the 0x200 raw bytes of .data been used,
  // it would have ended at 0x600 and page 1 would have been missed. Read-only data takes 0x2800 to
  // 0x3200, which is pages 2 and 3.
  packed.sections = {{".text", 0x200, 0x100, 0x200, 0x100, kScnRead | kScnExecute},
                     {".data", 0x400, 0x1000, 0x400, 0x200, kScnRead | kScnWrite},
                     {".rdata", 0x2800, 0xA00, 0x600, 0x200, kScnRead}};
  const auto q = protections(packed, 0x1000);
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].rva, 0u);
  EXPECT_EQ(q[0].size, 0x1000u);
  EXPECT_EQ(q[0].access, kScnRead | kScnWrite | kScnExecute);
  EXPECT_EQ(q[1].rva, 0x1000u);  // the data spilling into the second page
  EXPECT_EQ(q[1].size, 0x1000u);
  EXPECT_EQ(q[1].access, kScnRead | kScnWrite);
  EXPECT_EQ(q[2].rva, 0x2000u);
  // Neighbouring pages with the same access come back as one range, here 0x2000 to 0x4000.
  EXPECT_EQ(q[2].size, 0x2000u);
  EXPECT_EQ(q[2].access, kScnRead);
}

// Byte-level damage, each refused with a clear error and no read outside the
// buffer (the sanitizer build and the fuzz harness see to the latter).
TEST(PeImage, RefusesDamagedImages) {
  using Mutate = std::function<void(std::vector<uint8_t>&, ti::Writer&)>;
  struct Case {
    const char* what;
    // Receives the raw file and a Writer over it. The u16, u32, u64 and str calls are given file
    // offsets, used for the headers; the r16, r32, r64 and rstr calls are given image addresses,
    // used for the tables inside sections.
    Mutate damage;
    // Matched as a substring. It pins down which check refused the image, so a case cannot pass
    // because some other check happened to fail first.
    const char* error;  // a part of the expected message
  };
  // Builds a mutation that shortens the file to n bytes. n is captured by value because the
  // returned function outlives this call.
  const auto cut = [](size_t n) { return [n](std::vector<uint8_t>& f, ti::Writer&) { f.resize(n); }; };
  // File offset of the section table. Entries are 40 bytes, with the virtual size at +8, the
  // address at +12 and the raw data offset at +20. The capture-less lambdas below can use sec only
  // while it is a compile-time constant.
  const uint32_t sec = ti::kSecTable;
  // .reloc grown to the end of the image, its tail (0x4100 on) all non-zero.
  const auto tail = [](std::vector<uint8_t>& f, ti::Writer& w) {
    // The fourth section header's virtual size: .reloc then covers 0x4000 to 0x5000, exactly up to
    // the end of the image.
    w.u32(ti::kSecTable + 3 * 40 + 8, 0x1000);
    // With no zero byte left from 0x4100 on, a string starting there has no terminator, and a scan
    // for one has to stop at the end of the image by itself.
    std::fill(f.begin() + ti::fileOffset(0x4100), f.end(), 'K');
  };
  // Many values sit right at a limit. 63 bytes is one short of the DOS header, and kPeOff + 23 one
  // short of the signature plus file header (4 + 20). An import name at kSizeOfImage - 2 has room
  // for its two-byte hint but none for the text. A .reloc size of 0xFFFFFFFF added to 0x4000 would
  // wrap to 0x3FFF in 32 bits and look as if it fitted, so the sum has to be made in a wider type
  // or checked another way.
  const Case cases[] = {
      {"empty file", cut(0), "truncated image: 0 bytes"},
      {"DOS header cut", cut(63), "truncated image: 63 bytes"},
      {"cut inside the PE signature", cut(ti::kPeOff + 2), "do not fit"},
      {"cut inside the file header", cut(ti::kPeOff + 23), "do not fit"},
      {"cut inside the optional header", cut(ti::kOptOff + 100), "optional header past the end"},
      {"cut inside the section table", cut(sec + 4 * 40 - 1), "section table past the end"},
      {"cut at the end of the headers", cut(ti::kHeaders), "truncated image: section \".text\""},
      {"cut inside the last section", cut(ti::kHeaders + 4 * ti::kRaw - 1), "section \".reloc\""},
      {"no MZ", [](auto&, auto& w) { w.str(0, "ZM"); }, "no MZ signature"},
      {"e_lfanew past the end", [](auto&, auto& w) { w.u32(0x3C, 0xFFFFFFF0); }, "bad e_lfanew"},
      {"e_lfanew at the end", [](auto& f, auto& w) { w.u32(0x3C, static_cast<uint32_t>(f.size()) - 8); },
       "bad e_lfanew"},
      {"e_lfanew off by one", [](auto&, auto& w) { w.u32(0x3C, ti::kPeOff + 1); }, "no PE signature"},
      {"no PE signature", [](auto&, auto& w) { w.str(ti::kPeOff, "PX"); }, "no PE signature"},
      {"x86 machine", [](auto&, auto& w) { w.u16(ti::kPeOff + 4, 0x14C); }, "not an x64 image: machine 0x14C"},
      {"PE32 magic", [](auto&, auto& w) { w.u16(ti::kOptOff, 0x10B); }, "not a PE32+ image"},
      {"an executable", [](auto&, auto& w) { w.u16(ti::kPeOff + 22, 0x0022); }, "not a DLL"},
      {"no sections", [](auto&, auto& w) { w.u16(ti::kPeOff + 6, 0); }, "bad section count 0"},
      {"section table beyond the file", [](auto&, auto& w) { w.u16(ti::kPeOff + 20, 0x4180); },
       "section table past the end"},
      {"optional header beyond the file", [](auto&, auto& w) { w.u16(ti::kPeOff + 20, 0xFFF0); },
       "optional header past"},
      {"optional header too small", [](auto&, auto& w) { w.u16(ti::kPeOff + 20, 100); }, "optional header too small"},
      {"too many data directories", [](auto&, auto& w) { w.u16(ti::kPeOff + 20, 120); },
       "cannot hold 16 data directories"},
      {"huge SizeOfImage", [](auto&, auto& w) { w.u32(ti::kOptOff + 56, 0xFFFFFFFF); }, "bad SizeOfImage 0xFFFFFFFF"},
      {"zero SizeOfImage", [](auto&, auto& w) { w.u32(ti::kOptOff + 56, 0); }, "bad SizeOfImage 0x0"},
      {"SizeOfImage short of the last section", [](auto&, auto& w) { w.u32(ti::kOptOff + 56, 0x4010); },
       "runs past SizeOfImage"},
      {"SizeOfHeaders past the file", [](auto&, auto& w) { w.u32(ti::kOptOff + 60, 0x10000); }, "bad SizeOfHeaders"},
      {"SizeOfHeaders short of the section table", [](auto&, auto& w) { w.u32(ti::kOptOff + 60, 0x100); },
       "bad SizeOfHeaders"},
      {"image base 0", [](auto&, auto& w) { w.u64(ti::kOptOff + 24, 0); }, "bad image base 0x0"},
      {"image base off 64 KiB", [](auto&, auto& w) { w.u64(ti::kOptOff + 24, ti::kBase + 0x1000); },
       "bad image base 0x180001000"},
      {"zero section alignment", [](auto&, auto& w) { w.u32(ti::kOptOff + 32, 0); }, "bad alignment"},
      {"odd file alignment", [](auto&, auto& w) { w.u32(ti::kOptOff + 36, 0x300); }, "bad alignment"},
      {"entry point outside", [](auto&, auto& w) { w.u32(ti::kOptOff + 16, 0x5000); }, "entry point 0x5000 outside"},
      {"section raw data beyond the file", [](auto&, auto& w) { w.u32(sec + 40 + 20, 0xFFFFFF00); },
       "truncated image: section \".rdata\""},
      {"section beyond SizeOfImage", [](auto&, auto& w) { w.u32(sec + 3 * 40 + 12, 0xFFFFF000); },
       "runs past SizeOfImage"},
      {"section size wrapping around", [](auto&, auto& w) { w.u32(sec + 3 * 40 + 8, 0xFFFFFFFF); },
       "runs past SizeOfImage"},
      {"sections overlapping", [](auto&, auto& w) { w.u32(sec + 40 + 12, 0x1000); }, "overlaps"},
      {"section over the headers", [](auto&, auto& w) { w.u32(sec + 12, 0); }, "overlaps"},
      {"export directory outside", [](auto&, auto& w) { w.u32(ti::kOptOff + 112, 0x4F80); }, "data directory 0"},
      {"relocation directory outside", [](auto&, auto& w) { w.u32(ti::kOptOff + 116 + 40, 0xFFFFFFF0); },
       "data directory 5"},
      {"relocation block running off the table", [](auto&, auto& w) { w.r32(ti::kReloc + 4, 0x100); },
       "runs past the relocation table"},
      {"relocation block too small", [](auto&, auto& w) { w.r32(ti::kReloc + 4, 4); },
       "runs past the relocation table"},
      {"relocation block of size 0", [](auto&, auto& w) { w.r32(ti::kReloc + 20 + 4, 0); },
       "runs past the relocation table"},
      {"relocation target outside", [](auto&, auto& w) { w.r32(ti::kReloc, 0xFFFFF000); },
       "relocation target 0xFFFFF500 outside"},
      {"relocation target across the end",
       [](auto&, auto& w) {
         // The second relocation block starts 20 bytes into the table; its first field is the page
         // address that the entries are relative to.
         w.r32(ti::kReloc + 20, 0x4000);
         // The first entry after the 8-byte block header: type 0xA, a 64-bit address, at offset
         // 0xFFC. The target 0x4FFC is inside the image, but its eight bytes would end at 0x5004,
         // past 0x5000, so checking the start alone is not enough.
         w.r16(ti::kReloc + 28, 0xAFFC);
       },
       "relocation target 0x4FFC outside"},
      {"unknown relocation type", [](auto&, auto& w) { w.r16(ti::kReloc + 8, 0x5500); },
       "unsupported relocation type 5"},
      {"imported library name outside", [](auto&, auto& w) { w.r32(ti::kImportDir + 12, 0xFFFFFFF0); },
       "imported library name at 0xFFFFFFF0"},
      {"import name outside", [](auto&, auto& w) { w.r64(ti::kLookup, 0x7FFFFFF0); },
       "import name of \"KERNEL32.dll\" outside"},
      {"import name at the last byte", [](auto&, auto& w) { w.r64(ti::kLookup, ti::kSizeOfImage - 2); },
       "import name of \"KERNEL32.dll\" outside"},
      {"import lookup table outside", [](auto&, auto& w) { w.r32(ti::kImportDir, 0xFFFFFFF8); },
       "import table of \"KERNEL32.dll\" runs past"},
      {"import address table outside", [](auto&, auto& w) { w.r32(ti::kImportDir + 16, ti::kSizeOfImage - 4); },
       "import address table of \"KERNEL32.dll\" runs past"},
      {"library name running to the end of the image",
       [&](auto& f, auto& w) {
         tail(f, w);
         // Offset 12 in an import descriptor is the library name's address, now pointing at the
         // unterminated tail.
         w.r32(ti::kImportDir + 12, 0x4100);
       },
       "imported library name at 0x4100"},
      {"delay-load name outside", [](auto&, auto& w) { w.r64(ti::kDelayLookup, 0xFFFFFF0); },
       "import name of \"USER32.dll\" outside"},
      {"delay-load handle outside", [](auto&, auto& w) { w.r32(ti::kDelayDir + 8, ti::kSizeOfImage - 4); },
       "delay-load handle of \"USER32.dll\" outside"},
      {"delay-load table in the address form", [](auto&, auto& w) { w.r32(ti::kDelayDir, 0); }, "old address form"},
      {"TLS callback list outside", [](auto&, auto& w) { w.r64(ti::kTlsDir + 24, 0x10); },
       "TLS callback list at 0x7FF480000010 outside" /* 0x10, relocated */},
      {"TLS callback in data", [](auto&, auto& w) { w.r64(ti::kCallbacks, ti::kBase + ti::kData); },
       "not in executable code"},
      {"TLS template ending before its start",
       [](auto&, auto& w) { w.r64(ti::kTlsDir + 8, ti::kBase + ti::kData + 0x270); }, "TLS template ends at"},
      {"TLS template past the image", [](auto&, auto& w) { w.r64(ti::kTlsDir + 8, ti::kBase + ti::kSizeOfImage + 8); },
       "TLS template"},
      {"TLS index outside", [](auto&, auto& w) { w.r64(ti::kTlsDir + 16, ti::kBase + ti::kSizeOfImage); },
       "TLS index at"},
      {"exception table of a partial entry", [](auto&, auto& w) { w.u32(ti::kOptOff + 116 + 24, 13); },
       "not a whole number"},
      {"exception entry outside", [](auto&, auto& w) { w.r32(ti::kExceptionDir + 4, 0x9000); },
       "describes code outside"},
      {"export tables running off", [](auto&, auto& w) { w.r32(ti::kExportDir + 20, 0x40000000); },
       "export tables run past"},
      {"export name outside", [](auto&, auto& w) { w.r32(ti::kNames, 0xFFFFFFFF); },
       "export name at 0xFFFFFFFF outside"},
      {"export ordinal past the table", [](auto&, auto& w) { w.r16(ti::kOrdinals, 9); },
       "index 9 past the address table"},
      {"export address outside", [](auto&, auto& w) { w.r32(ti::kFunctions, 0x123456); }, "outside the image"},
      {"empty forwarder", [](auto&, auto& w) { w.rstr(ti::kForwarder, std::string_view("\0", 1)); },
       "\"beta\": empty forwarder"},
      {"forwarder running to the end of the image",
       [&](auto& f, auto& w) {
         tail(f, w);
         // Sets the size of the export directory so that it covers 0x4100. An export address
         // inside that directory is taken as forwarder text rather than code, so without this the
         // unterminated string would never be read as one.
         w.u32(ti::kOptOff + 116, 0x3000);
         // The third address entry, index 2, belongs to "beta".
         w.r32(ti::kFunctions + 8, 0x4100);
       },
       "\"beta\": forwarder outside the image or unterminated"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh image, so damage never adds up from one row to the next.
    auto file = ti::build();
    ti::Writer w{file};
    c.damage(file, w);
    const Error err = analyse(file);
    // Stops at the first image wrongly accepted, while a wrong message below only records a
    // failure and lets the remaining rows run.
    ASSERT_TRUE(err) << c.what << ": accepted";
    EXPECT_NE(err.message().find(c.error), std::string::npos) << c.what << ": " << err.message();
  }
  // The control: it shows that the refusals above come from the damage and not from the builder's
  // image itself.
  EXPECT_FALSE(analyse(ti::build())) << "the undamaged image";
}

// Every prefix of the image: refused or (the full file) read, never more.
TEST(PeImage, EveryTruncationIsRefused) {
  const auto file = ti::build();
  // The full length is left out, since that image is valid. The last step, one byte short, must
  // fail too, even though that byte lies in the part of .reloc that layout would not copy: the
  // file has to hold all the raw data a section header declares.
  for (size_t n = 0; n < file.size(); ++n) {
    // A vector of its own with just n bytes, so a read past the cut leaves the buffer, where a
    // sanitizer can catch it, instead of landing on the rest of the full file.
    const std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_TRUE(analyse(cut)) << n << " bytes accepted";
  }
}

}  // namespace
}  // namespace zp::pe
