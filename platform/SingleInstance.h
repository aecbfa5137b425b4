#pragma once

#include <string>

namespace platform {

// A lock file held for the life of the process so that only one instance runs per user. The kernel
// drops the lock when the process ends however it ends, so a crash never blocks the next start.
class SingleInstance {
public:
    // Tries to take the lock named name in $XDG_RUNTIME_DIR (else the temporary folder).
    explicit SingleInstance(const std::string& name);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when another process holds the lock. A lock file that cannot be made at all does not stop
    // the program: without it there is nothing to compare with.
    bool heldElsewhere() const { return heldElsewhere_; }
    // The lock file's path.
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    bool heldElsewhere_ = false;
};

}  // namespace platform
