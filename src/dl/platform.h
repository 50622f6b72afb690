// What the downloads need from the operating system, one file per platform
// (platform_windows.cpp, platform_posix.cpp). Paths are UTF-8.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zp::dl {

// The folder downloads go to when none is given. Windows: the Videos known
// folder, else the profile's Videos, joined with "Zephlora". Linux: the XDG
// videos folder (XDG_VIDEOS_DIR in the user-dirs file, else ~/Videos) joined
// with "Zephlora".
std::string DefaultDir();

// Bytes free for the calling user on the drive holding dir, or -1 when that
// cannot be measured (callers then never refuse work on account of it).
int64_t FreeBytes(const std::string& dir);

// Shows a path in the file manager without waiting: a path whose last element
// has an extension opens its folder with it selected, otherwise the folder itself.
Error Reveal(const std::string& path);

// Marks a downloaded file as coming from the internet, as browsers do
// (Windows: a "Zone.Identifier" stream of zoneIdentifier's text). Does
// nothing where the system has no such mark.
Error markFromWeb(const std::string& path, const std::string& hostUrl, const std::string& referrerUrl);

// The Zone.Identifier text: ZoneId=3 (the internet), the page's address as
// ReferrerUrl and the address the file came from (after redirects) as
// HostUrl. Only plain http(s) addresses are written, without user
// information or fragment; any other leaves its line out.
std::string zoneIdentifier(std::string_view hostUrl, std::string_view referrerUrl);

// Whether the system counts opening this file as running code: on Windows
// AssocIsDangerous and dangerousType; on Linux dangerousTypeOnLinux, and any
// file with an execute bit (or that cannot be looked at).
bool dangerousToOpen(const std::string& path);

// The built-in list of types that run code when Windows opens them
// (programs, scripts, shortcuts, installers, disk images), by the extension
// Windows reads (trailing dots and spaces dropped, any letter case); a
// stream name or a NUL counts too.
bool dangerousType(std::string_view path);
// The same list and what a Linux desktop runs: .desktop, .sh, .run,
// .AppImage, .jar, .exe, .msi.
bool dangerousTypeOnLinux(std::string_view path);

// A file written by a transfer. On Windows it is opened with sharing that
// lets others read, delete and rename it while it is open.
class WriteFile {
 public:
  virtual ~WriteFile() = default;
  virtual Error write(std::string_view data) = 0;
  // Flushes the written bytes to the disk.
  virtual Error sync() = 0;
};

// Opens path for appending (creating it), or truncated to zero bytes.
// New files are the user's alone (0600 on POSIX).
Result<std::unique_ptr<WriteFile>> openForWrite(const std::string& path, bool truncate);

// Replaces path with data so that a crash at any moment leaves either the old
// or the new content: the temporary file path + ".tmp", written, flushed to
// the disk, renamed over path (and the folder flushed where the system allows
// it). The new file is the user's alone (0600 on POSIX).
Error replaceFile(const std::string& path, std::string_view data);

// Creates a folder and its parents, the user's alone (0700 on POSIX) where created.
Error makeDirs(const std::string& path);

// Renames a file, replacing the target.
Error renameFile(const std::string& from, const std::string& to);

// Removes a file; a file that does not exist is no error.
Error removeFile(const std::string& path);

// The content type the system's MIME table gives an extension (with its dot,
// lower case), or "" when it has none. Windows: the registry's "Content Type"
// of the extension's class key; Linux: /etc/mime.types.
std::string systemContentType(const std::string& ext);

// Whether the file system takes names that differ only in letter case for
// one name (Windows), so that such names share a file.
#ifdef _WIN32
inline constexpr bool kNamesFoldCase = true;
#else
inline constexpr bool kNamesFoldCase = false;
#endif

// Size of the file at path, or -1 when it does not exist or cannot be read.
int64_t fileSize(const std::string& path);

}  // namespace zp::dl
