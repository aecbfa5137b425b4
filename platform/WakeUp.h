#pragma once

namespace platform {

// A descriptor that becomes readable when someone asks the thread that watches it to wake up: other
// threads, or a signal handler. Wake-ups that come before the watcher looks merge into one. Created and
// destroyed by its owner on the watching thread; signal may come from anywhere while it lives.
class WakeUp {
public:
    // Throws std::system_error when no descriptor can be made.
    WakeUp();
    ~WakeUp();
    WakeUp(const WakeUp&) = delete;
    WakeUp& operator=(const WakeUp&) = delete;

    // The descriptor to watch for reading.
    int descriptor() const { return fd_; }
    // Makes the descriptor readable. Any thread; async-signal-safe.
    void signal() const { signal(fd_); }
    // The same for a signal handler that only knows the descriptor; does nothing for -1.
    static void signal(int descriptor);
    // Takes every wake-up so far: the descriptor is not readable again until the next signal. Watcher only.
    void clear() const;

private:
    int fd_ = -1;
};

}  // namespace platform
