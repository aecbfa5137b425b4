#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The few file-system steps the daily log and the options file take, on '/'-separated paths.

// True when something (file or folder) exists at path.
bool pathExists(const std::string& path);
// True when path names an existing folder.
bool isFolder(const std::string& path);
// Creates every missing folder along path up to, not including, its last element, outermost first.
// Failures are left for the caller's next step (opening the file) to find.
void createFoldersAlong(const std::string& path);

// A file opened for appending only, created when missing, closed by the destructor. Each append lands
// whole or not at all, as far as the system allows: a write that comes short is cut off again. One
// thread at a time.
class AppendFile {
public:
    explicit AppendFile(const std::string& path);
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // False when the file could not be opened; error() then tells why.
    bool opened() const { return fd_ >= 0; }
    // The file's length when it was opened.
    std::size_t initialSize() const { return initialSize_; }
    // Appends bytes. False when not all of them were written; the file is then cut back to its length
    // before the call, and cutBack() says whether that worked (when not, part of bytes may be in it).
    bool append(std::string_view bytes);
    bool cutBack() const { return cutBack_; }
    // errno of the last failing step.
    int error() const { return error_; }

private:
    int fd_ = -1;
    std::size_t initialSize_ = 0;
    bool cutBack_ = true;
    int error_ = 0;
};

}  // namespace platform
