#pragma once

#include <sys/types.h>

#include <string>

#include "base/Status.h"

namespace platform {

// An exclusive lock on a file (flock), held for the life of the object, with the holder's process id
// written in the file so that whoever finds it taken can say who holds it. The kernel drops the lock when
// the process ends however it ends, so a crash never blocks the next start. Owned by the program's
// start-up; one thread.
class FolderLock {
public:
    // Tries to take the lock on the file at path, creating the file (never its folder).
    explicit FolderLock(std::string path);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // True when this process holds the lock.
    bool held() const { return fd_ >= 0; }
    // True when another process holds it; holder() then names it (0 when its id could not be read).
    bool heldElsewhere() const { return heldElsewhere_; }
    pid_t holder() const { return holder_; }
    // Why the lock could not be taken when it is neither held here nor elsewhere (the file cannot be made).
    const base::Status& failure() const { return failure_; }
    const std::string& path() const { return path_; }

private:
    const std::string path_;
    int fd_ = -1;
    bool heldElsewhere_ = false;
    pid_t holder_ = 0;
    base::Status failure_;
};

}  // namespace platform
