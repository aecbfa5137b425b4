#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

// Turns SIGINT and SIGTERM into a call on the UI thread. The handler only writes a byte to a pipe; a
// socket notifier on the UI thread reads it and calls onSignal there. At most one exists per process
// (a signal handler has no other way to find it); created and destroyed on the UI thread, which owns it.
// Destruction puts the default handlers back.
class ShutdownSignals {
public:
    explicit ShutdownSignals(std::function<void()> onSignal);
    ~ShutdownSignals();
    ShutdownSignals(const ShutdownSignals&) = delete;
    ShutdownSignals& operator=(const ShutdownSignals&) = delete;

private:
    void handlePipe();

    std::function<void()> onSignal_;
    int readFd_ = -1;
    int writeFd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
};
