#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ProcessFigures.h"
#include "status/SeatFile.h"
#include "status/StatusSource.h"

// What one status reply shows, read once from the running program when the request arrives. The bodies
// are written from it alone, so they can be checked without a program or a socket.
struct StatusSnapshot {
    std::string version;
    std::string revision;  // the source's commit, or "unknown"
    std::time_t started = 0;
    std::time_t now = 0;
    // The server's time zone at now, for what people read: local time minus UTC, and its abbreviation.
    long utcOffset = 0;
    std::string zone;
    bool listening = false;
    std::int32_t port = 0;
    std::string installationFolder;
    StatusSource::OpenCounts counts;
    StatusSource::Closed closed;
    std::size_t pendingWrites = 0;
    std::uint64_t writeFailures = 0;
    double lastCommitTime = 0;  // seconds since the epoch; 0: no commit since start-up
    double oldestPendingWriteSeconds = 0;
    std::size_t connectionsOpen = 0;
    std::uint64_t connectionsEvicted = 0;
    std::size_t connectionsLimit = 0;
    StatusSource::Backups backups;  // not configured: no backup families
    StatusSource::History history;
    // Modules seen since start-up (at most RequestMetrics::kModulesRemembered), also without open uses now.
    std::vector<std::string> modulesSeen;
    std::optional<platform::ProcessFigures> process;  // none when the system did not tell
    std::shared_ptr<const SeatFile::Seats> seats;     // null: no seat counts
    // The open records in the usage view's order; null unless the reply lists them.
    std::shared_ptr<const std::vector<StatusSource::Use>> uses;
    // The request counts' families, already in the exposition format; empty when there are none.
    std::string requestFamilies;
};
