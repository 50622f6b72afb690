// The download manager: a catalogue of web downloads kept in an index file,
// resumable transfers (two at a time, with retries) and a loopback file
// server that plays finished files back to the page.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"

namespace zp::net {
class Server;
}

namespace zp::dl {

// One download. ID, URL, Headers, File, Path, Meta, Created and Page never
// change after creation; State, Got, Size, Err and Validator change only
// under Manager::mu.
struct Item {
  std::string ID;
  std::string URL;
  std::map<std::string, std::string> Headers;  // sorted by name
  std::string File;
  std::string Path;
  std::optional<json::OrderedJson> Meta;  // the page's own value; none when absent
  int64_t Created = 0;                    // Unix milliseconds
  std::string State;                      // "queued", "running", "paused", "done", "failed"
  int64_t Got = 0;
  int64_t Size = -1;
  std::string Err;
  // The address of the page that asked for it, for the mark of origin.
  std::string Page;
  // What the answer that began the ".part" file was (its strong ETag, else
  // its Last-Modified), sent as If-Range when the file is resumed.
  std::string Validator;
};

// The JSON object of an item: keys in the order id, url, headers, file, path,
// meta, created, state, got, size, err, page, validator; url, headers, path,
// meta, page and validator left out when empty.
Error appendItem(std::string& out, const Item& it);
// A JSON array of items.
Result<std::string> encodeItems(const std::vector<Item>& items);
// Reads an index file. Text that is not JSON, or not an array, gives no items;
// null gives none and counts as an array; values of the wrong type are
// skipped field by field, elements that are not objects entirely.
std::vector<Item> decodeIndex(std::string_view text, bool* wasArray = nullptr);

// What the page may ask for as a file name, made usable as a Windows file name.
std::string safeName(std::string_view name);
// Unicode simple case folding of UTF-8 text (invalid bytes stay as they are).
std::string foldCase(std::string_view s);
// Whether anything (file, folder, link) is at path.
bool fileExists(const std::string& path);
// A path's extension with its dot ("" when the last name has none).
std::string extensionOf(const std::string& path);
// What a download's subtitle side files take their names from: its path
// without the extension. Fetching and removing them must agree on it.
std::string sideStem(const std::string& path);

// The start request the page sends.
struct StartReq {
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::string File;
  std::string SubURL;
  std::optional<json::OrderedJson> Meta;
};
// Decodes a start request; any error reads "bad request".
Result<StartReq> parseStartReq(std::string_view text);

inline constexpr const char* kNoSpace = "not enough free space on this drive";
inline constexpr const char* kInsecureRedirect = "the link redirects from https to http";
inline constexpr const char* kNotMarked = "the file could not be marked as downloaded from the internet";

// Knobs the tests turn; the defaults are the product's.
struct Tuning {
  double waitScale = 1.0;                      // the retry waits 2, 4, 8, 16, 32, 32 s are multiplied by it
  std::chrono::milliseconds idle{60000};       // body watchdog
  std::chrono::milliseconds headers{45000};    // response headers after the request went out
  std::chrono::milliseconds tls{20000};        // TLS handshake
  std::chrono::milliseconds saveEvery{5000};   // progress reaches the index at most this often
  std::chrono::milliseconds subsLimit{30000};  // a whole subtitle request
  std::string homeHost;                        // empty: the build's home host
  std::string caFile;                          // certificates to trust instead of the system's (tests)
  // Marks a complete ".part" file as coming from the internet before it is
  // renamed into place; empty: markFromWeb.
  std::function<Error(const std::string& part, const std::string& hostUrl, const std::string& referrerUrl)> mark;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Creates dir (DefaultDir when empty), loads the index (empty path: none),
  // normalises the loaded states and restarts unfinished items.
  static Result<std::shared_ptr<Manager>> New(const std::string& dir, const std::string& index, Tuning tuning = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::string Dir;

  // The catalogue for the page: no url, headers, path, page or validator.
  std::string List();
  Error Remove(const std::string& id);
  Result<std::string> FilePath(const std::string& id);
  Result<std::string> URL(const std::string& id);
  // Accepts a start request; returns the new item's id. page: the address
  // of the page that asked, empty when unknown.
  Result<std::string> Start(const std::string& request, const std::string& page = "");
  // At exit: cancels every worker, pauses running and queued items, saves,
  // closes the file server.
  void Close();

  // For tests: waits until no worker, subtitle fetch, deletion or index writer task runs.
  bool waitIdle(std::chrono::milliseconds limit);
  // For tests: a copy of an item, or none.
  std::optional<Item> get(const std::string& id);

 private:
  Manager(std::string dir, std::string index, Tuning tuning);

  bool taken(const std::string& path) REQUIRES(mu);
  // The download folder's path for a suggested name: cleaned, ".mkv" when it
  // has no extension, numbered from " 2" while taken.
  Result<std::string> freePath(const std::string& suggested) REQUIRES(mu);
  void saveLocked(bool force) REQUIRES(mu);
  // Writes one encoding of the catalogue unless a later one was written.
  void writeIndex(uint64_t seq, const std::string& text);
  void saveLoop();  // the progress writer's task
  void run(const std::shared_ptr<Item>& it) REQUIRES(mu);
  void work(std::stop_token token, const std::shared_ptr<Item>& it);
  struct Attempt;  // one HTTP attempt of fetch
  Error fetch(std::stop_token token, const std::shared_ptr<Item>& it);
  void fetchSubs(std::stop_token token, std::string id, std::string address, std::string base);
  Result<std::string> serve();
  void removeFiles(const std::string& path, bool sides);  // sides: the subtitle side files too
  int64_t freeBytes();

  // Background tasks (workers, subtitle fetches, deletions) counted so tests can wait for them.
  void taskBegin();
  void taskEnd();
  uint64_t queueForSlot();
  bool acquireSlot(uint64_t ticket, std::stop_token token);
  void releaseSlot();

  const std::string index_;
  const Tuning tuning_;

  Mutex mu;
  std::vector<std::shared_ptr<Item>> items GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<std::stop_source>> cancel GUARDED_BY(mu);
  std::chrono::steady_clock::time_point saved GUARDED_BY(mu){};
  bool everHeld_ GUARDED_BY(mu) = false;  // an item was held or an array was loaded: the index is an array
  uint64_t saveSeq_ GUARDED_BY(mu) = 0;   // numbers each encoding of the catalogue

  // Progress saves waiting for the writer task (the latest only), and the
  // order of what reached the file: saveMu_ and writeMu_ come after mu.
  Mutex saveMu_;
  std::optional<std::pair<uint64_t, std::string>> pendingSave_ GUARDED_BY(saveMu_);
  bool saving_ GUARDED_BY(saveMu_) = false;
  Mutex writeMu_;
  uint64_t written_ GUARDED_BY(writeMu_) = 0;
  std::string base GUARDED_BY(mu);
  std::shared_ptr<net::Server> srv GUARDED_BY(mu);
  std::string token_ GUARDED_BY(mu);

  Mutex slotMu_;
  std::condition_variable_any slotCv_;
  int slots_ GUARDED_BY(slotMu_) = 2;
  std::deque<uint64_t> waiting_ GUARDED_BY(slotMu_);  // tickets in the order their items were run
  uint64_t nextTicket_ GUARDED_BY(slotMu_) = 0;

  Mutex taskMu_;
  std::condition_variable taskCv_;
  int tasks_ GUARDED_BY(taskMu_) = 0;
};

}  // namespace zp::dl
