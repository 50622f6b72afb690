#pragma once

#include <string>
#include <vector>

namespace zp {

// The per-user data folder: "Zephlora" under the first writable candidate of
// LOCALAPPDATA, the user cache folder and the temporary folder; the temporary
// folder's "Zephlora" untested when none is writable.
std::string pickDataDir();

// The candidate base folders in the order pickDataDir tries them.
std::vector<std::string> dataDirCandidates();

}  // namespace zp
