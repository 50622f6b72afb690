// Linux: the XDG videos folder, statvfs, the desktop's file manager through
// xdg-open, files that are the user's alone.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/paths.h"
#include "base/platform.h"
#include "dl/platform.h"

extern char** environ;

namespace zp::dl {

namespace {

std::string sysErr(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

// The user-dirs file's XDG_VIDEOS_DIR: "$HOME/..." or an absolute path.
std::string videosFromUserDirs(const std::string& home) {
  std::string config;
  if (auto x = platform::getEnv("XDG_CONFIG_HOME"); x && !x->empty()) config = *x;
  else if (!home.empty()) config = home + "/.config";
  else return "";
  std::ifstream f(config + "/user-dirs.dirs");
  std::string line;
  while (std::getline(f, line)) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    std::string_view l = std::string_view(line).substr(start);
    constexpr std::string_view key = "XDG_VIDEOS_DIR=";
    if (!l.starts_with(key)) continue;
    l.remove_prefix(key.size());
    if (l.size() < 2 || l.front() != '"') continue;
    const size_t close = l.find('"', 1);
    if (close == std::string_view::npos) continue;
    std::string v(l.substr(1, close - 1));
    if (v.starts_with("$HOME")) {
      if (home.empty()) continue;
      v = home + v.substr(5);
    } else if (!v.starts_with("/")) {
      continue;
    }
    while (v.size() > 1 && v.back() == '/') v.pop_back();
    return v;
  }
  return "";
}

class PosixWriteFile final : public WriteFile {
 public:
  PosixWriteFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixWriteFile() override { ::close(fd_); }
  Error write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error(sysErr("write", path_, errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  Error sync() override {
    if (::fsync(fd_) != 0) return Error(sysErr("sync", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

std::map<std::string, std::string> loadMimeTypes() {
  std::map<std::string, std::string> table;
  std::ifstream f("/etc/mime.types");
  std::string line;
  while (std::getline(f, line)) {
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, ext;
    if (!(words >> type)) continue;
    if (type.starts_with("text/") && type.find("charset") == std::string::npos) type += "; charset=utf-8";
    while (words >> ext) {
      table.emplace("." + ascii::lower(ext), type);  // the first line naming an extension wins
    }
  }
  return table;
}

}  // namespace

std::string DefaultDir() {
  const std::string home = platform::getEnv("HOME").value_or("");
  std::string videos = videosFromUserDirs(home);
  if (videos.empty()) videos = home.empty() ? "Videos" : home + "/Videos";
  return videos + "/Zephlora";
}

int64_t FreeBytes(const std::string& dir) {
  if (dir.find('\0') != std::string::npos) return -1;
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

Error Reveal(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Error("reveal: path holds a NUL byte");
  // File managers have no common way to select an item: open the folder that holds it.
  std::string folder = path;
  const size_t slash = path.rfind('/');
  const std::string_view last =
      slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  if (last.find('.') != std::string_view::npos)
    folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Its chatter must not reach our standard output, which may carry a protocol.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string prog = "xdg-open";
  std::vector<char*> argv = {prog.data(), folder.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "xdg-open", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Error("exec: \"xdg-open\": " + std::string(std::strerror(rc)));
  // Reap it whenever it ends; nobody waits for it.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

Error markFromWeb(const std::string&, const std::string&, const std::string&) { return {}; }

bool dangerousToOpen(const std::string& path) {
  if (dangerousTypeOnLinux(path)) return true;
  // Whatever its name, a file marked executable may be run by the desktop
  // when it is opened; one that cannot be looked at is not opened either.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;
  return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

Result<std::unique_ptr<WriteFile>> openForWrite(const std::string& path, bool truncate) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND), 0600);
  if (fd < 0) return Error(sysErr("open", path, errno));
  return std::unique_ptr<WriteFile>(std::make_unique<PosixWriteFile>(fd, path));
}

Error replaceFile(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error(sysErr("open", tmp, errno));
  PosixWriteFile f(fd, tmp);
  if (Error e = f.write(data)) return e;
  if (Error e = f.sync()) return e;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Error(sysErr("rename", tmp, errno));
  // The rename itself reaches the disk with the folder.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Error makeDirs(const std::string& path) {
  if (path.empty()) return Error("mkdir : no such file or directory");
  std::string prefix;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    prefix = path.substr(0, next);
    pos = next + 1;
    if (prefix.empty() || prefix == "." || prefix == "..") continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return Error(sysErr("mkdir", prefix, errno));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error(sysErr("mkdir", path, errno));
  if (!S_ISDIR(st.st_mode)) return Error(sysErr("mkdir", path, ENOTDIR));
  return {};
}

Error renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error("rename " + from + " " + to + ": " + std::strerror(errno));
  return {};
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error(sysErr("remove", path, errno));
  return {};
}

std::string systemContentType(const std::string& ext) {
  static const std::map<std::string, std::string> table = loadMimeTypes();
  auto it = table.find(ext);
  return it == table.end() ? std::string() : it->second;
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace zp::dl
