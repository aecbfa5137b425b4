#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ProcessFigures.h"
#include "status/SeatFile.h"
#include "store/License.h"

// What one status reply shows, read once from the running program when the request arrives. The bodies
// are written from it alone, so they can be checked without a program or a socket. A reply reads only the
// parts its body needs (Part); the others keep their empty values.
struct StatusSnapshot {
    using Use = OpenUses::Use;
    using Closed = License::Closed;
    using OpenCounts = License::OpenCounts;
    // The database's backups, when the program takes them.
    struct Backups {
        bool configured = false;
        std::uint64_t taken = 0;
        std::uint64_t failures = 0;
        std::time_t lastTaken = 0;  // 0 before the first
        double periodSeconds = 0;   // the time between two snapshots
    };
    // The history the retention moves ended uses into: the uses it holds, and those moved since start.
    struct History {
        std::int64_t uses = 0;
        std::uint64_t moved = 0;
    };

    // The parts a reply may need read, beside what the listener always knows (its version, the time, the seats).
    enum Part : unsigned {
        kFigures = 1u << 0,  // the program's figures: from started to backups
        kUses = 1u << 1,     // the open records
        kProcess = 1u << 2,  // the process figures, the modules seen and the request counts' families
    };

    std::string version;
    std::string revision;  // the source's commit, or "unknown"
    std::time_t now = 0;
    // The server's time zone at now, for what people read: local time minus UTC, and its abbreviation.
    long utcOffset = 0;
    std::string zone;
    std::shared_ptr<const SeatFile::Seats> seats;  // null: no seat counts

    // kFigures.
    std::time_t started = 0;
    // This server serves the usage records; false while it waits as a standby for another that does.
    bool active = false;
    bool listening = false;
    std::int32_t port = 0;  // as configured, also while not listening
    std::string installationFolder;
    OpenCounts counts;
    Closed closed;
    std::size_t pendingWrites = 0;
    std::uint64_t writeFailures = 0;
    bool databaseUp = false;    // the store's database could be used at its writer's last try
    double lastCommitTime = 0;  // seconds since the epoch; 0: no commit since start-up
    double oldestPendingWriteSeconds = 0;
    std::size_t connectionsOpen = 0;
    std::uint64_t connectionsEvicted = 0;
    std::size_t connectionsLimit = 0;  // after the descriptor limit
    Backups backups;                   // not configured: no backup families
    History history;

    // kUses: the open records in the usage view's order; null unless the reply lists them.
    std::shared_ptr<const std::vector<Use>> uses;

    // kProcess.
    std::optional<platform::ProcessFigures> process;  // none when the system did not tell
    // Modules seen since start-up (at most RequestMetrics::kModulesRemembered), also without open uses now.
    std::vector<std::string> modulesSeen;
    // The request counts' families, already in the exposition format; empty when there are none.
    std::string requestFamilies;
};
