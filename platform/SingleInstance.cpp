/*
 * Takes a non-blocking exclusive flock on a per-user lock file and keeps its descriptor open until
 * destruction, since closing the descriptor releases the lock.
 */
#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

SingleInstance::SingleInstance(const std::string& name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') runtime = std::getenv("TMPDIR");
    if (runtime == nullptr || *runtime == '\0') runtime = "/tmp";
    path_ = std::string(runtime) + "/" + name + ".lock";
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Only EWOULDBLOCK counts as held elsewhere. Any other failure, like a file that cannot be
        // opened, lets the program start.
        heldElsewhere_ = (errno == EWOULDBLOCK);
        ::close(fd);
        return;
    }
    fd_ = fd;
}

SingleInstance::~SingleInstance() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
