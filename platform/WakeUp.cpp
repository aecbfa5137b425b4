#include "platform/WakeUp.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace platform {

WakeUp::WakeUp() {
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

WakeUp::~WakeUp() { ::close(fd_); }

void WakeUp::signal(int descriptor) {
    if (descriptor < 0) return;
    const int savedErrno = errno;  // a signal handler must leave errno as it found it
    const std::uint64_t one = 1;
    // A full counter (never in practice) still leaves the descriptor readable, so no wake-up is lost.
    [[maybe_unused]] ssize_t written = ::write(descriptor, &one, sizeof one);
    errno = savedErrno;
}

void WakeUp::clear() const {
    std::uint64_t count;
    [[maybe_unused]] ssize_t read = ::read(fd_, &count, sizeof count);
}

}  // namespace platform
