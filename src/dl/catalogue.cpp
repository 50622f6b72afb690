// The catalogue: items, their JSON, the index file, and the operations the
// page bridge calls on finished and unfinished downloads.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/ascii.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/utf.h"
#include "dl/manager.h"
#include "dl/platform.h"
#include "net/http.h"

namespace zp::dl {

namespace fs = std::filesystem;
using ascii::equalFold;

namespace {

struct FoldRun {
  char32_t first;
  int count;
  int delta;
  int stride;
};
constexpr FoldRun kFold[] = {
#include "dl/casefold_table.inc"
};

char32_t foldRune(char32_t c) {
  // The runs are sorted by their first code point and do not overlap.
  auto it =
      std::upper_bound(std::begin(kFold), std::end(kFold), c, [](char32_t v, const FoldRun& r) { return v < r.first; });
  if (it == std::begin(kFold)) return c;
  --it;
  const char32_t off = c - it->first;
  if (off % static_cast<char32_t>(it->stride) != 0 ||
      off / static_cast<char32_t>(it->stride) >= static_cast<char32_t>(it->count))
    return c;
  return static_cast<char32_t>(static_cast<int64_t>(c) + it->delta);
}

// Unicode white space as Go's unicode.IsSpace has it.
bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

bool unsafeNameChar(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' ||
         c == '"' || c == '<' || c == '>' || c == '|';
}

// Unicode's format characters (category Cf): bidirectional controls,
// zero-width characters, tags and the like. They show nothing, yet reorder
// or hide what a name shows.
constexpr std::pair<char32_t, char32_t> kFormatChars[] = {
    {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
    {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool isFormatChar(char32_t c) {
  for (const auto& [lo, hi] : kFormatChars)
    if (c >= lo && c <= hi) return true;
  return false;
}

// Windows opens a device, not a file, for these names, whatever follows
// the first dot: CON, PRN, AUX, NUL, COM and LPT with a digit (superscript
// 1 to 3 too), CONIN$ and CONOUT$, in any letter case.
bool isDeviceName(std::string_view base) {
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (equalFold(base, device)) return true;
  if (!equalFold(base.substr(0, 3), "COM") && !equalFold(base.substr(0, 3), "LPT")) return false;
  const std::string_view n = base.substr(3);
  return (n.size() == 1 && n[0] >= '0' && n[0] <= '9') || n == "\u00B9" || n == "\u00B2" || n == "\u00B3";
}

// The first bytes of s that fit in max, ending at a character boundary.
std::string_view cutAt(std::string_view s, size_t max) {
  size_t cut = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t w = utf::decode(s, i).width;
    if (i + w > max) break;
    i += w;
    cut = i;
  }
  return s.substr(0, cut);
}

// An extension a cut keeps: it decides what opens the file.
constexpr size_t kKeptExtension = 16;

std::string trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto r = utf::decode(s, b);
    if (!isSpace(r.cp)) break;
    b += r.width;
  }
  size_t e = s.size();
  while (e > b) {
    // The start of the last code point; an invalid byte is a character of its own.
    size_t p = e - 1;
    while (p > b && e - p < 4 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
    auto r = utf::decode(s, p);
    if (p + r.width != e || !isSpace(r.cp)) break;
    e = p;
  }
  return std::string(s.substr(b, e - b));
}

bool asInt64(const json::OrderedJson& v, int64_t& out) {
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v.get<uint64_t>());
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  return false;
}

}  // namespace

bool fileExists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(toPath(path), ec).type() != fs::file_type::not_found && !ec;
}

std::string extensionOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

std::string sideStem(const std::string& path) { return path.substr(0, path.size() - extensionOf(path).size()); }

std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto r = utf::decode(s, i);
    if (r.cp == utf::kReplacement && r.width == 1) out += s[i];  // keep invalid bytes as they are
    else utf::appendUtf8(out, foldRune(r.cp));
    i += r.width;
  }
  return out;
}

std::string safeName(std::string_view name) {
  // Invisible format characters go first, so they neither split nor hide
  // anything the rules below look at.
  std::string visible;
  for (size_t i = 0; i < name.size();) {
    const auto r = utf::decode(name, i);
    if (!isFormatChar(r.cp)) visible.append(name, i, r.width);
    i += r.width;
  }
  // 1. Runs of characters Windows refuses in names (and other controls) become one space.
  std::string s;
  bool inRun = false;
  for (size_t i = 0; i < visible.size();) {
    const auto r = utf::decode(visible, i);
    const bool invalid = r.cp == utf::kReplacement && r.width == 1;
    if (!invalid && unsafeNameChar(r.cp)) {
      if (!inRun) s += ' ';
      inRun = true;
    } else {
      s.append(visible, i, r.width);
      inRun = false;
    }
    i += r.width;
  }
  // 2. Split at any white space and join with single spaces.
  std::string joined;
  bool pending = false;
  for (size_t i = 0; i < s.size();) {
    auto r = utf::decode(s, i);
    if (isSpace(r.cp)) {
      pending = !joined.empty();
    } else {
      if (pending) joined += ' ';
      pending = false;
      joined.append(s, i, r.width);
    }
    i += r.width;
  }
  // 3. No trailing dots or spaces.
  while (!joined.empty() && (joined.back() == '.' || joined.back() == ' ')) joined.pop_back();
  // 4. " ." becomes ".", left to right.
  std::string out;
  for (size_t i = 0; i < joined.size(); ++i) {
    if (joined[i] == ' ' && i + 1 < joined.size() && joined[i + 1] == '.') {
      out += '.';
      ++i;
    } else {
      out += joined[i];
    }
  }
  // A device name gets an underscore after it, before its first dot.
  if (const size_t dot = std::min(out.find('.'), out.size()); isDeviceName(std::string_view(out).substr(0, dot)))
    out.insert(dot, "_");
  // 5. At most 120 bytes, cut at a character boundary; a short extension
  // stays, the name before it is cut instead.
  if (out.size() > 120) {
    const std::string ext = extensionOf(out);
    if (!ext.empty() && ext.size() < out.size() && ext.size() <= kKeptExtension && ext.find(' ') == std::string::npos)
      out = trimSpace(cutAt(std::string_view(out).substr(0, out.size() - ext.size()), 120 - ext.size())) + ext;
    else out = trimSpace(cutAt(out, 120));
  }
  // 6. Never empty, never hidden.
  if (out.empty() || out.front() == '.') out = "Zephlora" + out;
  return out;
}

Error appendItem(std::string& out, const Item& it) {
  out += "{\"id\":";
  json::appendQuoted(out, it.ID);
  if (!it.URL.empty()) {
    out += ",\"url\":";
    json::appendQuoted(out, it.URL);
  }
  if (!it.Headers.empty()) {
    out += ",\"headers\":{";
    bool first = true;
    for (const auto& [k, v] : it.Headers) {
      if (!first) out += ',';
      first = false;
      json::appendQuoted(out, k);
      out += ':';
      json::appendQuoted(out, v);
    }
    out += '}';
  }
  out += ",\"file\":";
  json::appendQuoted(out, it.File);
  if (!it.Path.empty()) {
    out += ",\"path\":";
    json::appendQuoted(out, it.Path);
  }
  if (it.Meta) {
    out += ",\"meta\":";
    if (Error e = json::append(out, *it.Meta)) return e;
  }
  out += ",\"created\":" + std::to_string(it.Created);
  out += ",\"state\":";
  json::appendQuoted(out, it.State);
  out += ",\"got\":" + std::to_string(it.Got);
  out += ",\"size\":" + std::to_string(it.Size);
  out += ",\"err\":";
  json::appendQuoted(out, it.Err);
  if (!it.Page.empty()) {
    out += ",\"page\":";
    json::appendQuoted(out, it.Page);
  }
  if (!it.Validator.empty()) {
    out += ",\"validator\":";
    json::appendQuoted(out, it.Validator);
  }
  out += '}';
  return {};
}

Result<std::string> encodeItems(const std::vector<Item>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    if (Error e = appendItem(out, items[i])) return e;
  }
  out += ']';
  return out;
}

std::vector<Item> decodeIndex(std::string_view text, bool* wasArray) {
  if (wasArray) *wasArray = false;
  std::vector<Item> items;
  auto doc = json::read<json::OrderedJson>(text);
  if (!doc.ok() || !doc->is_array()) return items;
  if (wasArray) *wasArray = true;
  for (const auto& e : *doc) {
    if (!e.is_object()) continue;
    Item it;
    it.Size = 0;  // a record without a size reads as zero, as it was written by no one
    for (auto m = e.begin(); m != e.end(); ++m) {
      const std::string& k = m.key();
      const auto& v = m.value();
      if (equalFold(k, "meta")) {
        it.Meta = v;
        continue;
      }
      if (v.is_null()) continue;
      std::string* text = equalFold(k, "id")          ? &it.ID
                          : equalFold(k, "url")       ? &it.URL
                          : equalFold(k, "file")      ? &it.File
                          : equalFold(k, "path")      ? &it.Path
                          : equalFold(k, "state")     ? &it.State
                          : equalFold(k, "err")       ? &it.Err
                          : equalFold(k, "page")      ? &it.Page
                          : equalFold(k, "validator") ? &it.Validator
                                                      : nullptr;
      int64_t* number = equalFold(k, "created") ? &it.Created
                        : equalFold(k, "got")   ? &it.Got
                        : equalFold(k, "size")  ? &it.Size
                                                : nullptr;
      if (text) {
        if (v.is_string()) *text = v.get<std::string>();
      } else if (number) {
        (void)asInt64(v, *number);
      } else if (equalFold(k, "headers") && v.is_object()) {
        it.Headers.clear();
        for (auto h = v.begin(); h != v.end(); ++h)
          if (h.value().is_string()) it.Headers[h.key()] = h.value().get<std::string>();
      }
    }
    items.push_back(std::move(it));
  }
  return items;
}

Result<StartReq> parseStartReq(std::string_view text) {
  const Error bad("bad request");
  auto doc = json::read<json::OrderedJson>(text);
  if (!doc.ok()) return bad;
  StartReq r;
  if (doc->is_null()) return r;
  if (!doc->is_object()) return bad;
  for (auto m = doc->begin(); m != doc->end(); ++m) {
    const std::string& k = m.key();
    const auto& v = m.value();
    if (equalFold(k, "meta")) {
      r.Meta = v;
      continue;
    }
    std::string* field = equalFold(k, "url")      ? &r.URL
                         : equalFold(k, "file")   ? &r.File
                         : equalFold(k, "suburl") ? &r.SubURL
                                                  : nullptr;
    if (field) {
      if (v.is_null()) continue;
      if (!v.is_string()) return bad;
      *field = v.get<std::string>();
    } else if (equalFold(k, "headers")) {
      if (v.is_null()) continue;
      if (!v.is_object()) return bad;
      for (auto h = v.begin(); h != v.end(); ++h) {
        if (h.value().is_null()) r.Headers[h.key()] = "";
        else if (!h.value().is_string()) return bad;
        else r.Headers[h.key()] = h.value().get<std::string>();
      }
    }
  }
  return r;
}

Manager::Manager(std::string dir, std::string index, Tuning tuning)
    : Dir(std::move(dir)), index_(std::move(index)), tuning_(std::move(tuning)) {}

Manager::~Manager() {
  // The last reference may go on one of the server's own connection threads,
  // which the server's destruction waits for: let another thread do it.
  if (srv) {
    srv->Close();
    std::thread([s = std::move(srv)]() mutable { s.reset(); }).detach();
  }
}

Result<std::shared_ptr<Manager>> Manager::New(const std::string& dirArg, const std::string& index, Tuning tuning) {
  const std::string dir = dirArg.empty() ? DefaultDir() : dirArg;
  if (Error err = makeDirs(dir)) return err;
  std::shared_ptr<Manager> m(new Manager(dir, index, std::move(tuning)));
  // No other thread has it yet; held for the analysis and for run.
  MutexLock lock(m->mu);

  std::vector<std::shared_ptr<Item>> restart;
  if (!index.empty()) {
    std::ifstream f(toPath(index), std::ios::binary);
    if (f) {
      const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      bool wasArray = false;
      for (Item& it : decodeIndex(text, &wasArray)) m->items.push_back(std::make_shared<Item>(std::move(it)));
      m->everHeld_ = wasArray;
    }
  }
  for (const auto& it : m->items) {
    if (it->State == "running" || it->State == "queued" || it->State == "paused") {
      // An index edited by hand or cut short can name no file, or a relative
      // one: resuming it would write into whatever folder the program runs in.
      if (it->Path.empty() || !toPath(it->Path).is_absolute()) {
        it->State = "failed";
        it->Err = "this download can't be resumed";
        continue;
      }
      it->State = "queued";
      restart.push_back(it);
    } else if (it->State == "done" && !fileExists(it->Path)) {
      it->State = "failed";
      it->Err = "the file was moved or deleted";
    }
  }
  for (const auto& it : restart) m->run(it);
  return m;
}

bool Manager::taken(const std::string& path) {
  if (fileExists(path) || fileExists(path + ".part")) return true;
  const std::string folded = foldCase(path);
  return std::any_of(items.begin(), items.end(), [&](const auto& it) { return foldCase(it->Path) == folded; });
}

void Manager::saveLocked(bool force) {
  if (index_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && saved != std::chrono::steady_clock::time_point{} && now - saved < tuning_.saveEvery) return;
  saved = now;
  std::string text;
  if (items.empty() && !everHeld_) {
    text = "null";
  } else {
    std::vector<Item> copy;
    copy.reserve(items.size());
    for (const auto& it : items) copy.push_back(*it);
    auto enc = encodeItems(copy);
    if (!enc.ok()) return;
    text = std::move(enc).value();
  }
  const uint64_t seq = ++saveSeq_;
  if (force) {
    writeIndex(seq, text);
    return;
  }
  // Progress goes to the disk from a task of its own: a flush that the disk
  // takes its time over holds up neither the transfer nor the callers of mu.
  MutexLock lock(saveMu_);
  pendingSave_.emplace(seq, std::move(text));
  if (saving_) return;
  saving_ = true;
  taskBegin();
  std::thread([self = shared_from_this()] {
    self->saveLoop();
    self->taskEnd();
  }).detach();
}

void Manager::writeIndex(uint64_t seq, const std::string& text) {
  MutexLock lock(writeMu_);
  if (seq <= written_) return;  // a later catalogue is on disk already
  written_ = seq;
  (void)replaceFile(index_, text);
}

void Manager::saveLoop() {
  for (;;) {
    std::pair<uint64_t, std::string> job;
    {
      MutexLock lock(saveMu_);
      if (!pendingSave_) {
        saving_ = false;
        return;
      }
      job = std::move(*pendingSave_);
      pendingSave_.reset();
    }
    writeIndex(job.first, job.second);
  }
}

std::string Manager::List() {
  std::vector<Item> copy;
  {
    MutexLock lock(mu);
    copy.reserve(items.size());
    for (const auto& it : items) {
      Item c = *it;
      c.URL.clear();
      c.Headers.clear();
      c.Path.clear();
      c.Page.clear();
      c.Validator.clear();
      copy.push_back(std::move(c));
    }
  }
  auto enc = encodeItems(copy);
  return enc.ok() ? std::move(enc).value() : std::string();
}

std::optional<Item> Manager::get(const std::string& id) {
  MutexLock lock(mu);
  for (const auto& it : items)
    if (it->ID == id) return *it;
  return std::nullopt;
}

Error Manager::Remove(const std::string& id) {
  std::string path;
  bool sides = true;
  {
    MutexLock lock(mu);
    auto pos = std::find_if(items.begin(), items.end(), [&](const auto& it) { return it->ID == id; });
    if (pos == items.end()) return Error("no such download");
    if (auto c = cancel.find(id); c != cancel.end()) {
      c->second->request_stop();
      cancel.erase(c);
    }
    path = (*pos)->Path;
    items.erase(pos);
    saveLocked(true);
    // Names that differ only in their extension (and, where the file system
    // ignores it, in letter case) share the side files; they stay while a
    // download that still shares them is held.
    const auto key = [](const std::string& p) { return kNamesFoldCase ? foldCase(sideStem(p)) : sideStem(p); };
    const std::string stem = key(path);
    sides = std::none_of(items.begin(), items.end(), [&](const auto& it) { return key(it->Path) == stem; });
  }
  taskBegin();
  std::thread([self = shared_from_this(), path, sides] {
    self->removeFiles(path, sides);
    self->taskEnd();
  }).detach();
  return {};
}

void Manager::removeFiles(const std::string& path, bool sides) {
  if (path.empty()) return;
  for (int i = 0; i < 20; ++i) {
    // A deleted name can linger until its last handle closes (a player still
    // reading it): the deletion itself is what counts.
    const bool partGone = !removeFile(path + ".part");
    const bool fileGone = !removeFile(path);
    if (partGone && fileGone) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (!sides) return;
  const std::string stem = sideStem(path);
  (void)removeFile(stem + ".srt");
  (void)removeFile(stem + ".vtt");
}

Result<std::string> Manager::FilePath(const std::string& id) {
  MutexLock lock(mu);
  for (const auto& it : items) {
    if (it->ID != id) continue;
    if (it->State != "done") break;
    if (!fileExists(it->Path)) return Error("the file was moved or deleted");
    return it->Path;
  }
  return Error("this download isn't finished");
}

Result<std::string> Manager::URL(const std::string& id) {
  auto path = FilePath(id);
  if (!path.ok()) return path.error();
  auto b = serve();
  if (!b.ok()) return b.error();
  return b.value() + "/f/" + id;
}

void Manager::taskBegin() {
  MutexLock lock(taskMu_);
  ++tasks_;
}

void Manager::taskEnd() {
  MutexLock lock(taskMu_);
  if (--tasks_ == 0) taskCv_.notify_all();
}

bool Manager::waitIdle(std::chrono::milliseconds limit) {
  UniqueLock lock(taskMu_);
  return taskCv_.wait_for(lock.native(), limit, [&]() REQUIRES(taskMu_) { return tasks_ == 0; });
}

}  // namespace zp::dl
