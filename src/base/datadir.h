#pragma once

#include <string>
#include <vector>

namespace zp {

// The per-user data folder: "Zephlora" under the first writable candidate of
// LOCALAPPDATA, the user cache folder and the temporary folder; the temporary
// folder's "Zephlora" untested when none is writable.
std::string pickDataDir();

// The same, for a program in programDir: with a "portable" file there, the
// folder "Zephlora-data" beside it comes first (its files stay with the
// program); without the file, exactly pickDataDir().
std::string pickDataDir(const std::string& programDir);

// Whether programDir holds the "portable" marker file.
bool isPortable(const std::string& programDir);

// The candidate base folders in the order pickDataDir tries them.
std::vector<std::string> dataDirCandidates();

}  // namespace zp
