// Preloaded into a server to make every sync of a file slower by a fixed delay, as on a spinning disk,
// network storage or a busy virtual machine host: TALLYKEEP_SLOW_SYNC_MS milliseconds (5 by default)
// before each fsync and fdatasync.
#include <dlfcn.h>
#include <time.h>

#include <cstdlib>

namespace {

void delay() {
    static const long milliseconds = [] {
        const char* text = std::getenv("TALLYKEEP_SLOW_SYNC_MS");
        return text ? std::atol(text) : 5L;
    }();
    timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
    static auto real = next<int (*)(int)>("fsync");
    delay();
    return real(fd);
}

extern "C" int fdatasync(int fd) {
    static auto real = next<int (*)(int)>("fdatasync");
    delay();
    return real(fd);
}
