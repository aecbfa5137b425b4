#pragma once

#include <string>

namespace platform {

// The few file-system steps the daily log and the options file take, on '/'-separated paths.

// True when something (file or folder) exists at path.
bool pathExists(const std::string& path);
// True when path names an existing folder.
bool isFolder(const std::string& path);
// Creates every missing folder along path up to, not including, its last element, outermost first.
// Failures are left for the caller's next step (opening the file) to find.
void createFoldersAlong(const std::string& path);

}  // namespace platform
