// File types that run code when opened, refused by "open" on every platform.
#include <algorithm>
#include <array>
#include <string>

#include "base/ascii.h"
#include "dl/platform.h"

namespace zp::dl {

namespace {

// Executables, scripts, shortcuts, installers, packages and disk images
// (opening an image mounts it and shows what is inside, programs included).
// Windows' own list (AssocIsDangerous) comes on top there; the refusal must
// not rest on an association database that may lack these.
constexpr std::array kWindowsTypes = {
    ".ade",
    ".adp",
    ".app",
    ".appinstaller",
    ".appref-ms",
    ".application",
    ".appx",
    ".appxbundle",
    ".asp",
    ".bas",
    ".bat",
    ".chm",
    ".cmd",
    ".cnt",
    ".com",
    ".cpl",
    ".csh",
    ".diagcab",
    ".exe",
    ".fxp",
    ".gadget",
    ".grp",
    ".hlp",
    ".hpj",
    ".hta",
    ".img",
    ".inf",
    ".ins",
    ".iso",
    ".isp",
    ".its",
    ".jar",
    ".jnlp",
    ".js",
    ".jse",
    ".ksh",
    ".library-ms",
    ".lnk",
    ".mad",
    ".maf",
    ".mag",
    ".mam",
    ".maq",
    ".mar",
    ".mas",
    ".mat",
    ".mau",
    ".mav",
    ".maw",
    ".mcf",
    ".mda",
    ".mdb",
    ".mde",
    ".mdt",
    ".mdw",
    ".mdz",
    ".msc",
    ".msh",
    ".msh1",
    ".msh1xml",
    ".msh2",
    ".msh2xml",
    ".mshxml",
    ".msi",
    ".msix",
    ".msixbundle",
    ".msp",
    ".mst",
    ".msu",
    ".one",
    ".ops",
    ".osd",
    ".pcd",
    ".pif",
    ".pl",
    ".plg",
    ".prf",
    ".prg",
    ".printerexport",
    ".ps1",
    ".ps1xml",
    ".ps2",
    ".ps2xml",
    ".psc1",
    ".psc2",
    ".psd1",
    ".psdm1",
    ".psm1",
    ".py",
    ".pyc",
    ".pyo",
    ".pyw",
    ".pyz",
    ".pyzw",
    ".rdp",
    ".reg",
    ".scf",
    ".scr",
    ".sct",
    ".search-ms",
    ".searchconnector-ms",
    ".settingcontent-ms",
    ".shb",
    ".shs",
    ".url",
    ".vb",
    ".vbe",
    ".vbp",
    ".vbs",
    ".vhd",
    ".vhdx",
    ".vsmacros",
    ".vsw",
    ".webpnp",
    ".website",
    ".ws",
    ".wsb",
    ".wsc",
    ".wsf",
    ".wsh",
    ".xbap",
    ".xll",
    ".xnk",
};

// What a Linux desktop runs when it opens it: launchers, shell scripts,
// self-extracting installers, application images; and what Wine or Java
// would run.
constexpr std::array kLinuxTypes = {".desktop", ".sh", ".run", ".appimage", ".jar", ".exe", ".msi"};

using ascii::lower;

bool listed(const auto& list, const std::string& ext) { return std::find(list.begin(), list.end(), ext) != list.end(); }

// The extension as the system reads it when it opens the file, lower-cased.
std::string openedExtension(std::string_view path) {
  std::string_view name = path.substr(std::min(path.find_last_of("\\/") + 1, path.size()));
  // Windows drops trailing dots and spaces when it opens a name, so
  // "setup.exe. " runs as setup.exe.
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : lower(name.substr(dot));
}

}  // namespace

bool dangerousType(std::string_view path) {
  // A NUL hides the rest of the name from the system; a colon names a
  // stream of a file, never a plain file.
  if (path.find('\0') != std::string_view::npos) return true;
  const std::string_view name = path.substr(std::min(path.find_last_of("\\/") + 1, path.size()));
  if (name.find(':') != std::string_view::npos) return true;
  return listed(kWindowsTypes, openedExtension(path));
}

bool dangerousTypeOnLinux(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return true;
  const std::string ext = openedExtension(path.substr(std::min(path.rfind('/') + 1, path.size())));
  return listed(kWindowsTypes, ext) || listed(kLinuxTypes, ext);
}

}  // namespace zp::dl
