#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "base/Clock.h"
#include "service/ConsoleReports.h"
#include "store/Snapshots.h"

class License;

// When and where the usage database is backed up: --backup-dir, --backup-every, --backup-keep.
struct BackupOptions {
    static constexpr double kDefaultEveryHours = 24;

    std::string folder;  // empty: no backups
    std::chrono::milliseconds every = std::chrono::hours(24);
    std::size_t keep = Snapshots::kDefaultKeep;
};

// Takes a snapshot of the store at once, then one every period, on a thread of its own, until stopped. A
// snapshot that fails is one line on standard error and counted; serving goes on either way. Owned by
// the usage service, started once the server listens and stopped before the store goes; the store and
// the clock (whose wall time names each snapshot) must outlive it.
class BackupWorker {
public:
    BackupWorker(License& store, BackupOptions options, const base::Clock& clock);
    // Stops the thread; a snapshot under way is cut short.
    ~BackupWorker();
    BackupWorker(const BackupWorker&) = delete;
    BackupWorker& operator=(const BackupWorker&) = delete;

    // Starts the thread; throws what std::thread throws.
    void start();
    // Wakes the thread and waits for it. Safe to repeat.
    void stop();

    const Snapshots& snapshots() const { return snapshots_; }

private:
    void loop();

    const BackupOptions options_;
    const base::Clock& clock_;
    ConsoleReports reports_;  // what the snapshots cannot clean up, on standard error
    Snapshots snapshots_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // Guarded by mutex_.
    std::thread thread_;
};
