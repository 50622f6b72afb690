// A small PE32+ x64 DLL made byte by byte, with one of everything the loader
// reads: exports by name, by ordinal only and forwarded, imports by name and
// by ordinal, a delay-load import, a TLS callback, an exception table entry
// and base relocations. The tests damage it field by field; its layout is
// fixed so they can name the fields.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace zp::pe::testimage {

inline constexpr uint64_t kBase = 0x180000000;
inline constexpr uint32_t kPeOff = 0x40;
inline constexpr uint32_t kOptOff = kPeOff + 24;
inline constexpr uint32_t kOptSize = 240;
inline constexpr uint32_t kSecTable = kOptOff + kOptSize;
inline constexpr uint32_t kSections = 4;
inline constexpr uint32_t kHeaders = 0x200;
inline constexpr uint32_t kRaw = 0x1000;  // each section's file bytes (the image's tail is zero-filled)
inline constexpr uint32_t kSizeOfImage = 0x5000;

// RVAs.
inline constexpr uint32_t kText = 0x1000, kRdata = 0x2000, kData = 0x3000, kReloc = 0x4000;
inline constexpr uint32_t kTlsCallback = 0x1000, kAlpha = 0x1010, kOrdinalOnly = 0x1020;
inline constexpr uint32_t kExportDir = 0x2000, kExportSize = 0x100, kFunctions = 0x2040, kNames = 0x2060,
                          kOrdinals = 0x2070, kForwarder = 0x20C0, kAlphaName = 0x20A0, kBetaName = 0x20A8,
                          kDllName = 0x20B0;
inline constexpr uint32_t kImportDir = 0x2200, kLookup = 0x2280, kKernelName = 0x2300, kTickName = 0x2320;
inline constexpr uint32_t kDelayDir = 0x2400, kDelayLookup = 0x2440, kUserName = 0x2340, kBeepName = 0x2360;
inline constexpr uint32_t kTlsDir = 0x2500, kCallbacks = 0x2580;
inline constexpr uint32_t kExceptionDir = 0x2600, kUnwind = 0x2700;
inline constexpr uint32_t kPointer = 0x3000, kIat = 0x3100, kDelayIat = 0x3180, kDelayHandle = 0x3200;
inline constexpr uint32_t kRelocSize = 32;

// File offset of an RVA inside a section.
inline uint32_t fileOffset(uint32_t rva) { return kHeaders + (rva / 0x1000 - 1) * kRaw + rva % 0x1000; }

struct Writer {
  std::vector<uint8_t>& f;
  void u16(uint32_t off, uint16_t v) { std::memcpy(&f[off], &v, 2); }
  void u32(uint32_t off, uint32_t v) { std::memcpy(&f[off], &v, 4); }
  void u64(uint32_t off, uint64_t v) { std::memcpy(&f[off], &v, 8); }
  void str(uint32_t off, std::string_view s) { std::memcpy(&f[off], s.data(), s.size()); }
  // The same at an RVA.
  void r16(uint32_t rva, uint16_t v) { u16(fileOffset(rva), v); }
  void r32(uint32_t rva, uint32_t v) { u32(fileOffset(rva), v); }
  void r64(uint32_t rva, uint64_t v) { u64(fileOffset(rva), v); }
  void rstr(uint32_t rva, std::string_view s) { str(fileOffset(rva), s); }
};

inline std::vector<uint8_t> build() {
  std::vector<uint8_t> f(kHeaders + kSections * kRaw, 0);
  Writer w{f};
  w.str(0, "MZ");
  w.u32(0x3C, kPeOff);
  w.str(kPeOff, std::string_view("PE\0\0", 4));
  // File header: machine, sections, optional header size, characteristics
  // (executable, large address aware, DLL).
  w.u16(kPeOff + 4, 0x8664);
  w.u16(kPeOff + 6, kSections);
  w.u16(kPeOff + 20, kOptSize);
  w.u16(kPeOff + 22, 0x2022);
  // Optional header (PE32+).
  w.u16(kOptOff, 0x20B);
  w.u32(kOptOff + 16, 0);  // no entry point
  w.u64(kOptOff + 24, kBase);
  w.u32(kOptOff + 32, 0x1000);
  w.u32(kOptOff + 36, 0x200);
  w.u32(kOptOff + 56, kSizeOfImage);
  w.u32(kOptOff + 60, kHeaders);
  w.u16(kOptOff + 68, 2);       // subsystem: GUI
  w.u16(kOptOff + 70, 0x0160);  // dynamic base, NX compatible, high entropy VA
  w.u32(kOptOff + 108, 16);
  const auto dir = [&](int i, uint32_t rva, uint32_t size) {
    w.u32(kOptOff + 112 + 8 * i, rva);
    w.u32(kOptOff + 116 + 8 * i, size);
  };
  dir(0, kExportDir, kExportSize);
  dir(1, kImportDir, 40);
  dir(3, kExceptionDir, 12);
  dir(5, kReloc, kRelocSize);
  dir(9, kTlsDir, 40);
  dir(12, kIat, 24);
  dir(13, kDelayDir, 64);
  const struct {
    const char* name;
    uint32_t rva, vsize, flags;
  } sections[kSections] = {
      {".text", kText, 0x100, 0x60000020},    // code, execute, read
      {".rdata", kRdata, 0x800, 0x40000040},  // initialised data, read
      {".data", kData, 0x300, 0xC0000040},    // read, write
      {".reloc", kReloc, kRelocSize, 0x42000040},
  };
  for (uint32_t i = 0; i < kSections; ++i) {
    const uint32_t sh = kSecTable + 40 * i;
    w.str(sh, sections[i].name);
    w.u32(sh + 8, sections[i].vsize);
    w.u32(sh + 12, sections[i].rva);
    w.u32(sh + 16, kRaw);
    w.u32(sh + 20, kHeaders + i * kRaw);
    w.u32(sh + 36, sections[i].flags);
  }

  // .text: a TLS callback that returns, alpha() { return 42; }, #6 returns 7.
  w.rstr(kTlsCallback, "\xC3");
  w.rstr(kAlpha, "\xB8\x2A\x00\x00\x00\xC3");
  w.rstr(kOrdinalOnly, "\xB8\x07\x00\x00\x00\xC3");

  // Exports: ordinals 5 (alpha), 6 (no name), 7 (beta, forwarded).
  w.r32(kExportDir + 12, kDllName);
  w.r32(kExportDir + 16, 5);
  w.r32(kExportDir + 20, 3);
  w.r32(kExportDir + 24, 2);
  w.r32(kExportDir + 28, kFunctions);
  w.r32(kExportDir + 32, kNames);
  w.r32(kExportDir + 36, kOrdinals);
  w.r32(kFunctions, kAlpha);
  w.r32(kFunctions + 4, kOrdinalOnly);
  w.r32(kFunctions + 8, kForwarder);
  w.r32(kNames, kAlphaName);
  w.r32(kNames + 4, kBetaName);
  w.r16(kOrdinals, 0);
  w.r16(kOrdinals + 2, 2);
  w.rstr(kAlphaName, "alpha");
  w.rstr(kBetaName, "beta");
  w.rstr(kDllName, "test.dll");
  w.rstr(kForwarder, "KERNEL32.GetTickCount");

  // Imports from KERNEL32.dll: GetTickCount by name, ordinal 7.
  w.r32(kImportDir, kLookup);
  w.r32(kImportDir + 12, kKernelName);
  w.r32(kImportDir + 16, kIat);
  w.r64(kLookup, kTickName);
  w.r64(kLookup + 8, 0x8000000000000007ull);
  w.r64(kIat, kTickName);
  w.r64(kIat + 8, 0x8000000000000007ull);
  w.rstr(kKernelName, "KERNEL32.dll");
  w.rstr(kTickName + 2, "GetTickCount");

  // Delay-load import from USER32.dll: MessageBeep (RVA form).
  w.r32(kDelayDir, 1);
  w.r32(kDelayDir + 4, kUserName);
  w.r32(kDelayDir + 8, kDelayHandle);
  w.r32(kDelayDir + 12, kDelayIat);
  w.r32(kDelayDir + 16, kDelayLookup);
  w.r64(kDelayLookup, kBeepName);
  w.rstr(kUserName, "USER32.dll");
  w.rstr(kBeepName + 2, "MessageBeep");

  // TLS: a template of 8 bytes, the index, one callback.
  w.r64(kTlsDir, kBase + kData + 0x280);
  w.r64(kTlsDir + 8, kBase + kData + 0x288);
  w.r64(kTlsDir + 16, kBase + kData + 0x290);
  w.r64(kTlsDir + 24, kBase + kCallbacks);
  w.r64(kCallbacks, kBase + kTlsCallback);

  // Exception table: alpha, with an empty unwind description.
  w.r32(kExceptionDir, kAlpha);
  w.r32(kExceptionDir + 4, kAlpha + 6);
  w.r32(kExceptionDir + 8, kUnwind);
  w.rstr(kUnwind, std::string_view("\x01\x00\x00\x00", 4));

  // .data: an absolute pointer to alpha.
  w.r64(kPointer, kBase + kAlpha);

  // Relocations: the TLS addresses and callback (page 0x2000), the pointer
  // (page 0x3000), each block padded to 4 bytes with an entry of type 0.
  w.r32(kReloc, kRdata);
  w.r32(kReloc + 4, 8 + 6 * 2);
  const uint16_t rdataEntries[5] = {0xA500, 0xA508, 0xA510, 0xA518, 0xA580};
  for (int i = 0; i < 5; ++i) w.r16(kReloc + 8 + 2 * i, rdataEntries[i]);
  w.r32(kReloc + 20, kData);
  w.r32(kReloc + 24, 8 + 2 * 2);
  w.r16(kReloc + 28, 0xA000);
  return f;
}

}  // namespace zp::pe::testimage
