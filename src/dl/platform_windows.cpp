// What the downloads need from Windows: known folders, free space, Explorer,
// the Mark of the Web, and files that others may delete or rename while they
// are open.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <algorithm>

#include "base/ascii.h"
#include "base/win.h"
#include "dl/platform.h"
#include "dl/platform_windows.h"

namespace zp::dl {

namespace {

constexpr size_t kNoPos = std::string::npos;

// CreateDirectoryW's classic limit is MAX_PATH less room for an 8.3 name;
// from there on absolute paths go in the \\?\ form.
constexpr size_t kLongPathFrom = MAX_PATH - 12;

Error sysError(const std::string& op, const std::string& path, DWORD code) {
  return Error(op + " " + path + ": " + win::errorText(code));
}

bool isSep(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring fullPathName(const std::wstring& w) {
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, out.data(), nullptr);
  if (n == 0 || n >= out.size()) return w;
  out.resize(n);
  return out;
}

// The wide form of a path for the file calls. Text with a NUL is refused: the
// call would see only the part before it, a different file. Absolute paths
// that are too long for the classic limit get the \\?\ form, which turns off
// the system's own clean-up of the text, so that is done here first.
Result<std::wstring> sysPath(const std::string& op, const std::string& path) {
  if (path.find('\0') != kNoPos) return sysError(op, path, ERROR_INVALID_NAME);
  std::wstring w = win::wide(path);
  if (w.size() < kLongPathFrom || w.starts_with(L"\\\\?\\")) return w;
  const bool drive = w.size() >= 3 && w[1] == L':' && isSep(w[2]);
  const bool unc = w.size() >= 3 && isSep(w[0]) && isSep(w[1]) && w[2] != L'?' && w[2] != L'.';
  if (!drive && !unc) return w;
  const std::wstring full = fullPathName(w);
  if (drive) return L"\\\\?\\" + full;
  return L"\\\\?\\UNC\\" + full.substr(2);
}

using ascii::lower;

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '\\' || a.back() == '/') return a + b;
  return a + "\\" + b;
}

std::string_view lastElement(std::string_view path) {
  const size_t sep = path.find_last_of("\\/");
  return sep == kNoPos ? path : path.substr(sep + 1);
}

// A command-line argument as CommandLineToArgvW and the C runtime read it:
// always quoted, backslashes doubled where they precede a quote. The caller
// has refused text with quotes in it.
std::wstring quoteArg(const std::wstring& arg) {
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
    } else {
      slashes = 0;
    }
    out += c;
  }
  out.append(slashes, L'\\');
  out += L'"';
  return out;
}

bool isDirectory(const std::wstring& w) {
  const DWORD a = GetFileAttributesW(w.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

class WinWriteFile final : public WriteFile {
 public:
  WinWriteFile(win::Handle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}

  Error write(std::string_view data) override {
    while (!data.empty()) {
      const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
      DWORD done = 0;
      if (!::WriteFile(h_.get(), data.data(), want, &done, nullptr)) return sysError("write", path_, GetLastError());
      data.remove_prefix(done);
    }
    return {};
  }

  Error sync() override {
    if (!FlushFileBuffers(h_.get())) return sysError("sync", path_, GetLastError());
    return {};
  }

 private:
  win::Handle h_;
  std::string path_;
};

}  // namespace

namespace detail {

std::string defaultDirWith(KnownFolderFn known) {
  auto folder = [&](REFKNOWNFOLDERID id) {
    PWSTR p = nullptr;
    const HRESULT hr = known(id, KF_FLAG_DEFAULT, nullptr, &p);
    std::wstring out = SUCCEEDED(hr) && p ? p : L"";
    CoTaskMemFree(p);
    return win::narrow(out);
  };
  const std::string videos = folder(FOLDERID_Videos);
  if (!videos.empty()) return joinPath(videos, "Zephlora");
  return joinPath(joinPath(folder(FOLDERID_Profile), "Videos"), "Zephlora");
}

Result<std::wstring> revealCommandLine(const std::string& path) {
  // A quote would end the argument early and let the rest of the text
  // become arguments of its own; no Windows name holds one or a control code.
  for (char c : path)
    if (c == '"' || static_cast<unsigned char>(c) < 0x20) return sysError("reveal", path, ERROR_INVALID_NAME);
  if (path.empty()) return sysError("reveal", path, ERROR_INVALID_NAME);
  // A full path never begins with "/" or "-", which Explorer would take as
  // an option of its own; it is also the form Explorer understands.
  std::wstring target = fullPathName(win::wide(path));
  if (target.starts_with(L"\\\\?\\UNC\\")) target = L"\\\\" + target.substr(8);
  else if (target.starts_with(L"\\\\?\\")) target = target.substr(4);
  while (target.size() > 3 && isSep(target.back())) target.pop_back();

  wchar_t windir[MAX_PATH];
  const UINT n = GetWindowsDirectoryW(windir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return sysError("reveal", path, GetLastError());
  std::wstring line = quoteArg(std::wstring(windir, n) + L"\\explorer.exe");
  if (lastElement(path).find('.') != kNoPos) line += L" /select,";
  line += L" " + quoteArg(target);
  return line;
}

}  // namespace detail

std::string DefaultDir() { return detail::defaultDirWith(&SHGetKnownFolderPath); }

int64_t FreeBytes(const std::string& dir) {
  auto w = sysPath("statfs", dir);
  if (!w.ok()) return -1;
  ULARGE_INTEGER avail;
  if (!GetDiskFreeSpaceExW(w->c_str(), &avail, nullptr, nullptr)) return -1;
  return static_cast<int64_t>(std::min<ULONGLONG>(avail.QuadPart, INT64_MAX));
}

Error Reveal(const std::string& path) {
  auto line = detail::revealCommandLine(path);
  if (!line.ok()) return line.error();
  // The program by its full path, so no explorer.exe in the current folder
  // or on PATH is started instead.
  const size_t appEnd = line->find(L'"', 1);
  const std::wstring app = line->substr(1, appEnd - 1);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), line->data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return Error("exec: \"explorer.exe\": " + win::errorText(GetLastError()));
  // Explorer goes its own way.
  const win::Handle process(pi.hProcess), thread(pi.hThread);
  return {};
}

Error markFromWeb(const std::string& path, const std::string& hostUrl, const std::string& referrerUrl) {
  auto file = sysPath("open", path);
  if (!file.ok()) return file.error();
  // Opening a stream of a missing file would create the file.
  const DWORD attrs = GetFileAttributesW(file->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return sysError("open", path, GetLastError());
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return sysError("open", path, ERROR_FILE_NOT_FOUND);
  const std::string stream = path + ":Zone.Identifier";
  auto w = sysPath("open", stream);
  if (!w.ok()) return w.error();
  const win::Handle h(CreateFileW(w->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return sysError("open", stream, GetLastError());
  const std::string text = zoneIdentifier(hostUrl, referrerUrl);
  DWORD done = 0;
  if (!::WriteFile(h.get(), text.data(), static_cast<DWORD>(text.size()), &done, nullptr)) {
    const DWORD err = GetLastError();
    return sysError("write", stream, err);
  }
  return {};
}

bool dangerousToOpen(const std::string& path) {
  if (dangerousType(path)) return true;
  std::string_view name = lastElement(path);
  // As Windows reads the name when it opens it.
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  const size_t dot = name.rfind('.');
  return dot != kNoPos && AssocIsDangerous(win::wide(lower(name.substr(dot))).c_str());
}

Result<std::unique_ptr<WriteFile>> openForWrite(const std::string& path, bool truncate) {
  auto w = sysPath("open", path);
  if (!w.ok()) return w.error();
  win::Handle h(CreateFileW(w->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            truncate ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return sysError("open", path, GetLastError());
  if (!truncate) {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h.get(), zero, nullptr, FILE_END)) {
      const DWORD err = GetLastError();
      return sysError("seek", path, err);
    }
  }
  return std::unique_ptr<WriteFile>(std::make_unique<WinWriteFile>(std::move(h), path));
}

Error replaceFile(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  auto wtmp = sysPath("open", tmp);
  if (!wtmp.ok()) return wtmp.error();
  auto wpath = sysPath("rename", path);
  if (!wpath.ok()) return wpath.error();
  win::Handle h(CreateFileW(wtmp->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return sysError("open", tmp, GetLastError());
  // The file is open without sharing: it is closed before it is deleted or renamed.
  auto fail = [&](const std::string& op, DWORD err) {
    h.reset();
    DeleteFileW(wtmp->c_str());
    return sysError(op, tmp, err);
  };
  std::string_view rest = data;
  while (!rest.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(rest.size(), 1u << 30));
    DWORD done = 0;
    if (!::WriteFile(h.get(), rest.data(), want, &done, nullptr)) return fail("write", GetLastError());
    rest.remove_prefix(done);
  }
  if (!FlushFileBuffers(h.get())) return fail("sync", GetLastError());
  h.reset();
  if (!MoveFileExW(wtmp->c_str(), wpath->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = GetLastError();
    DeleteFileW(wtmp->c_str());
    return Error("rename " + tmp + " " + path + ": " + win::errorText(err));
  }
  return {};
}

Error makeDirs(const std::string& path) {
  auto w = sysPath("mkdir", path);
  if (!w.ok()) return w.error();
  if (CreateDirectoryW(w->c_str(), nullptr)) return {};
  const DWORD err = GetLastError();
  if (isDirectory(*w)) return {};
  if (err != ERROR_PATH_NOT_FOUND) return sysError("mkdir", path, err);
  // A parent is missing: make it, then this one.
  std::string_view parent = path;
  while (!parent.empty() && (parent.back() == '\\' || parent.back() == '/')) parent.remove_suffix(1);
  const size_t sep = parent.find_last_of("\\/");
  if (sep == kNoPos || sep == 0) return sysError("mkdir", path, err);
  parent = parent.substr(0, sep);
  if (parent.size() == 2 && parent[1] == ':') return sysError("mkdir", path, err);
  if (Error e = makeDirs(std::string(parent))) return e;
  if (CreateDirectoryW(w->c_str(), nullptr)) return {};
  const DWORD again = GetLastError();
  if (isDirectory(*w)) return {};
  return sysError("mkdir", path, again);
}

Error renameFile(const std::string& from, const std::string& to) {
  auto wf = sysPath("rename", from);
  if (!wf.ok()) return wf.error();
  auto wt = sysPath("rename", to);
  if (!wt.ok()) return wt.error();
  if (!MoveFileExW(wf->c_str(), wt->c_str(), MOVEFILE_REPLACE_EXISTING)) {
    // Read before the message's strings are put together: their allocations may change it.
    const DWORD e = GetLastError();
    return Error("rename " + from + " " + to + ": " + win::errorText(e));
  }
  return {};
}

Error removeFile(const std::string& path) {
  auto w = sysPath("remove", path);
  if (!w.ok()) return w.error();
  if (DeleteFileW(w->c_str())) return {};
  DWORD err = GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
  if (err == ERROR_ACCESS_DENIED) {
    // A read-only file is still the user's download to remove.
    const DWORD a = GetFileAttributesW(w->c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) && !(a & FILE_ATTRIBUTE_DIRECTORY) &&
        SetFileAttributesW(w->c_str(), a & ~FILE_ATTRIBUTE_READONLY)) {
      if (DeleteFileW(w->c_str())) return {};
      err = GetLastError();
    }
  }
  return sysError("remove", path, err);
}

std::string systemContentType(const std::string& ext) {
  // One extension key directly under the classes root, nothing else.
  if (ext.size() < 2 || ext[0] != '.' || ext.find_first_of(std::string_view("\\/\0", 3)) != kNoPos) return "";
  const std::wstring key = win::wide(ext);
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), L"Content Type", RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
          ERROR_SUCCESS ||
      bytes < sizeof(wchar_t))
    return "";
  std::wstring value(bytes / sizeof(wchar_t), L'\0');
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), L"Content Type", RRF_RT_REG_SZ, nullptr, value.data(), &bytes) !=
      ERROR_SUCCESS)
    return "";
  value.resize(wcsnlen(value.c_str(), value.size()));
  // The value becomes a response header: no line breaks or other controls.
  for (wchar_t c : value)
    if (c < 0x20 || c == 0x7f) return "";
  return win::narrow(value);
}

int64_t fileSize(const std::string& path) {
  auto w = sysPath("stat", path);
  if (!w.ok()) return -1;
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(w->c_str(), GetFileExInfoStandard, &d)) return -1;
  return static_cast<int64_t>((static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow);
}

}  // namespace zp::dl
