/*
 * Turns SIGINT and SIGTERM into a call of onSignal on the Qt event loop. The handler writes one
 * byte to a pipe, and the notifier on the read end makes handlePipe empty the pipe and call
 * onSignal.
 */
#include "app/ShutdownSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

// The write end for the handler; -1 while no ShutdownSignals exists. Lock-free, so the handler may read it.
std::atomic<int> signalWriteFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onShutdownSignal(int) {
    // The handler may interrupt code that reads errno.
    const int savedErrno = errno;
    const char byte = 'q';
    const int fd = signalWriteFd.load();
    if (fd >= 0) [[maybe_unused]]
        ssize_t written = ::write(fd, &byte, 1);
    errno = savedErrno;
}

}  // namespace

ShutdownSignals::ShutdownSignals(std::function<void()> onSignal) : onSignal_(std::move(onSignal)) {
    int fds[2];
    // The pipe is non-blocking, so a full pipe makes the handler's write fail instead of hanging.
    // A byte already waiting triggers the call anyway.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    readFd_ = fds[0];
    writeFd_ = fds[1];
    notifier_ = std::make_unique<QSocketNotifier>(readFd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { handlePipe(); });

    signalWriteFd = writeFd_;
    struct sigaction action {};
    action.sa_handler = onShutdownSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
}

ShutdownSignals::~ShutdownSignals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
    signalWriteFd = -1;
    notifier_.reset();
    ::close(readFd_);
    ::close(writeFd_);
}

void ShutdownSignals::handlePipe() {
    char bytes[16];
    // Several signals that arrive before the loop wakes collapse into one onSignal call. The loop
    // ends when the non-blocking read finds the pipe empty.
    while (::read(readFd_, bytes, sizeof bytes) > 0) {
    }
    onSignal_();
}
