#include "platform/FolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace platform {
namespace {

// The holder writes its id right after it takes the lock; a start that comes in between waits this long.
constexpr int kHolderReadTries = 20;
constexpr auto kHolderReadStep = std::chrono::milliseconds(10);
constexpr const char* kNotAFile = ": not a regular file";

pid_t readHolder(int fd) {
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    if (got <= 0) return 0;
    const long pid = std::strtol(text, nullptr, 10);
    return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

FolderLock::FolderLock(std::string path) : path_(std::move(path)) {
    // Not through a link, and only a regular file: a folder or a FIFO there would take no lock at all,
    // and two servers would share the folder.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        failure_ = errno == ELOOP || errno == EISDIR ? base::Status::failure(path_ + kNotAFile)
                                                     : base::Status::failure(path_, errno);
        return;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        failure_ = base::Status::failure(path_ + kNotAFile);
        ::close(fd);
        return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            heldElsewhere_ = true;
            for (int i = 0; i < kHolderReadTries && holder_ == 0; ++i) {
                holder_ = readHolder(fd);
                if (holder_ == 0) std::this_thread::sleep_for(kHolderReadStep);
            }
        } else {
            failure_ = base::Status::failure(path_, error);
        }
        ::close(fd);
        return;
    }
    fd_ = fd;
    const std::string pid = std::to_string(::getpid()) + "\n";
    // The id only informs: a file that cannot take it still holds the lock.
    if (::ftruncate(fd_, 0) == 0) [[maybe_unused]]
        ssize_t written = ::pwrite(fd_, pid.data(), pid.size(), 0);
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
