#include "app/plumbing/UiDispatcher.h"

#include "app/plumbing/WakeUpNotifier.h"

struct UiDispatcher::Call {
    enum class State { Pending, Running, Done, Cancelled };

    std::function<void()> work;
    std::uint64_t number = 0;      // Guarded by UiDispatcher::mutex_: order of queueing.
    State state = State::Pending;  // Guarded by UiDispatcher::mutex_.
};

UiDispatcher::UiDispatcher()
    : uiThread_(std::this_thread::get_id()), wakeUp_(std::make_unique<WakeUpNotifier>([this] { runPending(); })) {}

UiDispatcher::~UiDispatcher() {
    shutDown();
    wakeUp_.reset();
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
    if (!enqueue(pending)) return false;
    finished_.wait(lock,
                   [&] { return pending->state == Call::State::Done || pending->state == Call::State::Cancelled; });
    return pending->state == Call::State::Done;
}

bool UiDispatcher::post(std::function<void()> work) {
    auto pending = std::make_shared<Call>();
    pending->work = std::move(work);
    std::lock_guard lock(mutex_);
    return enqueue(pending);
}

bool UiDispatcher::enqueue(const std::shared_ptr<Call>& pending) {
    if (shutDown_) return false;
    pending->number = nextNumber_++;
    queue_.push_back(pending);
    // Signalled under the lock: after shutDown nobody signals, so the descriptor can be closed safely.
    wakeUp_->wakeUp().signal();
    return true;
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

void UiDispatcher::runPending() {
    std::uint64_t end;
    {
        std::lock_guard lock(mutex_);
        end = nextNumber_;  // work queued from now on waits for the next pickup
    }
    // One call at a time, taken under the lock: a call's work may open a nested event loop that comes
    // back here for the calls queued behind it.
    for (;;) {
        std::shared_ptr<Call> next;
        {
            std::lock_guard lock(mutex_);
            if (shutDown_ || queue_.empty() || queue_.front()->number >= end) return;
            next = std::move(queue_.front());
            queue_.pop_front();
            next->state = Call::State::Running;
            // The rest must not depend on this work returning: a nested loop, or the next turn of the
            // event loop, picks it up.
            if (!queue_.empty()) wakeUp_->wakeUp().signal();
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
