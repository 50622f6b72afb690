/*
 * Sends timestamped entries to one shared sink that can be swapped while threads are logging.
 * print builds and writes the entry with mu held, and setSink replaces the pointer under the same
 * lock, so an entry goes to the old sink or the new one. startLog rotates first, then opens the
 * file and installs it as the sink.
 */
#include "base/log.h"

#include <ctime>
#include <filesystem>
#include <system_error>

#include "base/mutex.h"
#include "base/paths.h"

namespace zp::log {
namespace {

Mutex mu;
std::shared_ptr<Sink> sink GUARDED_BY(mu);  // null discards

class FileSink : public Sink {
 public:
  explicit FileSink(std::shared_ptr<platform::AppendFile> f) : file_(std::move(f)) {}
  void write(std::string_view entry) override { (void)file_->write(entry); }

 private:
  std::shared_ptr<platform::AppendFile> file_;
};

}  // namespace

void setSink(std::shared_ptr<Sink> s) {
  MutexLock lock(mu);
  sink = std::move(s);
}

std::string entry(std::string_view message, std::time_t when) {
  const std::tm t = platform::localTime(when);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024/01.
  std::string out = format("%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                           t.tm_min, t.tm_sec);
  out += message;
  if (message.empty() || message.back() != '\n') out += '\n';
  return out;
}

void print(std::string_view message) {
  // The time is taken under the lock so entries in the file never go back in time.
  MutexLock lock(mu);
  if (!sink) return;
  // The lock is held through the write and mu is not recursive, so a sink that logged from its own
  // write would deadlock.
  sink->write(entry(message, std::time(nullptr)));
}

std::shared_ptr<platform::AppendFile> startLog(const std::string& dataDir) {
  namespace fs = std::filesystem;
  const fs::path path = toPath(dataDir) / "zephlora.log";
  std::error_code ec;
  // A file that does not exist yet sets ec, which skips the rotation.
  const auto size = fs::file_size(path, ec);
  if (!ec && size > kRotateAbove) {
    fs::path old = path;
    old += ".old";
    fs::rename(path, old, ec);  // a failure leaves the big file to grow on
  }
  auto opened = platform::AppendFile::open(pathString(path));
  if (!opened.ok()) {
    setSink(nullptr);
    return nullptr;
  }
  std::shared_ptr<platform::AppendFile> file = std::move(opened).value();
  setSink(std::make_shared<FileSink>(file));
  return file;
}

}  // namespace zp::log
