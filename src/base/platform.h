// The few operating-system services the portable core needs. One
// implementation file per platform.
#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zp::platform {

// The variable's value, or nothing when it is unset.
std::optional<std::string> getEnv(const std::string& name);
void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);

// Makes the folder (and its parents) or takes the one there, for this user
// alone. POSIX refuses one that is a link or not a folder, that another
// user owns, or that its group or others may write to (an error says which),
// and takes group and other access away from one it keeps.
Error makePrivateDir(const std::string& path);
// Where the data folder goes when no candidate can be used: POSIX makes a
// new folder of the user's own, prefix plus a unique ending, under base (a
// shared folder where a fixed name could be anyone's); elsewhere, and when
// that fails, base joined with prefix.
std::string lastResortDir(const std::string& base, const std::string& prefix);

// The user's cache folder: LOCALAPPDATA on Windows; $XDG_CACHE_HOME, else
// ~/.cache elsewhere. An error when the platform cannot tell.
Result<std::string> userCacheDir();
std::string tempDir();

std::tm localTime(std::time_t t);

// Fills buf from the system's cryptographic random source.
Error randomBytes(void* buf, size_t n);

int processId();

// Standard input and output carry bytes unchanged (no CRLF translation).
void binaryStdio();

// A file opened for appending without any buffering in the program: each
// Write is one system write at the end of the file. Each platform's file
// makes its own kind, which owns the OS handle.
class AppendFile {
 public:
  static Result<std::unique_ptr<AppendFile>> open(const std::string& path);
  virtual ~AppendFile() = default;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  virtual Error write(std::string_view data) = 0;
  // The OS handle (a file descriptor, or a HANDLE cast to intptr_t).
  virtual intptr_t native() const = 0;

 protected:
  AppendFile() = default;
};

}  // namespace zp::platform
