#include "app/UiDispatcher.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstdint>
#include <system_error>

struct UiDispatcher::Call {
    enum class State { Pending, Running, Done, Cancelled };

    std::function<void()> work;
    State state = State::Pending;  // Guarded by UiDispatcher::mutex_.
};

UiDispatcher::UiDispatcher() : uiThread_(std::this_thread::get_id()) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    wakeNotifier_ = std::make_unique<QSocketNotifier>(wakeFd_, QSocketNotifier::Read);
    QObject::connect(wakeNotifier_.get(), &QSocketNotifier::activated, wakeNotifier_.get(), [this] { runPending(); });
}

UiDispatcher::~UiDispatcher() {
    shutDown();
    wakeNotifier_.reset();
    ::close(wakeFd_);
}

bool UiDispatcher::call(std::function<void()> work) {
    if (std::this_thread::get_id() == uiThread_) {
        if (isShutDown()) return false;
        work();
        return true;
    }
    auto pending = std::make_shared<Call>();
    pending->work = std::move(work);
    std::unique_lock lock(mutex_);
    if (shutDown_) return false;
    queue_.push_back(pending);
    // Woken under the lock: after shutDown nobody writes, so the descriptor can be closed safely.
    wakeUiThread();
    finished_.wait(lock,
                   [&] { return pending->state == Call::State::Done || pending->state == Call::State::Cancelled; });
    return pending->state == Call::State::Done;
}

void UiDispatcher::shutDown() {
    {
        std::lock_guard lock(mutex_);
        shutDown_ = true;
        for (const auto& pending : queue_) pending->state = Call::State::Cancelled;
        queue_.clear();
    }
    finished_.notify_all();
}

bool UiDispatcher::isShutDown() const {
    std::lock_guard lock(mutex_);
    return shutDown_;
}

void UiDispatcher::wakeUiThread() {
    const std::uint64_t one = 1;
    // A full counter (never in practice) still leaves the descriptor readable, so no wake-up is lost.
    [[maybe_unused]] ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void UiDispatcher::runPending() {
    std::uint64_t wakeUps;
    [[maybe_unused]] ssize_t read = ::read(wakeFd_, &wakeUps, sizeof wakeUps);
    // One call at a time, taken under the lock: a call's work may open a nested event loop that comes
    // back here for the calls queued behind it.
    for (;;) {
        std::shared_ptr<Call> next;
        {
            std::lock_guard lock(mutex_);
            if (shutDown_ || queue_.empty()) return;
            next = std::move(queue_.front());
            queue_.pop_front();
            next->state = Call::State::Running;
        }
        try {
            next->work();
        } catch (...) {
            finish(*next);  // the caller must not wait for a call that will never end
            throw;
        }
        finish(*next);
    }
}

void UiDispatcher::finish(Call& done) {
    {
        std::lock_guard lock(mutex_);
        done.state = Call::State::Done;
    }
    finished_.notify_all();
}
