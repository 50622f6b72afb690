// Reading a PE32+ (x64) DLL image: its headers, its layout in memory, base
// relocations, imports (plain and delay-load), exports, TLS callbacks, the
// exception table and the page protections of its sections. Portable, so it
// is tested and fuzzed anywhere; the Windows loader only adds the system
// calls. Every offset, size and count taken from the image is checked, with
// arithmetic that cannot overflow, against the buffer it refers to: a damaged
// or hostile image yields an error, never a read or write outside it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zp::pe {

// Larger images are refused before any memory is reserved for them.
inline constexpr uint32_t kMaxImageSize = 256u << 20;

enum Directory : size_t {
  kExportDir = 0,
  kImportDir = 1,
  kExceptionDir = 3,
  kRelocDir = 5,
  kTlsDir = 9,
  kDelayImportDir = 13,
};

inline constexpr uint32_t kScnExecute = 0x20000000;
inline constexpr uint32_t kScnRead = 0x40000000;
inline constexpr uint32_t kScnWrite = 0x80000000;

struct DataDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

struct Section {
  std::string name;
  uint32_t virtualAddress = 0;
  uint32_t virtualSize = 0;  // bytes it takes in memory (its raw size when the header says 0)
  uint32_t rawOffset = 0;
  uint32_t rawSize = 0;  // bytes copied from the file (never more than virtualSize)
  uint32_t characteristics = 0;
};

struct Headers {
  uint16_t characteristics = 0;
  uint16_t dllCharacteristics = 0;
  uint64_t imageBase = 0;
  uint32_t entryPoint = 0;  // 0: none
  uint32_t sectionAlignment = 0;
  uint32_t fileAlignment = 0;
  uint32_t sizeOfImage = 0;
  uint32_t sizeOfHeaders = 0;
  uint32_t imageBaseOffset = 0;  // file offset of the ImageBase field
  std::array<DataDirectory, 16> dirs{};
  std::vector<Section> sections;

  bool relocsStripped() const { return characteristics & 0x0001; }
};

// Checks the DOS and PE headers and the section table of a PE32+ x64 DLL and
// that every section and used data directory lies inside the image.
Result<Headers> parseHeaders(std::span<const uint8_t> file);

// Copies the headers and the sections' file bytes to their places in image
// (sizeOfImage bytes, zeroed by the caller). The headers were checked by
// parseHeaders against this very file.
void layout(std::span<const uint8_t> file, const Headers& h, std::span<uint8_t> image);

// Applies the base relocations for the image living at newBase and writes
// newBase into the ImageBase field of the mapped headers. The relocation table
// is checked whole even when nothing moves.
Error relocate(std::span<uint8_t> image, const Headers& h, uint64_t newBase);

struct Import {
  std::string_view name;  // empty when imported by ordinal
  uint16_t ordinal = 0;
  bool byOrdinal = false;
  uint32_t slot = 0;  // RVA of the 8-byte entry that receives the address
};

struct ImportedLibrary {
  std::string_view dll;
  std::vector<Import> functions;
  uint32_t moduleHandleSlot = 0;  // delay-load: RVA receiving the library handle (0: none)
};

// The import table. Views point into image.
Result<std::vector<ImportedLibrary>> imports(std::span<const uint8_t> image, const Headers& h);
// The delay-load import table of an image relocated to base (older tables
// hold addresses instead of RVAs).
Result<std::vector<ImportedLibrary>> delayImports(std::span<const uint8_t> image, const Headers& h, uint64_t base);

struct Export {
  uint32_t rva = 0;            // set unless forwarded
  std::string_view forwarder;  // "DLL.Name" or "DLL.#7"
};

// An export by name or by ordinal: "not found" is an error too.
Result<Export> findExport(std::span<const uint8_t> image, const Headers& h, std::string_view name);
Result<Export> findExport(std::span<const uint8_t> image, const Headers& h, uint16_t ordinal);

struct Forward {
  std::string dll;  // with ".dll" appended
  std::string name;
  uint16_t ordinal = 0;
  bool byOrdinal = false;
};
Result<Forward> parseForwarder(std::string_view forwarder);

// The RVAs of the TLS callbacks of an image relocated to base.
Result<std::vector<uint32_t>> tlsCallbacks(std::span<const uint8_t> image, const Headers& h, uint64_t base);

// The static thread-local data an image asks the system for: its template's
// bytes plus the zero fill, for each thread, reached through the index the
// system writes into the image. Size 0: the image needs no such block.
struct TlsData {
  uint64_t size = 0;
  uint32_t indexSlot = 0;  // RVA of the image's index variable (0: none)
};
Result<TlsData> tlsData(std::span<const uint8_t> image, const Headers& h, uint64_t base);

// The exception table (x64 RUNTIME_FUNCTION entries, 12 bytes each): where it
// is and how many entries, each checked to describe code inside the image.
struct ExceptionTable {
  uint32_t rva = 0;
  uint32_t count = 0;
};
Result<ExceptionTable> exceptionTable(std::span<const uint8_t> image, const Headers& h);

// Page protections: runs of pages (page-aligned RVAs) with the union of the
// access flags (kScnRead/Write/Execute) of every section touching them; the
// headers are read-only.
struct Protection {
  uint32_t rva = 0;
  uint32_t size = 0;
  uint32_t access = 0;
};
std::vector<Protection> protections(const Headers& h, uint32_t pageSize);

}  // namespace zp::pe
