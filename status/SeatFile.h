#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/FileSystem.h"
#include "util/SeatCounts.h"

// The seat counts of License/seats.json, {"seats": {"MODULE": N, ...}} with N a positive integer.
// Optional: without the file there are no seats. Read again when the file changes (its modification
// time, size or identity), looked at no more than once per check interval. A file that cannot be read
// (also one that is no regular file, or larger than util::kMaxJsonFileBytes) or that is no seat file as a
// whole gives one line on standard error naming it and the problem, and the seats read before stay (none
// at first) until it is fixed. An entry that is no seat count is named in such a line and left out; the
// other modules keep their seats. Seats only inform: they never change a reply.
//
// Shared by the status listener's threads and the request counts; every call is thread-safe.
class SeatFile {
public:
    using Seats = util::SeatCounts;
    using Clock = std::chrono::steady_clock;

    static constexpr auto kCheckInterval = std::chrono::seconds(1);

    explicit SeatFile(std::string path);

    // The seats now, or null when there are none (no file, or none usable read yet).
    std::shared_ptr<const Seats> current();
    // Reads the file again at once (a reload asked for by the administrator), with one line on standard
    // error saying what changed.
    void reloadNow();
    const std::string& path() const { return path_; }

private:
    void reload(const platform::FileStamp& now);

    const std::string path_;
    std::mutex mutex_;
    // Guarded by mutex_.
    std::shared_ptr<const Seats> seats_;
    platform::FileStamp read_;
    bool everChecked_ = false;
    Clock::time_point lastCheck_;
};
