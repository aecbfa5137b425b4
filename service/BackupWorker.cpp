#include "service/BackupWorker.h"

#include <chrono>
#include <ctime>

#include "platform/Console.h"

BackupWorker::BackupWorker(License& store, BackupOptions options, const base::Clock& clock)
    : options_(std::move(options)), clock_(clock), snapshots_(store, reports_, options_.folder, options_.keep) {}

BackupWorker::~BackupWorker() { stop(); }

void BackupWorker::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { loop(); });
}

void BackupWorker::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void BackupWorker::loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        const base::Result<std::string> taken = snapshots_.take(std::chrono::system_clock::to_time_t(clock_.wallNow()));
        if (taken.ok()) {
            platform::printInfoLine("Backup written: " + taken.value());
            if (!snapshots_.historyWritten().empty())
                platform::printInfoLine("Backup of the history written: " + snapshots_.historyWritten());
        } else {
            platform::printErrorLine(taken.status().text());
        }
        lock.lock();
        // The next one a period after this one ended, so that a slow disk never makes them pile up. The wait
        // is the condition variable's, on the real steady clock.
        wake_.wait_for(lock, options_.every, [this] { return stopping_; });
    }
}
