// Small helpers shared by the suites: a scratch folder, an environment
// variable set for one test, a log sink that records entries, file access.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/paths.h"
#include "base/platform.h"
#include "base/random.h"

namespace zp::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("zp-test-" + randomHex(8).value());
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  // The UTF-8 text of path() / rel.
  std::string str(std::string_view rel = {}) const { return pathString(rel.empty() ? path_ : path_ / toPath(rel)); }

 private:
  fs::path path_;
};

// Sets (or unsets, for nullopt) an environment variable and restores the old
// value when it goes out of scope.
class EnvVar {
 public:
  EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(platform::getEnv(name_)) {
    if (value) platform::setEnv(name_, *value);
    else platform::unsetEnv(name_);
  }
  ~EnvVar() {
    if (old_) platform::setEnv(name_, *old_);
    else platform::unsetEnv(name_);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Records every entry the logger writes, each as one element.
class RecordingSink : public log::Sink {
 public:
  void write(std::string_view entry) override {
    std::lock_guard lock(mu_);
    entries_.emplace_back(entry);
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // The entries with their date and time ("YYYY/MM/DD HH:MM:SS ", 20
  // characters) and the final line feed taken off.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& e : entries()) {
      std::string m = e.size() >= 20 ? e.substr(20) : e;
      if (!m.empty() && m.back() == '\n') m.pop_back();
      out.push_back(m);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// Directs the process-wide log to a RecordingSink for the life of the object.
class CaptureLog {
 public:
  CaptureLog() : sink_(std::make_shared<RecordingSink>()) { log::setSink(sink_); }
  ~CaptureLog() { log::setSink(nullptr); }
  std::vector<std::string> messages() const { return sink_->messages(); }
  std::vector<std::string> entries() const { return sink_->entries(); }

 private:
  std::shared_ptr<RecordingSink> sink_;
};

inline std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void writeFile(const fs::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Deterministic bytes that differ from seed to seed.
inline std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace zp::test
