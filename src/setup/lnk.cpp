#include "setup/lnk.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace zp::setup {
namespace {

// Shell link layout: a 76-byte header, then the optional target id list,
// link info and strings its flags announce, then extra data blocks ended by
// a block of fewer than 4 bytes.
constexpr uint32_t kHeaderSize = 0x4C;
constexpr uint32_t kHasIdList = 0x1, kHasLinkInfo = 0x2, kIsUnicode = 0x80;
constexpr uint32_t kStringFlags[] = {0x4, 0x8, 0x10, 0x20, 0x40};  // name, relative path, working dir, arguments, icon
constexpr uint32_t kPropertyStoreSignature = 0xA0000009;
constexpr uint32_t kStorageVersion = 0x53505331;  // "1SPS"
constexpr uint32_t kAppUserModelIdPid = 5;
constexpr uint16_t kVtLpwstr = 0x1F;
// The format id of System.AppUserModel.ID, {9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}, as stored.
constexpr unsigned char kFormatId[16] = {0x55, 0x28, 0x4C, 0x9F, 0x79, 0x9F, 0x39, 0x4B,
                                         0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3};

uint32_t get32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
uint16_t get16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
void put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>(v >> 8));
}

struct Block {
  size_t at, size;
  uint32_t signature;
};
struct Layout {
  size_t extraData;  // where the blocks begin
  std::vector<Block> blocks;
  size_t end;  // the terminal block
};

Result<Layout> layout(std::string_view b) {
  const Error bad("not a shell link");
  if (b.size() < kHeaderSize || get32(b, 0) != kHeaderSize) return bad;
  const uint32_t flags = get32(b, 20);
  size_t at = kHeaderSize;
  if (flags & kHasIdList) {
    if (at + 2 > b.size()) return bad;
    at += 2 + get16(b, at);
  }
  if (flags & kHasLinkInfo) {
    if (at + 4 > b.size()) return bad;
    const uint32_t n = get32(b, at);
    if (n < 4) return bad;
    at += n;
  }
  for (uint32_t f : kStringFlags) {
    if (!(flags & f)) continue;
    if (at + 2 > b.size()) return bad;
    at += 2 + static_cast<size_t>(get16(b, at)) * ((flags & kIsUnicode) ? 2 : 1);
  }
  Layout l{at, {}, 0};
  for (;;) {
    if (at + 4 > b.size()) return bad;
    const uint32_t size = get32(b, at);
    if (size < 4) break;
    if (size < 8 || size > b.size() - at) return bad;
    l.blocks.push_back({at, size, get32(b, at + 4)});
    at += size;
  }
  l.end = at;
  return l;
}

// A property store block holding System.AppUserModel.ID alone.
std::string storeBlock(std::u16string_view appId) {
  std::string
      value;  // a typed property value: VT_LPWSTR, padding, the count of characters with the NUL, the characters
  put16(value, kVtLpwstr);
  put16(value, 0);
  put32(value, static_cast<uint32_t>(appId.size() + 1));
  for (char16_t c : appId) put16(value, static_cast<uint16_t>(c));
  put16(value, 0);
  while (value.size() % 4) value.push_back('\0');

  std::string storage;  // one serialized property store
  put32(storage, static_cast<uint32_t>(4 + 4 + 16 + (4 + 4 + 1 + value.size()) + 4));
  put32(storage, kStorageVersion);
  storage.append(reinterpret_cast<const char*>(kFormatId), sizeof kFormatId);
  put32(storage, static_cast<uint32_t>(4 + 4 + 1 + value.size()));
  put32(storage, kAppUserModelIdPid);
  storage.push_back('\0');
  storage += value;
  put32(storage, 0);  // end of the values

  std::string block;
  put32(block, static_cast<uint32_t>(8 + storage.size() + 4));
  put32(block, kPropertyStoreSignature);
  block += storage;
  put32(block, 0);  // end of the stores
  return block;
}

// The id in one property store block's storages, if it names one.
Result<std::optional<std::u16string>> readStore(std::string_view b) {
  const Error bad("bad property store block");
  size_t at = 0;
  for (;;) {
    if (at + 4 > b.size()) return bad;
    const uint32_t size = get32(b, at);
    if (size == 0) return std::optional<std::u16string>();
    if (size < 24 || size > b.size() - at || get32(b, at + 4) != kStorageVersion) return bad;
    const std::string_view storage = b.substr(at, size);
    const bool ours = std::memcmp(storage.data() + 8, kFormatId, 16) == 0;
    size_t v = 24;
    while (ours) {
      if (v + 4 > storage.size()) return bad;
      const uint32_t vsize = get32(storage, v);
      if (vsize == 0) break;
      if (vsize < 13 || vsize > storage.size() - v) return bad;
      if (get32(storage, v + 4) == kAppUserModelIdPid && get16(storage, v + 9) == kVtLpwstr) {
        const uint32_t count = get32(storage, v + 13);
        if (count == 0 || 17 + static_cast<size_t>(count) * 2 > vsize) return bad;
        std::u16string id;
        for (uint32_t i = 0; i + 1 < count; ++i) id.push_back(static_cast<char16_t>(get16(storage, v + 17 + 2 * i)));
        return std::optional<std::u16string>(std::move(id));
      }
      v += vsize;
    }
    at += size;
  }
}

}  // namespace

Result<std::string> withAppUserModelId(std::string_view link, std::u16string_view appId) {
  auto l = layout(link);
  if (!l.ok()) return l.error();
  std::string out(link.substr(0, l->extraData));
  for (const Block& blk : l->blocks)
    if (blk.signature != kPropertyStoreSignature) out.append(link.substr(blk.at, blk.size));
  out += storeBlock(appId);
  out.append(link.substr(l->end));  // the terminal block and anything after it
  return out;
}

Result<std::optional<std::u16string>> appUserModelId(std::string_view link) {
  auto l = layout(link);
  if (!l.ok()) return l.error();
  for (const Block& blk : l->blocks) {
    if (blk.signature != kPropertyStoreSignature) continue;
    auto id = readStore(link.substr(blk.at + 8, blk.size - 8));
    if (!id.ok() || id.value()) return id;
  }
  return std::optional<std::u16string>();
}

}  // namespace zp::setup
