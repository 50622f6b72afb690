// Transfers: start requests, the workers with their two slots and retries,
// one HTTP attempt into the ".part" file, and subtitle side files. The HTTP
// client is libcurl, each transfer on a multi handle of its own so that a
// cancellation wakes it at once wherever it is.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "base/paths.h"
#include "base/platform.h"
#include "base/random.h"
#include "dl/curl_handles.h"
#include "dl/manager.h"
#include "dl/platform.h"
#include "dl/resume.h"
#include "dl/text.h"

namespace zp::dl {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int64_t kStartFree = 1073741824;  // 1 GiB
constexpr int64_t kReserve = 536870912;     // 512 MiB beyond what is still to come
constexpr int64_t kFullBelow = 262144;      // a failed write with less free counts as a full disk
constexpr size_t kBlock = 262144;
constexpr size_t kSubsCap = 8388608;
constexpr const char* kUserAgent = "Zephlora/1.3 (Windows)";

Error errNoSpace() { return Error(ErrorKind::NoSpace, kNoSpace); }

// A status the server will give again: the link is gone or refused.
bool clientError(const Error& err) {
  const int code = err.kind() == ErrorKind::HttpStatus ? err.status() : 0;
  return code >= 400 && code <= 499 && code != 429;
}

// Errors no retry can mend.
bool permanent(const Error& err) {
  switch (err.kind()) {
    case ErrorKind::HttpStatus: return clientError(err);
    case ErrorKind::NoSpace:
    case ErrorKind::InsecureRedirect:
    case ErrorKind::NotMarked: return true;
    case ErrorKind::Other: break;
  }
  return false;
}

// ---- the process-wide client: connections and DNS shared, kept 60 s ----

std::array<Mutex, CURL_LOCK_DATA_LAST> shareLocks;

CURLSH* sharedClient() {
  static CURLSH* share = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURLSH* s = curl_share_init();
    // libcurl takes and gives back a lock in two calls, which the analysis cannot pair.
    curl_share_setopt(
        s, CURLSHOPT_LOCKFUNC,
        +[](CURL*, curl_lock_data d, curl_lock_access, void*) NO_THREAD_SAFETY_ANALYSIS { shareLocks[d].lock(); });
    curl_share_setopt(
        s, CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data d, void*) NO_THREAD_SAFETY_ANALYSIS { shareLocks[d].unlock(); });
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    return s;
  }();
  return share;
}

std::string envFirst(std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (auto v = platform::getEnv(n); v && !v->empty()) return *v;
  return "";
}

// The proxy variables as command-line clients read them, in both letter cases.
void setProxy(CURL* e, const std::string& url) {
  const bool https = url.rfind("https://", 0) == 0;
  const std::string proxy = https ? envFirst({"https_proxy", "HTTPS_PROXY"}) : envFirst({"http_proxy", "HTTP_PROXY"});
  const std::string noProxy = envFirst({"no_proxy", "NO_PROXY"});
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

void commonOptions(CURL* e, const std::string& url, char* errbuf, const Tuning& tuning) {
  if (!tuning.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, tuning.caFile.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, sharedClient());
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // What starts over https stays there; a chain that reaches https from
  // http is held to it by the header check of fetch.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, url.rfind("https://", 0) == 0 ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 60L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  setProxy(e, url);
}

Error curlError(CURLcode rc, const char* errbuf) {
  if (rc == CURLE_PARTIAL_FILE) return Error("unexpected EOF");
  if (errbuf && errbuf[0]) return Error(errbuf);
  return Error(curl_easy_strerror(rc));
}

// Runs e to its end on a multi handle of its own. check() runs at least ten
// times a second; an error from it, or the token's stop, ends the transfer
// and is returned as why (the result is then CURLE_ABORTED_BY_CALLBACK).
CURLcode perform(CURL* e, std::stop_token token, const std::function<Error()>& check, Error& why) {
  const curl::Multi multi(curl_multi_init());
  CURLM* m = multi.get();
  curl_multi_add_handle(m, e);
  CURLcode result = CURLE_OK;
  {
    std::stop_callback wake(token, [m] { curl_multi_wakeup(m); });
    int running = 1;
    while (running) {
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      if (!running) break;
      if (token.stop_requested()) {
        why = Error("the transfer was cancelled");
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (Error err = check()) {
        why = err;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_multi_poll(m, nullptr, 0, 100, nullptr);
    }
  }
  curl_multi_remove_handle(m, e);
  return result;
}

bool tokenChar(unsigned char c) {
  return ascii::isAlnum(static_cast<char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Go's canonical header form: "content-type" -> "Content-Type"; a name with
// a byte outside the token set stays as it is.
std::string canonicalHeader(std::string_view k) {
  for (unsigned char c : k)
    if (!tokenChar(c) || c == ' ') return std::string(k);
  std::string out(k);
  bool upper = true;
  for (char& c : out) {
    c = upper ? ascii::upper(c) : ascii::lower(c);
    upper = c == '-';
  }
  return out;
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The item's headers in canonical form, later names replacing earlier ones,
// with the client's User-Agent unless the item has one, and for a resume
// Range and If-Range.
Result<std::map<std::string, std::string>> requestHeaders(const std::map<std::string, std::string>& asked, int64_t have,
                                                          const std::string& validator) {
  std::map<std::string, std::string> headers;
  for (const auto& [k, v] : asked) {
    const std::string name = canonicalHeader(k);
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return tokenChar(c); }))
      return Error("net/http: invalid header field name \"" + k + "\"");
    for (unsigned char c : v)
      if ((c < 0x20 && c != '\t') || c == 0x7F)
        return Error("net/http: invalid header field value for \"" + name + "\"");
    // The request line and framing are the client's own.
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer") continue;
    headers[name] = v;
  }
  if (!headers.count("User-Agent")) headers["User-Agent"] = kUserAgent;
  if (have > 0) {
    headers["Range"] = "bytes=" + std::to_string(have) + "-";
    // The rest of the version the part file began with, or the whole of the
    // one there is now (200): never the rest of another.
    if (!validator.empty()) headers["If-Range"] = validator;
  }
  return headers;
}

curl::List headerList(const std::map<std::string, std::string>& headers) {
  curl::List list;
  // A failed append leaves the list as it was.
  auto append = [&list](const std::string& line) {
    if (curl_slist* grown = curl_slist_append(list.get(), line.c_str())) {
      (void)list.release();
      list.reset(grown);
    }
  };
  // No Accept header unless the page asked for one.
  if (!headers.count("Accept")) append("Accept:");
  // An empty value goes out as "Name;", curl's form for a header sent empty.
  for (const auto& [k, v] : headers) append(k + (v.empty() ? ";" : ": " + v));
  return list;
}

}  // namespace

int64_t Manager::freeBytes() { return FreeBytes(Dir); }

uint64_t Manager::queueForSlot() {
  MutexLock lock(slotMu_);
  const uint64_t ticket = nextTicket_++;
  waiting_.push_back(ticket);
  return ticket;
}

bool Manager::acquireSlot(uint64_t ticket, std::stop_token token) {
  UniqueLock lock(slotMu_);
  // First come, first served: restarts keep the catalogue's order whatever
  // order their threads are scheduled in.
  const bool got =
      slotCv_.wait(lock.native(), token, [&]() REQUIRES(slotMu_) { return slots_ > 0 && waiting_.front() == ticket; });
  std::erase(waiting_, ticket);
  if (got) --slots_;
  lock.unlock();
  slotCv_.notify_all();
  return got;
}

void Manager::releaseSlot() {
  {
    MutexLock lock(slotMu_);
    ++slots_;
  }
  slotCv_.notify_all();
}

Result<std::string> Manager::freePath(const std::string& suggested) {
  std::string name = safeName(suggested);
  std::string ext = extensionOf(name);
  if (ext.empty()) {
    name += ".mkv";
    ext = ".mkv";
  }
  const std::string stem = name.substr(0, name.size() - ext.size());
  const auto dir = toPath(Dir);
  std::string path = pathString(dir / toPath(name));
  int n = 2;
  while (taken(path)) {
    // Every candidate taken: refuse rather than reuse one, which would
    // overwrite a file or resume another item's ".part".
    if (n >= 1000) return Error("too many downloads with this name");
    path = pathString(dir / toPath(stem + " " + std::to_string(n) + ext));
    ++n;
  }
  return path;
}

Result<std::string> Manager::Start(const std::string& request, const std::string& page) {
  auto req = parseStartReq(request);
  if (!req.ok()) return req.error();
  const StartReq& r = req.value();
  if (r.URL.rfind("https://", 0) != 0 && r.URL.rfind("http://", 0) != 0)
    return Error("this source can't be downloaded");
  if (const int64_t free = freeBytes(); free != -1 && free < kStartFree)
    return Error("less than 1 GB is free on this drive");

  MutexLock lock(mu);
  auto chosen = freePath(r.File);
  if (!chosen.ok()) return chosen.error();
  const std::string& path = chosen.value();
  auto id = randomHex(6);
  if (!id.ok()) return id.error();

  auto it = std::make_shared<Item>();
  it->ID = id.value();
  it->URL = r.URL;
  it->Headers = r.Headers;
  it->File = pathString(toPath(path).filename());
  it->Path = path;
  it->Meta = r.Meta;
  it->Page = page;
  it->Created = nowMillis();
  it->State = "queued";
  it->Got = 0;
  it->Size = -1;
  items.push_back(it);
  everHeld_ = true;
  saveLocked(true);
  run(it);
  if (r.SubURL.rfind("https://", 0) == 0) {
    // The item's own token: Remove and Close stop the subtitle with the transfer.
    taskBegin();
    std::thread([self = shared_from_this(), token = cancel[it->ID]->get_token(), sub = r.SubURL, base = sideStem(path),
                 id = it->ID] {
      self->fetchSubs(token, id, sub, base);
      self->taskEnd();
    }).detach();
  }
  return it->ID;
}

void Manager::run(const std::shared_ptr<Item>& it) {
  auto src = std::make_shared<std::stop_source>();
  cancel[it->ID] = src;
  taskBegin();
  std::thread([self = shared_from_this(), it, token = src->get_token(), ticket = queueForSlot()] {
    if (self->acquireSlot(ticket, token)) {
      self->work(token, it);
      self->releaseSlot();
    }
    self->taskEnd();
  }).detach();
}

void Manager::work(std::stop_token token, const std::shared_ptr<Item>& it) {
  // A cancelled worker leaves the item as it was: every change is made under
  // mu, where Remove and Close cancel.
  auto change = [&](auto f) {
    MutexLock lock(mu);
    if (token.stop_requested()) return false;
    f(*it);
    saveLocked(true);
    return true;
  };
  int attempt = 0;
  double wait = 2;
  Mutex waitMu;
  std::condition_variable_any waitCv;
  for (;;) {
    if (!change([](Item& i) {
          i.State = "running";
          i.Err.clear();
        }))
      return;
    Error err = fetch(token, it);
    if (!err) {
      change([](Item& i) {
        i.State = "done";
        i.Err.clear();
        i.Got = i.Size;
      });
      return;
    }
    if (token.stop_requested()) return;
    if (!permanent(err) && attempt < 6) {
      if (!change([](Item& i) {
            i.State = "paused";
            i.Err = "The connection dropped, trying again";
          }))
        return;
      UniqueLock lock(waitMu);
      const auto d =
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait * tuning_.waitScale));
      waitCv.wait_for(lock.native(), token, d, [] { return false; });
      if (token.stop_requested()) return;
      ++attempt;
      if (wait < 30) wait *= 2;
      continue;
    }
    std::string message = err.message();
    if (clientError(err))
      message = "the link stopped working (error " + std::to_string(err.status()) +
                "). Debrid links expire: download it again";
    if (change([&](Item& i) {
          i.State = "failed";
          i.Err = message;
        }))
      log::printf("dl %s: %v", it->ID, err);
    return;
  }
}

// One attempt: the response as curl hands it over, the decision on it and
// the body on its way into the ".part" file.
struct Manager::Attempt {
  Manager* m = nullptr;
  CURL* e = nullptr;
  std::shared_ptr<Item> it;
  std::stop_token itemToken;
  std::string part;
  std::string ifRange;  // the validator sent, "" when none
  // the final response's headers
  bool inHeaders = false;
  bool headersDone = false;
  int status = 0;
  int64_t contentLength = -1;
  bool chunked = false;
  bool hasLocation = false;
  std::string contentRange;
  std::string etag, lastModified;
  bool insecureRedirect = false;
  Clock::time_point waitingSince{};  // the request went out, no complete headers yet
  Clock::time_point tlsSince{};
  // the decision on the response
  bool decided = false;
  Error failure;  // why the decision refused the body
  bool noSpace = false;
  int64_t have = 0, total = -1;
  std::unique_ptr<WriteFile> file;
  // the body
  std::string buf;
  bool writeFailed = false;
  Error writeErr;
  Clock::time_point lastByte{};

  static size_t onHeader(char* data, size_t size, size_t n, void* p);
  static size_t onBody(char* data, size_t size, size_t n, void* p);
  bool decide();  // false: abort the transfer
  bool flush();   // writes buf as one block
  // Runs at least ten times a second: the watchdogs, and the decision as
  // soon as the final headers are in.
  Error check(const Tuning& tuning);
  // Why the body is not whole in the part file, or none once it is, synced
  // and closed.
  Error ending(CURLcode rc, const Error& why, const char* errbuf);
};

bool Manager::Attempt::decide() {
  decided = true;
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  const Resume r =
      decideResume({have, ifRange}, {static_cast<int>(code), contentRange, contentLength, chunked, etag, lastModified});
  if (r.step == Resume::Step::GiveUp) {
    if (r.dropPart) (void)removeFile(part);
    failure = r.why == Resume::Why::Status ? Error::httpStatus(static_cast<int>(code), r.error) : Error(r.error);
    return false;
  }
  const bool truncate = r.step == Resume::Step::Restart;
  have = r.from;
  total = r.total;
  if (total >= 1) {
    const int64_t free = m->freeBytes();
    if (free != -1 && free < total - have + kReserve) {
      noSpace = true;
      return false;
    }
  }
  MutexLock lock(m->mu);
  if (itemToken.stop_requested()) {
    failure = Error("the transfer was cancelled");
    return false;
  }
  it->Got = have;
  it->Size = total;
  if (truncate) it->Validator = r.validator;
  m->saveLocked(true);
  // Opened under mu, so a Remove that cancels after this finds the file to delete.
  auto f = openForWrite(part, truncate);
  if (!f.ok()) {
    failure = f.error();
    return false;
  }
  file = std::move(f).value();
  lastByte = Clock::now();
  return true;
}

bool Manager::Attempt::flush() {
  if (buf.empty() || writeFailed) return !writeFailed;
  if (Error err = file->write(buf)) {
    writeFailed = true;
    writeErr = err;
    return false;
  }
  have += static_cast<int64_t>(buf.size());
  buf.clear();
  {
    MutexLock lock(m->mu);
    if (!itemToken.stop_requested()) {
      it->Got = have;
      m->saveLocked(false);
    }
  }
  return true;
}

size_t Manager::Attempt::onHeader(char* data, size_t size, size_t n, void* p) {
  Attempt& a = *static_cast<Attempt*>(p);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    a.inHeaders = true;
    if (a.waitingSince == Clock::time_point{}) a.waitingSince = Clock::now();
    a.headersDone = false;
    const size_t sp = line.find(' ');
    a.status = sp == std::string_view::npos ? 0 : ascii::parseDigits<int>(line.substr(sp + 1, 3)).value_or(0);
    a.contentLength = -1;
    a.chunked = false;
    a.hasLocation = false;
    a.contentRange.clear();
    a.etag.clear();
    a.lastModified.clear();
    return len;
  }
  const std::string_view t = trim(line);
  if (t.empty()) {
    if (!a.inHeaders) return len;
    a.inHeaders = false;
    return len;  // decided by the caller once curl says which response is final
  }
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos) return len;
  const std::string_view name = t.substr(0, colon), value = trim(t.substr(colon + 1));
  if (equalFold(name, "Content-Length")) {
    int64_t v = 0;
    a.contentLength = parseInt(value, v) ? v : -1;
  } else if (equalFold(name, "Transfer-Encoding")) {
    a.chunked = !value.empty() && !equalFold(value, "identity");
  } else if (equalFold(name, "Content-Range")) {
    a.contentRange = std::string(value);
  } else if (equalFold(name, "ETag")) {
    a.etag = std::string(value);
  } else if (equalFold(name, "Last-Modified")) {
    a.lastModified = std::string(value);
  } else if (equalFold(name, "Location")) {
    a.hasLocation = true;
    // Bytes that came over https are never fetched over plain http, where
    // anyone on the way could change them.
    char* scheme = nullptr;
    curl_easy_getinfo(a.e, CURLINFO_SCHEME, &scheme);
    if (a.status >= 300 && a.status < 400 && scheme && equalFold(scheme, "https") && value.size() >= 5 &&
        equalFold(value.substr(0, 5), "http:")) {
      a.insecureRedirect = true;
      return 0;
    }
  }
  return len;
}

size_t Manager::Attempt::onBody(char* data, size_t size, size_t n, void* p) {
  Attempt& a = *static_cast<Attempt*>(p);
  const size_t len = size * n;
  if (!a.decided && !a.decide()) return CURL_WRITEFUNC_ERROR;
  if (len > 0) a.lastByte = Clock::now();
  std::string_view rest(data, len);
  while (!rest.empty()) {
    const size_t take = std::min(rest.size(), kBlock - a.buf.size());
    a.buf.append(rest.substr(0, take));
    rest.remove_prefix(take);
    if (a.buf.size() == kBlock && !a.flush()) return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

Error Manager::Attempt::check(const Tuning& tuning) {
  const auto now = Clock::now();
  if (decided) {
    // The body: at most tuning.idle without a byte.
    if (now - lastByte > tuning.idle) {
      return Error("no data received for " + std::to_string(tuning.idle.count() / 1000) + " seconds");
    }
    return {};
  }
  // Decide as soon as the final response's headers are in, so the body's
  // watchdog and the space check do not wait for its first byte.
  if (!inHeaders && waitingSince != Clock::time_point{} && !headersDone) {
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && !(code >= 300 && code < 400 && hasLocation)) {
      headersDone = true;
      if (!decide()) return Error("decided");
      return {};
    }
  }
  curl_off_t connected = 0, tlsDone = 0, pretransfer = 0;
  curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &tlsDone);
  curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  char* scheme = nullptr;
  curl_easy_getinfo(e, CURLINFO_SCHEME, &scheme);
  const bool https = scheme && equalFold(scheme, "https");
  // libcurl notes the connect time only once TLS is up too; a local port
  // says the TCP connection stands and the handshake is under way.
  long localPort = 0;
  curl_easy_getinfo(e, CURLINFO_LOCAL_PORT, &localPort);
  if (https && (connected > 0 || localPort > 0) && tlsDone == 0) {
    if (tlsSince == Clock::time_point{}) tlsSince = now;
    if (now - tlsSince > tuning.tls) return Error("net/http: TLS handshake timeout");
  }
  if (pretransfer > 0 || inHeaders) {
    if (waitingSince == Clock::time_point{}) waitingSince = now;
    if (now - waitingSince > tuning.headers) return Error("net/http: timeout awaiting response headers");
  }
  return {};
}

Error Manager::Attempt::ending(CURLcode rc, const Error& why, const char* errbuf) {
  // A response without a body byte is decided at its end.
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  if (!decided && rc == CURLE_OK && code > 0) decide();

  auto finish = [&](Error err) -> Error {
    file.reset();
    return err;
  };
  if (decided && file) (void)flush();
  if (writeFailed) {
    file.reset();
    const int64_t free = m->freeBytes();
    if (free != -1 && free < kFullBelow) return errNoSpace();
    return writeErr;
  }
  if (insecureRedirect) return finish(Error(ErrorKind::InsecureRedirect, kInsecureRedirect));
  if (noSpace) return errNoSpace();
  if (failure) return finish(failure);
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && why) return finish(why);
    return finish(curlError(rc, errbuf));
  }
  if (!file) return Error::httpStatus(static_cast<int>(code), "HTTP " + std::to_string(code));
  // The end of the body.
  if (Error err = file->sync()) return finish(err);
  file.reset();
  if (total > 0 && have < total) return Error("unexpected EOF");
  return {};
}

Error Manager::fetch(std::stop_token itemToken, const std::shared_ptr<Item>& it) {
  Attempt a;
  a.m = this;
  a.it = it;
  a.itemToken = itemToken;
  a.part = it->Path + ".part";
  a.have = std::max<int64_t>(fileSize(a.part), 0);
  std::string validator;
  {
    MutexLock lock(mu);
    validator = it->Validator;
  }
  if (a.have > 0) a.ifRange = validator;

  // The attempt's own token: stopped with the item's, and when it ends.
  std::stop_source attempt;
  std::stop_callback link(itemToken, [&attempt] { attempt.request_stop(); });

  const curl::Easy easy(curl_easy_init());
  if (!easy) return Error("cannot make an HTTP request");
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  commonOptions(e, it->URL, errbuf, tuning_);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kBlock));

  auto headers = requestHeaders(it->Headers, a.have, validator);
  if (!headers.ok()) return headers.error();
  const curl::List list = headerList(headers.value());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());

  a.buf.reserve(kBlock);
  a.e = e;
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Attempt::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &a);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Attempt::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &a);

  Error why;
  const CURLcode rc = perform(
      e, attempt.get_token(), [&] { return a.check(tuning_); }, why);
  attempt.request_stop();
  if (Error err = a.ending(rc, why, errbuf)) return err;

  {
    MutexLock lock(mu);
    if (!itemToken.stop_requested()) {
      it->Size = a.have;
      saveLocked(true);
    }
  }
  if (itemToken.stop_requested()) return Error("the transfer was cancelled");
  // Marked while it is still the ".part" file: no moment shows the finished
  // name without the mark, and a file that cannot be marked is not finished.
  char* effective = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
  const std::string hostUrl = effective ? effective : it->URL;
  const Error marked = tuning_.mark ? tuning_.mark(a.part, hostUrl, it->Page) : markFromWeb(a.part, hostUrl, it->Page);
  if (marked) return Error(ErrorKind::NotMarked, std::string(kNotMarked) + ": " + marked.message());
  if (Error err = renameFile(a.part, it->Path)) return err;
  return {};
}

void Manager::fetchSubs(std::stop_token token, std::string id, std::string address, std::string base) {
  const curl::Easy easy(curl_easy_init());
  if (!easy) return;
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  commonOptions(e, address, errbuf, tuning_);
  // A plain client: none of the download's headers, no User-Agent of ours.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(tuning_.subsLimit.count()));
  std::string body;
  using WriteFn = size_t (*)(char*, size_t, size_t, void*);
  WriteFn onBody = [](char* data, size_t size, size_t n, void* p) -> size_t {
    auto& b = *static_cast<std::string*>(p);
    const size_t len = size * n;
    b.append(data, std::min(len, kSubsCap - b.size()));
    return b.size() >= kSubsCap ? CURL_WRITEFUNC_ERROR : len;  // the rest is cut
  };
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  Error why;
  const CURLcode rc = perform(
      e, token, [] { return Error(); }, why);
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) return;
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && body.size() >= kSubsCap)) return;
  if (body.empty()) return;
  std::string_view head = std::string_view(body).substr(0, 16);
  if (head.rfind("\xEF\xBB\xBF", 0) == 0) head.remove_prefix(3);
  const std::string ext = head.rfind("WEBVTT", 0) == 0 ? ".vtt" : ".srt";
  // Written aside and renamed into place under mu, where Remove cancels: a
  // removal either finds the side file to delete or stops it from appearing.
  const std::string side = base + ext;
  auto suffix = randomHex(4);
  if (!suffix.ok()) return;
  const std::string tmp = side + "." + suffix.value() + ".tmp";
  {
    auto f = openForWrite(tmp, true);
    if (!f.ok()) return;
    if (f.value()->write(body)) {
      f.value().reset();
      (void)removeFile(tmp);
      return;
    }
  }
  MutexLock lock(mu);
  if (token.stop_requested()) {
    (void)removeFile(tmp);
    return;
  }
  // The side file takes its name from the download's stem, which can be the
  // whole name of another download ("x.mkv" beside a download "x.srt"); a
  // file already there may be one. Nothing is replaced.
  const std::string name = pathString(toPath(side).filename());
  const std::string folded = foldCase(side);
  const bool downloads =
      std::any_of(items.begin(), items.end(), [&](const auto& i) { return foldCase(i->Path) == folded; });
  if (downloads || fileExists(side) || fileExists(side + ".part")) {
    log::printf("dl %s: subtitle not saved: %s %s", id, name, downloads ? "belongs to a download" : "is there already");
    (void)removeFile(tmp);
    return;
  }
  if (renameFile(tmp, side)) (void)removeFile(tmp);
}

}  // namespace zp::dl
