#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Status.h"

namespace platform {

// The few file-system steps the daily log and the options file take, on '/'-separated paths.

// True when something (file or folder) exists at path.
bool pathExists(const std::string& path);
// True when path names an existing folder.
bool isFolder(const std::string& path);
// Who may enter the folders createFoldersAlong makes: the log folders are shared as the umask allows;
// the per-user installation folder is the user's alone.
enum class FolderAccess { Shared = 0777, Private = 0700 };
// Creates every missing folder along path up to, not including, its last element, outermost first.
// Failures are left for the caller's next step (opening the file) to find.
void createFoldersAlong(const std::string& path, FolderAccess access = FolderAccess::Shared);

// Success when path names a regular file (a link to one counts) that this process may open for reading.
// A FIFO, a device or a socket is refused without being opened for reading, so that nothing waits on a
// writer or reads without end. The failure says why, for the caller to name the file by: errno's value
// ("No such file or directory"; EISDIR, "is a directory", for a folder) or "is not a regular file".
base::Status readableFile(const std::string& path);

// Which file a path names now: a file deleted or replaced under the same name gets another identity.
struct FileIdentity {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
// Empty when nothing is at path.
std::optional<FileIdentity> fileIdentity(const std::string& path);

// What a look at path finds: which file it is, what kind, its size and last modification, and whether
// anyone beside its owner (group or others) may read or write it.
struct FileInfo {
    FileIdentity identity;
    bool regularFile = false;
    bool sharedAccess = false;
    unsigned long long size = 0;
    std::int64_t modifiedNs = 0;  // nanoseconds since 1970-01-01 UTC
};
// The failure carries errno's value when nothing can be looked at there.
base::Result<FileInfo> fileInfo(const std::string& path);
// What tells that the file at a path changed: which file it is, its size and last modification. Two looks
// that find the same stamp found the file unchanged, as far as a look can tell.
struct FileStamp {
    bool exists = false;  // false: nothing could be looked at there; the rest stays 0
    FileIdentity identity;
    unsigned long long size = 0;
    std::int64_t modifiedNs = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp fileStamp(const std::string& path);
// True when this process may read what is at path (a folder too).
bool mayRead(const std::string& path);
// The target a symbolic link at path names; nothing when path is no link or cannot be read.
std::optional<std::string> linkTarget(const std::string& path);

// Replaces the file at path with content, durably: written to a temporary file beside it (made anew, never
// written through a link put in its place), synced, renamed over it and the folder synced. A failure, named by path and
// the failing step's errno, leaves the old file untouched.
base::Status replaceFileDurably(const std::string& path, const std::string& content);
// The same, with the bytes of the file now at path from offset keepFrom on after content.
base::Status replaceFileDurably(const std::string& path, const std::string& content, std::uint64_t keepFrom);
// The whole content of the regular file at path, when it holds at most maxBytes; what the programs read
// whole (the options, seat, groups, token and web config files) is read here. The file is checked as
// readableFile checks it, opened without blocking and read no further than maxBytes and one more, so a
// file that grows while it is read is refused too. The failure says why, without the path: as
// readableFile says it, errno's value of a read, or "is larger than 1 MiB".
base::Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes);
// Removes the file at path; true when it is gone (also when there was none).
bool removeFile(const std::string& path);
// Syncs the file at path to the disk; a failure named by path with the failing call's errno.
base::Status syncFile(const std::string& path);
// Renames from to to (replacing it) and syncs the folder, so that the new name survives a crash.
base::Status renameDurably(const std::string& from, const std::string& to);

// A folder held open: its entries are listed, opened and removed through it, and none of these steps
// follows a symbolic link, so a link put in place of an entry (or of the folder, once it is open) never
// leads a removal out of it. Closed by the destructor; may be moved. One thread at a time.
class Folder {
public:
    // Whether a symbolic link at the path handed to open() is followed to its folder.
    enum class AtLink { Follow, Refuse };

    // The folder at path. A failure carries errno's value: ENOTDIR for something else than a folder, ELOOP
    // for a symbolic link that is refused.
    static base::Result<Folder> open(const std::string& path, AtLink atLink);
    // The folder name inside this one, as open() with AtLink::Refuse finds it.
    base::Result<Folder> openSubfolder(const std::string& name) const;

    Folder() = default;
    ~Folder();
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // The names of the entries, in no order; empty when they cannot be read.
    std::vector<std::string> entries() const;
    // True when name is a regular file itself (a link to one is not).
    bool holdsRegularFile(const std::string& name) const;
    // Removes name when it is a regular file itself; a link, a folder or anything else stays, with the failure
    // "is not a regular file". Other failures carry the errno of the removal (ENOENT when nothing is there).
    base::Status removeRegularFile(const std::string& name) const;
    // The whole content of the regular file name in this folder, as readWholeFile reads it; a symbolic link
    // there is refused (ELOOP), never followed.
    base::Result<std::string> readRegularFile(const std::string& name, std::size_t maxBytes) const;
    // Removes the subfolder name when it is empty (a link is no subfolder); true when it is gone.
    bool removeEmptySubfolder(const std::string& name) const;

private:
    explicit Folder(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// A file opened for appending only, created when missing, closed by the destructor. Each append lands
// whole or not at all, as far as the system allows: a write that comes short is cut off again. One
// thread at a time.
class AppendFile {
public:
    explicit AppendFile(const std::string& path);
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // False when the file could not be opened; openStatus() then tells why, named by the path.
    bool opened() const { return fd_ >= 0; }
    const base::Status& openStatus() const { return openStatus_; }
    // The file's length when it was opened.
    std::size_t initialSize() const { return initialSize_; }
    // Appends bytes. A failure (with the failing write's errno) means not all of them were written; the
    // file is then cut back to its length before the call, and cutBack() says whether that worked (when
    // not, part of bytes may be in it).
    base::Status append(std::string_view bytes);
    bool cutBack() const { return cutBack_; }

private:
    int fd_ = -1;
    std::size_t initialSize_ = 0;
    bool cutBack_ = true;
    base::Status openStatus_;
};

}  // namespace platform
