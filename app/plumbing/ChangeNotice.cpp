#include "app/plumbing/ChangeNotice.h"

#include <algorithm>

#include "app/plumbing/UiDispatcher.h"

ChangeNotice::ChangeNotice(UiDispatcher& dispatcher, std::function<void()> action)
    : uiThread_(std::this_thread::get_id()),
      dispatcher_(dispatcher),
      action_(std::move(action)),
      shared_(std::make_shared<Shared>()),
      lastRun_(std::chrono::steady_clock::now() - kMinInterval) {
    shared_->owner = this;
    delay_.setSingleShot(true);
    delay_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&delay_, &QTimer::timeout, [this] { run(); });
}

ChangeNotice::~ChangeNotice() { shared_->owner = nullptr; }

void ChangeNotice::notify() {
    if (std::this_thread::get_id() == uiThread_) {
        if (!dispatcher_.isShutDown()) run();
        return;
    }
    // Only the first mark since the last run wakes the UI thread; the others ride along with it.
    if (shared_->marked.exchange(true)) return;
    dispatcher_.post([shared = shared_] {
        if (shared->owner != nullptr) shared->owner->onMarked();
    });
}

void ChangeNotice::onMarked() {
    if (!shared_->marked || delay_.isActive()) return;  // a run took it in already, or one is due
    const auto due = lastRun_ + interval_;
    const auto now = std::chrono::steady_clock::now();
    if (now >= due) {
        run();
        return;
    }
    delay_.start(std::chrono::ceil<std::chrono::milliseconds>(due - now));
}

void ChangeNotice::run() {
    delay_.stop();
    if (dispatcher_.isShutDown()) return;  // the program is ending: the views run nothing more
    // Cleared before the action: a change marked while it runs wakes the UI thread again.
    shared_->marked = false;
    lastRun_ = std::chrono::steady_clock::now();
    action_();
    // An action that takes long (a refresh of tens of thousands of lines) runs less often, so that it
    // never takes more than a tenth of the UI thread's time from the requests' own work.
    const auto took = std::chrono::steady_clock::now() - lastRun_;
    interval_ = std::max<std::chrono::steady_clock::duration>(kMinInterval, took * kBusyShare);
}
