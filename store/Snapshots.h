#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "base/Status.h"

class License;

// The backups of the usage database in one folder: consistent snapshots named
// license-YYYYMMDD-HHMMSS.db (local time), of which the newest keep are kept. Made by whoever schedules
// the backups, which runs take on a thread of its own; the store must outlive it. The counts may be read
// from any thread.
class Snapshots {
public:
    static constexpr std::size_t kDefaultKeep = 7;

    Snapshots(License& store, std::string folder, std::size_t keep);
    Snapshots(const Snapshots&) = delete;
    Snapshots& operator=(const Snapshots&) = delete;

    // Writes a snapshot of the store to a temporary name in the folder, checks it (PRAGMA quick_check),
    // syncs it and renames it to the name for now, then removes the oldest snapshots beyond keep. The
    // snapshot's path on success; a failure says which step failed and leaves no temporary file behind.
    base::Result<std::string> take(std::time_t now);

    // The snapshots in the folder, oldest first, as paths.
    std::vector<std::string> list() const;
    const std::string& folder() const { return folder_; }
    std::uint64_t taken() const { return taken_; }
    std::uint64_t failures() const { return failures_; }
    // When the last snapshot was taken (0 before the first).
    std::time_t lastTaken() const { return lastTaken_; }

    // The snapshot's file name for a local time: "license-20261217-061500.db".
    static std::string nameFor(std::time_t instant);

private:
    base::Result<std::string> write(std::time_t now);
    void removeBeyondKeep();

    License& store_;
    const std::string folder_;
    const std::size_t keep_;
    std::atomic<std::uint64_t> taken_{0};
    std::atomic<std::uint64_t> failures_{0};
    std::atomic<std::time_t> lastTaken_{0};
};
