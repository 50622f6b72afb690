#pragma once

#include <string>
#include <vector>

namespace zp {

// The per-user data folder: "Zephlora" under the first writable candidate of
// LOCALAPPDATA, the user cache folder and the temporary folder, made for the
// user alone (off Windows a folder of another user's, a link, or one others
// may write to is passed over). When none will do: off Windows a new folder
// of the user's own in the temporary folder ("Zephlora-" and a unique
// ending), else (or when that cannot be made) the temporary folder's
// "Zephlora", untested.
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
