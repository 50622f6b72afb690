// The query of the stream and status routes as the engine reads it: "ih"
// through the info-hash decoder, "idx" through the file choice, against a
// reading of the rules written here.
#include <optional>
#include <string>
#include <vector>

#include "fuzz.h"
#include "net/detail.h"
#include "net/http.h"
#include "p2p/engine.h"

using zp::fuzz::hex;

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// An optional sign and decimal digits that fit a signed 64-bit integer.
std::optional<int64_t> decimal(const std::string& s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  unsigned __int128 v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
    if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) return std::nullopt;
  }
  if (!neg && v > INT64_MAX) return std::nullopt;
  return neg ? static_cast<int64_t>(-v) : static_cast<int64_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zp::fuzz::Input in(data, size);
  // A torrent's files: up to 8, each a length and one of a few names.
  static const char* const names[] = {"a.mkv", "b.txt", "dir/c.MP4", "d", "e.webm/f", ".ts", "g.srt", "h.avi"};
  std::vector<zp::p2p::FileEntry> files;
  const int count = in.byte() % 9;
  int64_t offset = 0;
  for (int i = 0; i < count; ++i) {
    zp::p2p::FileEntry f;
    f.path = names[in.byte() % 8];
    f.length = static_cast<int64_t>(in.u64(2));
    f.offset = offset;
    offset += f.length;
    files.push_back(f);
  }
  const std::string raw(in.rest());

  zp::net::Request r;
  r.rawQuery = raw;
  r.query = zp::net::detail::parseQuery(raw);

  const std::string ih = r.queryValue("ih").value_or("");
  auto parsed = zp::p2p::parseInfoHash(lower(ih));
  bool allHex = ih.size() == 40;
  for (char c : ih) allHex = allHex && isHex(c);
  ZP_FUZZ_CHECK(parsed.ok() == allHex, hex(ih));
  if (parsed.ok()) {
    const auto& b = parsed.value();
    ZP_FUZZ_CHECK(hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())) == lower(ih), hex(ih));
  } else {
    // The message reaches the page as an error body: UTF-8 whatever came in.
    const std::string& msg = parsed.error().message();
    ZP_FUZZ_CHECK(zp::fuzz::validUtf8(msg), hex(msg));
    ZP_FUZZ_CHECK(ih.size() != 40 ? msg == "bad info hash" : msg.rfind("info hash: invalid hexadecimal digit ", 0) == 0,
                  msg);
  }

  const int64_t idx = decimal(r.queryValue("idx").value_or("")).value_or(-1);
  const auto pick = zp::p2p::Engine::pickFile(files, idx);
  ZP_FUZZ_CHECK(pick.has_value() == !files.empty());
  if (idx >= 0 && static_cast<uint64_t>(idx) < files.size()) ZP_FUZZ_CHECK(pick && *pick == static_cast<size_t>(idx));
  if (pick) ZP_FUZZ_CHECK(*pick < files.size());
  return 0;
}
