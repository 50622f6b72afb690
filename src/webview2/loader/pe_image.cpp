/*
 * Reads and adjusts the structure of a 64-bit PE image held in a byte buffer, without calling the
 * system. parseHeaders comes first, on the file's bytes, and its Headers carry checked ranges that
 * the later steps index by without testing again. layout then spreads the file over a buffer of
 * sizeOfImage bytes, where an RVA is simply an offset, and relocate adjusts the addresses in it.
 * The import, export, TLS and exception readers work on that laid-out image; the TLS readers also
 * need it relocated to the base they are given. Malformed input comes back as an Error with the
 * offending value.
 */
#include "webview2/loader/pe_image.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/format.h"

namespace zp::pe {

namespace {

// [off, off + len) lies within a buffer of n bytes. 64-bit operands, so
// nothing a 32-bit field holds can wrap.
bool fits(uint64_t off, uint64_t len, uint64_t n) { return off <= n && len <= n - off; }

// Copies the value out, since an offset taken from the image need not be aligned for T. Returns
// nothing when the value would cross the end.
template <class T>
std::optional<T> get(std::span<const uint8_t> s, uint64_t off) {
  if (!fits(off, sizeof(T), s.size())) return std::nullopt;
  T v;
  std::memcpy(&v, s.data() + off, sizeof(T));
  return v;
}

// Little-endian fields read from a range already checked to hold them.
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The cast comes before the shift because u16 promotes to a signed int, which a 16-bit shift could
// overflow. The bytes 78 56 34 12 give 0x12345678.
uint32_t u32(const uint8_t* p) { return u16(p) | static_cast<uint32_t>(u16(p + 2)) << 16; }
uint64_t u64(const uint8_t* p) { return u32(p) | static_cast<uint64_t>(u32(p + 4)) << 32; }

// A NUL-terminated name inside the image, at most max bytes long.
std::optional<std::string_view> cstr(std::span<const uint8_t> s, uint64_t off, size_t max = 4096) {
  if (off >= s.size()) return std::nullopt;
  // One byte more than max leaves room for the terminator, so a name of exactly max bytes is still
  // accepted.
  const size_t room = std::min<uint64_t>(s.size() - off, max + 1);
  const auto* p = reinterpret_cast<const char*>(s.data() + off);
  const void* nul = std::memchr(p, 0, room);
  if (!nul) return std::nullopt;
  // The view points into the buffer and is valid only as long as the buffer is.
  return std::string_view(p, static_cast<const char*>(nul) - p);
}

// v - 1 flips the lowest set bit and those below it, so the AND is zero when only one bit was set:
// 0x1000 & 0x0FFF is 0, while 0x1800 & 0x17FF leaves 0x1000. Zero itself is refused.
bool powerOfTwo(uint32_t v) { return v && !(v & (v - 1)); }

constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kPe32Plus = 0x20B;
constexpr uint16_t kFileExecutable = 0x0002;
constexpr uint16_t kFileDll = 0x2000;
constexpr size_t kFileHeaderSize = 20;
constexpr size_t kOptDirsOffset = 112;  // data directories in the PE32+ optional header
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kMaxSections = 96;

// The field is 8 bytes and has no terminator when the name fills it. Copying it into a string
// first supplies one, so strlen stops at 8 at the latest.
std::string sectionName(const uint8_t* p) {
  std::string n(reinterpret_cast<const char*>(p), 8);
  n.resize(std::strlen(n.c_str()));
  return n;
}

// The section holding rva, or null.
const Section* sectionAt(const Headers& h, uint64_t rva) {
  // Comparing before subtracting keeps the difference from wrapping. Addresses in the headers or
  // in a gap between sections belong to none and give null.
  for (const Section& s : h.sections)
    if (rva >= s.virtualAddress && rva - s.virtualAddress < s.virtualSize) return &s;
  return nullptr;
}

}  // namespace

// Fields are read only after the range that holds them has been checked, so the order of the tests
// matters. Later functions rely on what is settled here: sections ascend without overlap, and the
// headers, sections and the directories used lie within sizeOfImage.
Result<Headers> parseHeaders(std::span<const uint8_t> file) {
  const uint64_t n = file.size();
  if (n < 64) return Error(format("truncated image: %d bytes, not even a DOS header", n));
  if (file[0] != 'M' || file[1] != 'Z') return Error("not a PE image: no MZ signature");
  const uint32_t peOff = u32(&file[0x3C]);
  if (!fits(peOff, 4 + kFileHeaderSize, n))
    return Error(format("truncated image or bad e_lfanew: PE headers at 0x%X do not fit in %d bytes", peOff, n));
  const uint8_t* pe = &file[peOff];
  if (std::memcmp(pe, "PE\0\0", 4) != 0) return Error(format("not a PE image: no PE signature at 0x%X", peOff));
  const uint8_t* fh = pe + 4;
  const uint16_t machine = u16(fh);
  if (machine != kMachineAmd64) return Error(format("not an x64 image: machine 0x%X", machine));
  const uint16_t numSections = u16(fh + 2);
  const uint16_t optSize = u16(fh + 16);
  Headers h;
  h.characteristics = u16(fh + 18);
  if (!(h.characteristics & kFileExecutable)) return Error("not an executable image");
  if (!(h.characteristics & kFileDll)) return Error("not a DLL");
  if (numSections == 0 || numSections > kMaxSections) return Error(format("bad section count %d", numSections));
  // The fixed fields read below end at offset 112, the last being the directory count at 108, so a
  // shorter header could not hold them.
  if (optSize < kOptDirsOffset) return Error(format("optional header too small: %d bytes", optSize));

  const uint64_t optOff = uint64_t{peOff} + 4 + kFileHeaderSize;
  if (!fits(optOff, optSize, n)) return Error("truncated image: optional header past the end of the file");
  const uint8_t* opt = &file[optOff];
  if (u16(opt) != kPe32Plus) return Error(format("not a PE32+ image: optional header magic 0x%X", u16(opt)));
  h.entryPoint = u32(opt + 16);
  h.imageBase = u64(opt + 24);
  // A file offset that also serves as an RVA, because layout copies the headers to the start of
  // the image. relocate writes the new base there.
  h.imageBaseOffset = static_cast<uint32_t>(optOff + 24);
  h.sectionAlignment = u32(opt + 32);
  h.fileAlignment = u32(opt + 36);
  h.sizeOfImage = u32(opt + 56);
  h.sizeOfHeaders = u32(opt + 60);
  h.dllCharacteristics = u16(opt + 70);
  const uint32_t numDirs = u32(opt + 108);
  if (!powerOfTwo(h.sectionAlignment) || !powerOfTwo(h.fileAlignment) || h.fileAlignment > h.sectionAlignment)
    return Error(format("bad alignment: sections 0x%X, file 0x%X", h.sectionAlignment, h.fileAlignment));
  // 0 would let the image land anywhere without being relocated.
  if (h.imageBase == 0 || h.imageBase % 0x10000 != 0) return Error(format("bad image base 0x%X", h.imageBase));
  if (h.sizeOfImage == 0 || h.sizeOfImage > kMaxImageSize)
    return Error(format("bad SizeOfImage 0x%X (at most 0x%X)", h.sizeOfImage, kMaxImageSize));
  if (numDirs > 16 && optSize < kOptDirsOffset + 16 * 8) return Error("bad data directory count");
  // A count above 16 is cut to 16, provided the header has room for sixteen entries, that is 112 +
  // 16 * 8 = 240 bytes. A count of 6 needs 160 bytes.
  const uint32_t dirs = std::min<uint32_t>(numDirs, 16);
  if (kOptDirsOffset + uint64_t{dirs} * 8 > optSize)
    return Error(format("optional header of %d bytes cannot hold %d data directories", optSize, dirs));
  for (uint32_t i = 0; i < dirs; ++i)
    h.dirs[i] = {u32(opt + kOptDirsOffset + 8 * i), u32(opt + kOptDirsOffset + 8 * i + 4)};

  const uint64_t secOff = optOff + optSize;
  if (!fits(secOff, uint64_t{numSections} * kSectionHeaderSize, n))
    return Error("truncated image: section table past the end of the file");
  const uint64_t headersEnd = secOff + uint64_t{numSections} * kSectionHeaderSize;
  // layout copies sizeOfHeaders bytes without a test of its own, so the value has to fit both the
  // file and the image. It must also reach past the section table.
  if (h.sizeOfHeaders < headersEnd || h.sizeOfHeaders > n || h.sizeOfHeaders > h.sizeOfImage)
    return Error(format("bad SizeOfHeaders 0x%X", h.sizeOfHeaders));
  // Zero passes: it stands for an image without an entry point.
  if (h.entryPoint >= h.sizeOfImage) return Error(format("entry point 0x%X outside the image", h.entryPoint));

  // Starting from the headers' end keeps the first section off them. With headers of 0x400 bytes
  // and an alignment of 0x1000, the first section can start at 0x1000 at the earliest.
  uint64_t prevEnd = h.sizeOfHeaders;
  for (uint16_t i = 0; i < numSections; ++i) {
    const uint8_t* sh = &file[secOff + uint64_t{i} * kSectionHeaderSize];
    Section s;
    s.name = sectionName(sh);
    const uint32_t vsize = u32(sh + 8);
    s.virtualAddress = u32(sh + 12);
    const uint32_t rawSize = u32(sh + 16);
    s.rawOffset = u32(sh + 20);
    s.characteristics = u32(sh + 36);
    // A virtual size of zero falls back to the size in the file.
    s.virtualSize = vsize ? vsize : rawSize;
    // File padding beyond the virtual size is not copied: a virtual size of 0x1234 with 0x1400
    // bytes in the file keeps 0x1234. When the virtual size is the larger one, the rest of the
    // section has no file bytes.
    s.rawSize = std::min(rawSize, s.virtualSize);
    if (s.virtualAddress < prevEnd || s.virtualAddress % h.sectionAlignment != 0)
      return Error(format("section %q at 0x%X overlaps the one before it or is misaligned", s.name, s.virtualAddress));
    if (!fits(s.virtualAddress, s.virtualSize, h.sizeOfImage))
      return Error(format("section %q (0x%X, 0x%X bytes) runs past SizeOfImage 0x%X", s.name, s.virtualAddress,
                          s.virtualSize, h.sizeOfImage));
    // Tests the size as the file states it, before the cut above, so a file that lacks just the
    // padding of a section is refused too.
    if (rawSize && !fits(s.rawOffset, rawSize, n))
      return Error(format("truncated image: section %q needs file bytes 0x%X..0x%X of %d", s.name, s.rawOffset,
                          uint64_t{s.rawOffset} + rawSize, n));
    prevEnd = uint64_t{s.virtualAddress} + s.virtualSize;
    h.sections.push_back(std::move(s));
  }

  // Only the directories read in this code are checked. One with an address but size 0 passes, so
  // readers that go by the address alone do their own range checks.
  for (size_t d : {kExportDir, kImportDir, kExceptionDir, kRelocDir, kTlsDir, kDelayImportDir}) {
    const DataDirectory& dd = h.dirs[d];
    if (dd.rva == 0 && dd.size == 0) continue;
    if (!fits(dd.rva, dd.size, h.sizeOfImage))
      return Error(format("data directory %d (0x%X, 0x%X bytes) outside the image", d, dd.rva, dd.size));
  }
  return h;
}

// Expects a zero-filled buffer of at least sizeOfImage bytes, which fresh VirtualAlloc memory is.
// Gaps and the tails of sections without file bytes are not written, and uninitialised data
// depends on their being zero.
void layout(std::span<const uint8_t> file, const Headers& h, std::span<uint8_t> image) {
  std::memcpy(image.data(), file.data(), h.sizeOfHeaders);
  for (const Section& s : h.sections)
    if (s.rawSize) std::memcpy(image.data() + s.virtualAddress, file.data() + s.rawOffset, s.rawSize);
}

// Must run once only on a laid-out image: the difference is taken from the base in the headers, so
// a second run would add it again. An error midway leaves some addresses already changed.
Error relocate(std::span<uint8_t> image, const Headers& h, uint64_t newBase) {
  if (image.size() < h.sizeOfImage) return Error("image buffer smaller than SizeOfImage");
  // Unsigned wrap-around makes a move downwards work. From 0x180000000 to 0x170000000 the
  // difference is 0xFFFFFFFFF0000000, and adding it to 0x180001000 gives 0x170001000.
  const uint64_t delta = newBase - h.imageBase;  // modulo 2^64, as the addresses themselves
  const DataDirectory& dd = h.dirs[kRelocDir];
  const uint64_t end = uint64_t{dd.rva} + dd.size;
  uint64_t off = dd.rva;
  // off never passes end, because a block longer than the remainder is refused, so the subtraction
  // cannot wrap. Fewer than 8 bytes left over cannot hold a block header and are ignored.
  while (dd.size && end - off >= 8) {
    const uint32_t page = u32(&image[off]);
    const uint32_t blockSize = u32(&image[off + 4]);
    if (page == 0 && blockSize == 0) break;  // zero padding ends the table
    // A size below 8 would not even cover the block's own header, and a size of 0 would keep the
    // loop on the same block for ever.
    if (blockSize < 8 || blockSize > end - off)
      return Error(format("relocation block at 0x%X (0x%X bytes) runs past the relocation table", off, blockSize));
    for (uint64_t e = off + 8; e + 2 <= off + blockSize; e += 2) {
      const uint16_t entry = u16(&image[e]);
      // The upper four bits of an entry are its type, the lower twelve an offset from the block's
      // page. Entry 0xA010 in a block for page 0x3000 is type 10 at 0x3010.
      const uint64_t target = uint64_t{page} + (entry & 0xFFF);
      switch (entry >> 12) {
        case 0:  // padding
          break;
        case 10: {  // 64-bit address
          if (!fits(target, 8, image.size())) return Error(format("relocation target 0x%X outside the image", target));
          const uint64_t v = u64(&image[target]) + delta;
          std::memcpy(&image[target], &v, 8);
          break;
        }
        case 3: {  // 32-bit address
          if (!fits(target, 4, image.size())) return Error(format("relocation target 0x%X outside the image", target));
          const uint32_t v = u32(&image[target]) + static_cast<uint32_t>(delta);
          std::memcpy(&image[target], &v, 4);
          break;
        }
        default: return Error(format("unsupported relocation type %d at 0x%X", entry >> 12, target));
      }
    }
    off += blockSize;
  }
  // Keeps the mapped headers in step with where the image now lies. This copy alone changes;
  // h.imageBase keeps the preferred address.
  std::memcpy(&image[h.imageBaseOffset], &newBase, 8);
  return Error();
}

namespace {

// One thunk table: names (or ordinals) from lookup, addresses into iat.
// vaBase is nonzero for delay-load tables that hold addresses, not RVAs.
Error readThunks(std::span<const uint8_t> image, std::string_view dll, uint64_t lookup, uint64_t iat, uint64_t vaBase,
                 std::vector<Import>& out) {
  // Walks both tables in step, entry i of one belonging to slot i of the other. On an error out
  // may already hold entries, which the callers drop along with their list.
  for (uint64_t i = 0;; ++i) {
    const uint64_t at = lookup + 8 * i;
    const auto thunk = get<uint64_t>(image, at);
    if (!thunk) return Error(format("import table of %q runs past the image", dll));
    // The zero entry ends the table before its address slot is checked, so the address table need
    // not have room for a terminator.
    if (*thunk == 0) return Error();
    if (!fits(iat + 8 * i, 8, image.size()))
      return Error(format("import address table of %q runs past the image", dll));
    Import imp;
    imp.slot = static_cast<uint32_t>(iat + 8 * i);
    // The top bit marks an import by number, held in the low 16 bits: 0x8000000000000007 is
    // ordinal 7.
    if (*thunk >> 63) {
      imp.byOrdinal = true;
      imp.ordinal = static_cast<uint16_t>(*thunk);
    } else {
      uint64_t rva = *thunk;
      if (vaBase) {
        if (rva < vaBase) return Error(format("import name of %q outside the image", dll));
        rva -= vaBase;
      }
      // Hint (2 bytes), then the name.
      if (rva >= image.size()) return Error(format("import name of %q outside the image", dll));
      // The 2 skips the hint, which is not used here; bind looks functions up by name or ordinal.
      const auto name = cstr(image, rva + 2);
      if (!name) return Error(format("import name of %q outside the image or unterminated", dll));
      if (name->empty()) return Error(format("empty import name in %q", dll));
      imp.name = *name;
    }
    out.push_back(imp);
  }
}

}  // namespace

// Goes by the directory's address and ignores its size: the list ends at a descriptor with neither
// a name nor an address table. No import directory gives an empty list, not an error.
Result<std::vector<ImportedLibrary>> imports(std::span<const uint8_t> image, const Headers& h) {
  std::vector<ImportedLibrary> libs;
  const DataDirectory& dd = h.dirs[kImportDir];
  if (dd.rva == 0) return libs;
  for (uint64_t off = dd.rva;; off += 20) {
    if (!fits(off, 20, image.size())) return Error("import directory runs past the image");
    const uint32_t lookup = u32(&image[off]);
    const uint32_t nameRva = u32(&image[off + 12]);
    const uint32_t iat = u32(&image[off + 16]);
    if (nameRva == 0 && iat == 0) break;
    ImportedLibrary lib;
    const auto dll = cstr(image, nameRva);
    if (!dll || dll->empty()) return Error(format("imported library name at 0x%X outside the image", nameRva));
    lib.dll = *dll;
    // Without a separate lookup table the address table itself still holds the names. Such an
    // image must be read before bind overwrites those entries with addresses.
    if (Error err = readThunks(image, lib.dll, lookup ? lookup : iat, iat, 0, lib.functions)) return err;
    libs.push_back(std::move(lib));
  }
  return libs;
}

// Unlike imports, this walk is also bounded by the directory's size. A directory of 100 bytes
// yields at most three 32-byte descriptors, as a fourth would need 128.
Result<std::vector<ImportedLibrary>> delayImports(std::span<const uint8_t> image, const Headers& h, uint64_t base) {
  std::vector<ImportedLibrary> libs;
  const DataDirectory& dd = h.dirs[kDelayImportDir];
  if (dd.rva == 0) return libs;
  // Up to a descriptor of zeros or the end of the directory.
  for (uint64_t off = dd.rva; off - dd.rva + 32 <= dd.size; off += 32) {
    if (!fits(off, 32, image.size())) return Error("delay-load import directory runs past the image");
    const uint32_t attributes = u32(&image[off]);
    uint64_t fields[4] = {u32(&image[off + 4]), u32(&image[off + 8]), u32(&image[off + 12]), u32(&image[off + 16])};
    if (fields[0] == 0) break;
    // Bit 0 of the attributes says that the fields are RVAs.
    const uint64_t vaBase = (attributes & 1) ? 0 : base;
    if (vaBase) {
      // Older tables: 32-bit fields holding addresses; on x64 only the low
      // half fits, so they must be read as 64-bit values next to each other.
      // Such tables are not produced for 64-bit images by current tools.
      return Error("delay-load import table in the old address form is not supported for x64 images");
    }
    // The names follow the order of the fields in the descriptor: library name, module handle,
    // address table, name table.
    auto& [nameRva, handleRva, iat, lookup] = fields;
    ImportedLibrary lib;
    const auto dll = cstr(image, nameRva);
    if (!dll || dll->empty()) return Error(format("delay-load library name at 0x%X outside the image", nameRva));
    lib.dll = *dll;
    // The handle slot is optional. When present, bind stores the library's handle there along with
    // the function addresses.
    if (handleRva) {
      if (!fits(handleRva, 8, image.size())) return Error(format("delay-load handle of %q outside the image", lib.dll));
      lib.moduleHandleSlot = static_cast<uint32_t>(handleRva);
    }
    if (Error err = readThunks(image, lib.dll, lookup, iat, 0, lib.functions)) return err;
    libs.push_back(std::move(lib));
  }
  return libs;
}

namespace {

struct ExportDir {
  // The order matters, because exportDir fills these by position. base is the ordinal of the first
  // function; functions, names and ordinals are the RVAs of the three tables.
  uint32_t base, numFunctions, numNames, functions, names, ordinals;
};

Result<ExportDir> exportDir(std::span<const uint8_t> image, const Headers& h) {
  const DataDirectory& dd = h.dirs[kExportDir];
  // parseHeaders checked only the size the directory states, which may be smaller than the 40
  // bytes read here.
  if (dd.rva == 0 || !fits(dd.rva, 40, image.size())) return Error("the image exports nothing");
  const uint8_t* p = &image[dd.rva];
  ExportDir e{u32(p + 16), u32(p + 20), u32(p + 24), u32(p + 28), u32(p + 32), u32(p + 36)};
  // Once these ranges hold, the lookups index the tables without further checks. The products are
  // taken in 64 bits, since 0x40000000 functions times 4 would wrap to 0 in 32.
  if (!fits(e.functions, uint64_t{e.numFunctions} * 4, image.size()) ||
      !fits(e.names, uint64_t{e.numNames} * 4, image.size()) ||
      !fits(e.ordinals, uint64_t{e.numNames} * 2, image.size()))
    return Error("export tables run past the image");
  return e;
}

Result<Export> exportAt(std::span<const uint8_t> image, const Headers& h, const ExportDir& e, uint64_t index,
                        std::string_view what) {
  if (index >= e.numFunctions) return Error(format("export %s: index %d past the address table", what, index));
  const uint32_t rva = u32(&image[e.functions + 4 * index]);
  // A zero entry is an unused number in the ordinal range.
  if (rva == 0) return Error(format("export %s not found", what));
  const DataDirectory& dd = h.dirs[kExportDir];
  Export out;
  // An address inside the export directory is the text of a forwarder and not code. With the
  // directory at 0x5000 and 0x200 bytes long, 0x5120 is text and 0x1400 an ordinary export.
  if (rva >= dd.rva && rva - dd.rva < dd.size) {
    const auto fwd = cstr(image, rva, 512);
    if (!fwd) return Error(format("export %s: forwarder outside the image or unterminated", what));
    if (fwd->empty()) return Error(format("export %s: empty forwarder", what));
    out.forwarder = *fwd;
    return out;
  }
  if (rva >= image.size()) return Error(format("export %s at 0x%X outside the image", what, rva));
  out.rva = rva;
  return out;
}

}  // namespace

Result<Export> findExport(std::span<const uint8_t> image, const Headers& h, std::string_view name) {
  auto e = exportDir(image, h);
  if (!e.ok()) return e.error();
  // A linear search, so the names need not be sorted. A name that cannot be read ends it with an
  // error, even if the wanted one would follow.
  for (uint64_t i = 0; i < e->numNames; ++i) {
    const uint32_t nameRva = u32(&image[e->names + 4 * i]);
    const auto n = cstr(image, nameRva);
    if (!n) return Error(format("export name at 0x%X outside the image", nameRva));
    // The ordinals table holds an index into the address table, without the base added. If name 2
    // has the value 5 there, function 5 is meant, whose ordinal is base + 5.
    if (*n == name) return exportAt(image, h, *e, u16(&image[e->ordinals + 2 * i]), format("%q", name));
  }
  return Error(format("export %q not found", name));
}

Result<Export> findExport(std::span<const uint8_t> image, const Headers& h, uint16_t ordinal) {
  auto e = exportDir(image, h);
  if (!e.ok()) return e.error();
  const std::string what = format("#%d", ordinal);
  // Refused before the subtraction below, which would otherwise go below zero. With a base of 1,
  // ordinal 7 becomes index 6.
  if (ordinal < e->base) return Error(format("export %s not found", what));
  return exportAt(image, h, *e, ordinal - e->base, what);
}

Result<Forward> parseForwarder(std::string_view forwarder) {
  // The last dot separates the two parts, so a library name may itself contain dots: "a.b.Func"
  // gives "a.b.dll" and "Func".
  const size_t dot = forwarder.rfind('.');
  if (dot == 0 || dot == forwarder.npos || dot + 1 == forwarder.size())
    return Error(format("bad forwarder %q", forwarder));
  Forward f;
  f.dll = std::string(forwarder.substr(0, dot)) + ".dll";
  const std::string_view fn = forwarder.substr(dot + 1);
  if (fn[0] == '#') {
    uint32_t v = 0;
    // The mark and one to five digits. That limits v to 99999, so it cannot overflow before the
    // test against 0xFFFF.
    if (fn.size() < 2 || fn.size() > 6) return Error(format("bad forwarder %q", forwarder));
    for (char c : fn.substr(1)) {
      if (c < '0' || c > '9') return Error(format("bad forwarder %q", forwarder));
      v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v > 0xFFFF) return Error(format("bad forwarder %q", forwarder));
    f.byOrdinal = true;
    f.ordinal = static_cast<uint16_t>(v);
  } else {
    f.name = std::string(fn);
  }
  return f;
}

Result<std::vector<uint32_t>> tlsCallbacks(std::span<const uint8_t> image, const Headers& h, uint64_t base) {
  std::vector<uint32_t> out;
  const DataDirectory& dd = h.dirs[kTlsDir];
  if (dd.rva == 0) return out;
  // The list and its entries are absolute addresses, not RVAs, so they compare correctly with base
  // only after relocate has run.
  const auto list = get<uint64_t>(image, uint64_t{dd.rva} + 24);  // AddressOfCallBacks
  if (!list) return Error("TLS directory runs past the image");
  if (*list == 0) return out;
  const auto inImage = [&](uint64_t va) { return va >= base && va - base < image.size(); };
  if (!inImage(*list)) return Error(format("TLS callback list at 0x%X outside the image", *list));
  for (uint64_t at = *list - base;; at += 8) {
    const auto cb = get<uint64_t>(image, at);
    if (!cb) return Error("TLS callback list runs past the image");
    if (*cb == 0) break;
    if (!inImage(*cb)) return Error(format("TLS callback 0x%X outside the image", *cb));
    // load calls these addresses directly, so one that lies in data, in the headers or between
    // sections is refused here.
    const Section* s = sectionAt(h, *cb - base);
    if (!s || !(s->characteristics & kScnExecute))
      return Error(format("TLS callback 0x%X is not in executable code", *cb));
    // Kept relative to the base: 0x180001230 in an image at 0x180000000 becomes 0x1230.
    out.push_back(static_cast<uint32_t>(*cb - base));
  }
  return out;
}

Result<TlsData> tlsData(std::span<const uint8_t> image, const Headers& h, uint64_t base) {
  TlsData out;
  const DataDirectory& dd = h.dirs[kTlsDir];
  if (dd.rva == 0) return out;
  const auto start = get<uint64_t>(image, dd.rva), end = get<uint64_t>(image, uint64_t{dd.rva} + 8),
             index = get<uint64_t>(image, uint64_t{dd.rva} + 16);
  const auto zeroFill = get<uint32_t>(image, uint64_t{dd.rva} + 32);
  if (!start || !end || !index || !zeroFill) return Error("TLS directory runs past the image");
  const auto inImage = [&](uint64_t va) { return va >= base && va - base < image.size(); };
  if (*end < *start) return Error(format("TLS template ends at 0x%X before it starts at 0x%X", *end, *start));
  // An empty template, with start equal to end, is accepted wherever it points, since it has no
  // bytes to read.
  if (*end > *start && (!inImage(*start) || *end - base > image.size()))
    return Error(format("TLS template 0x%X-0x%X outside the image", *start, *end));
  if (*index) {
    // The index is a 4-byte slot, so its last byte must lie in the image as well as its first.
    if (!inImage(*index) || *index - base + 4 > image.size())
      return Error(format("TLS index at 0x%X outside the image", *index));
    out.indexSlot = static_cast<uint32_t>(*index - base);
  }
  // The initialised bytes plus the zeroed ones after them: 0x20 and 0x10 give 0x30. load refuses
  // an image for which this is not 0, so a TLS directory that only lists callbacks still loads.
  out.size = (*end - *start) + *zeroFill;
  return out;
}

Result<ExceptionTable> exceptionTable(std::span<const uint8_t> image, const Headers& h) {
  const DataDirectory& dd = h.dirs[kExceptionDir];
  if (dd.rva == 0 || dd.size == 0) return ExceptionTable{};
  if (image.size() < h.sizeOfImage) return Error("image buffer smaller than SizeOfImage");
  // An entry is 12 bytes: the start of the code, its end and its unwind data. A size of 0x60 makes
  // 8 entries.
  if (dd.size % 12 != 0) return Error(format("exception table size 0x%X is not a whole number of entries", dd.size));
  for (uint64_t off = dd.rva; off < uint64_t{dd.rva} + dd.size; off += 12) {
    // The lowest bit of the unwind field is masked off, so that only the address is tested against
    // the image.
    const uint32_t begin = u32(&image[off]), end = u32(&image[off + 4]), unwind = u32(&image[off + 8]) & ~1u;
    if (begin >= end || end > image.size() || !fits(unwind, 4, image.size()))
      return Error(format("exception table entry at 0x%X describes code outside the image", off));
  }
  // The entries stay where they are in the image; load registers them in place, so the mapping
  // must outlive the registration.
  return ExceptionTable{dd.rva, dd.size / 12};
}

std::vector<Protection> protections(const Headers& h, uint32_t pageSize) {
  // Rounded up, so a partly used last page counts: 0x5001 bytes make 6 pages of 0x1000.
  const uint64_t pages = (uint64_t{h.sizeOfImage} + pageSize - 1) / pageSize;
  std::vector<uint32_t> access(pages, 0);
  const uint64_t headerPages = (uint64_t{h.sizeOfHeaders} + pageSize - 1) / pageSize;
  for (uint64_t p = 0; p < headerPages && p < pages; ++p) access[p] |= kScnRead;
  for (const Section& s : h.sections) {
    // An empty section has no last byte, and the end computed below would fall before its start.
    if (s.virtualSize == 0) continue;
    // Protection works on whole pages, so sections that share a page get the union of their rights
    // there. One that needs read and one that needs write leave the page with both.
    const uint32_t a = s.characteristics & (kScnRead | kScnWrite | kScnExecute);
    for (uint64_t p = s.virtualAddress / pageSize; p <= (uint64_t{s.virtualAddress} + s.virtualSize - 1) / pageSize;
         ++p)
      access[p] |= a;
  }
  std::vector<Protection> out;
  // Neighbouring pages with equal access are joined, to save calls: read, execute, execute, write
  // becomes three ranges, the second two pages long. Pages that belong to nothing keep access 0
  // and form ranges too.
  for (uint64_t p = 0; p < pages; ++p) {
    if (!out.empty() && out.back().access == access[p] && out.back().rva + out.back().size == p * pageSize)
      out.back().size += pageSize;
    else out.push_back({static_cast<uint32_t>(p * pageSize), pageSize, access[p]});
  }
  return out;
}

}  // namespace zp::pe
