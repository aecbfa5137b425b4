#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "store/License.h"

// What the status listener shows, read live from the running program. Every call may come from any of
// the listener's threads at any time and must never wait for the database.
class StatusSource {
public:
    using Use = OpenUses::Use;
    using Closed = License::Closed;
    using OpenCounts = License::OpenCounts;

    virtual ~StatusSource() = default;

    virtual bool listening() = 0;
    // The usage port, as configured (also while not listening).
    virtual std::int32_t port() = 0;
    virtual std::string installationFolder() = 0;
    // When the program started.
    virtual std::time_t started() = 0;
    // Every open record, in the usage view's order.
    virtual std::vector<Use> openUses() = 0;
    virtual std::size_t openUsesOf(const std::string& module) = 0;
    // The open uses per module and the distinct clients, cheaply.
    virtual OpenCounts openCounts() = 0;
    virtual std::size_t pendingWrites() = 0;
    virtual std::uint64_t writeFailures() = 0;
    // When the database writer last committed; the clock's epoch when it has not yet.
    virtual std::chrono::system_clock::time_point lastCommitTime() = 0;
    // How long the oldest write not stored yet has waited; zero when there is none.
    virtual std::chrono::nanoseconds oldestPendingWriteAge() = 0;
    virtual std::size_t connectionsOpen() = 0;
    virtual std::uint64_t connectionsEvicted() = 0;
    // The usage connections allowed at once, after the descriptor limit.
    virtual std::size_t connectionsLimit() = 0;
    virtual Closed closedUses() = 0;
    // The database's backups, when the program takes them.
    struct Backups {
        bool configured = false;
        std::uint64_t taken = 0;
        std::uint64_t failures = 0;
        std::time_t lastTaken = 0;  // 0 before the first
        double periodSeconds = 0;   // the time between two snapshots
    };
    virtual Backups backups() { return {}; }
    // The history the retention moves ended uses into: the uses it holds, and those moved since start.
    struct History {
        std::int64_t uses = 0;
        std::uint64_t moved = 0;
    };
    virtual History history() { return {}; }
};
