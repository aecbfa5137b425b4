#pragma once

#include <optional>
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

// Which file a path names now: a file deleted or replaced under the same name gets another identity.
struct FileIdentity {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
// Empty when nothing is at path.
std::optional<FileIdentity> fileIdentity(const std::string& path);

// Replaces the file at path with content, durably: written to a temporary file beside it, synced, renamed
// over it and the folder synced. False, with errno set and the old file untouched, when any step failed.
bool replaceFileDurably(const std::string& path, const std::string& content);
// The whole content of the file at path; empty when there is none or it cannot be read.
std::optional<std::string> readWholeFile(const std::string& path);
// Removes the file at path; true when it is gone (also when there was none).
bool removeFile(const std::string& path);

}  // namespace platform
