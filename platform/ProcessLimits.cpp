/*
 * Reads and raises the process's open-descriptor limit, and ignores SIGXFSZ.
 */
#include "platform/ProcessLimits.h"

#include <signal.h>
#include <sys/resource.h>

#include <limits>

namespace platform {

std::size_t descriptorLimit() {
    rlimit limit{};
    // A failed query falls back to 1024, and an unlimited limit reports the largest size_t.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // The limit is read again rather than assumed, so a refused setrlimit shows up as the
    // unchanged limit.
    return descriptorLimit();
}

void ignoreFileSizeSignal() { ::signal(SIGXFSZ, SIG_IGN); }

}  // namespace platform
