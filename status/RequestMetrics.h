#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/RequestEvents.h"
#include "status/SeatFile.h"
#include "store/OpenUses.h"

namespace status {
class Exposition;
}

// Counts the usage server's requests for the status listener: by command and result, their durations
// as a histogram per command, and the connects that found their module's open uses at or above its
// seats. It also remembers the modules seen since start-up, whose open uses the metrics keep at 0.
// Owned jointly by the usage service (which hands it every handled request) and the status listener;
// connection threads count, listener threads write it out.
class RequestMetrics : public RequestEvents {
public:
    static constexpr std::array<std::string_view, 4> kCommands = {"connect", "isconnect", "disconnect", "other"};
    static constexpr std::array<std::string_view, 4> kResults = {"ok", "already_registered", "failed", "ignored"};
    // Upper bounds of the duration buckets, in seconds.
    static const std::vector<double>& bucketBounds();
    // Modules remembered at most: made-up names cannot grow the memory or the metrics past it.
    static constexpr std::size_t kModulesRemembered = 1000;

    // usesOf tells how many uses of a module are open now (the connect's own included).
    RequestMetrics(std::shared_ptr<SeatFile> seats, std::function<std::size_t(const std::string&)> usesOf);

    void requestHandled(std::string_view command, std::string_view module, std::string_view result,
                        std::chrono::nanoseconds took) override;

    // The requests, duration and over-seats families.
    void write(status::Exposition& out, const SeatFile::Seats* seats);
    // Adds the modules open now to those seen since start-up (a connect that opened a use is seen at once)
    // and returns them all, in name order.
    std::vector<std::string> modulesSeen(const OpenUses::ModuleCounts& open);

private:
    static constexpr std::size_t kBuckets = 15;  // the bounds and +Inf
    // Under modulesMutex_.
    void remember(std::string_view module);
    struct Durations {
        std::array<std::atomic<std::uint64_t>, kBuckets> counts{};
        std::atomic<std::uint64_t> sumNs{0};
    };

    const std::shared_ptr<SeatFile> seats_;
    const std::function<std::size_t(const std::string&)> usesOf_;
    std::array<std::array<std::atomic<std::uint64_t>, kResults.size()>, kCommands.size()> requests_{};
    std::array<Durations, kCommands.size()> durations_{};
    std::mutex overSeatsMutex_;
    std::map<std::string, std::uint64_t, std::less<>> overSeats_;  // Guarded by overSeatsMutex_.
    std::mutex modulesMutex_;
    std::set<std::string, std::less<>> modules_;  // Guarded by modulesMutex_.
};
