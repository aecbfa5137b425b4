/*
 * Counts usage requests for the status listener. requestHandled runs on connection threads. It
 * bumps a relaxed atomic counter per command and result, plus a per-command duration bucket and
 * nanosecond sum. For a successful connect, it also remembers the module and may count an
 * over-seats event. write reads those atomics and the over-seats map into Exposition families.
 * modulesSeen merges the currently open modules into the remembered set. The two maps are guarded
 * by modulesMutex_ and overSeatsMutex_.
 */
#include "status/RequestMetrics.h"

#include <algorithm>

#include "status/Exposition.h"

namespace {

template <typename Names>
std::size_t indexOf(const Names& names, std::string_view name) {
    // Returns names.size() when the name is absent, which callers treat as unknown.
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

// The results each command can come to; the others are never written.
bool possible(std::string_view command, std::string_view result) {
    if (command == "other") return result == "ignored";
    if (command == "connect") return result != "ignored";
    if (command == "isconnect") return result == "ok" || result == "failed";
    return result != "already_registered";  // disconnect
}

}  // namespace

const std::vector<double>& RequestMetrics::bucketBounds() {
    // There are fourteen bounds, and with the implicit +Inf bucket they fill the kBuckets = 15
    // slots.
    static const std::vector<double> bounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                               0.1,    0.25,  0.5,    1,     2.5,  5,     10};
    return bounds;
}

RequestMetrics::RequestMetrics(std::shared_ptr<SeatFile> seats, std::function<std::size_t(const std::string&)> usesOf)
    : seats_(std::move(seats)), usesOf_(std::move(usesOf)) {}

void RequestMetrics::requestHandled(std::string_view command, std::string_view module, std::string_view result,
                                    std::chrono::nanoseconds took) {
    const std::size_t c = indexOf(kCommands, command);
    const std::size_t r = indexOf(kResults, result);
    // An unknown command or result is dropped entirely: it is neither counted nor timed.
    if (c >= kCommands.size() || r >= kResults.size()) return;
    requests_[c][r].fetch_add(1, std::memory_order_relaxed);

    const double seconds = std::chrono::duration<double>(took).count();
    const std::vector<double>& bounds = bucketBounds();
    // lower_bound finds the first bound at or above the value, which matches "le" semantics. For
    // example, exactly 0.001 s goes to index 1, 0.003 s to index 3, and anything above 10 s to
    // index 14, the +Inf bucket.
    const std::size_t bucket = std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin();
    durations_[c].counts[bucket].fetch_add(1, std::memory_order_relaxed);
    // A negative duration adds 0 to the sum, and lower_bound puts it in bucket 0.
    durations_[c].sumNs.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0)),
                                  std::memory_order_relaxed);

    // Only a connect that opened a use takes a seat.
    if (command != "connect" || result != "ok") return;
    {
        std::lock_guard lock(modulesMutex_);
        // The module is remembered before the seats are consulted, so it is listed even without a
        // seat file.
        remember(module);
    }
    if (!seats_) return;
    const std::shared_ptr<const SeatFile::Seats> seats = seats_->current();
    if (!seats) return;
    auto seat = seats->find(module);
    if (seat == seats->end()) return;
    const std::string name(module);
    // Subtracts the connect's own use. For example, with 3 seats, usesOf returning 4 gives before
    // = 3, which is counted as over seats. usesOf returning 3 gives 2, which is not counted.
    const std::size_t before = usesOf_(name) - 1;  // the open uses it found, its own not counted
    if (static_cast<std::int64_t>(before) < seat->second) return;
    std::lock_guard lock(overSeatsMutex_);
    ++overSeats_[name];
}

void RequestMetrics::remember(std::string_view module) {
    // Once 1000 names are held, new names are ignored, while names already held stay.
    if (modules_.size() < kModulesRemembered && modules_.find(module) == modules_.end()) modules_.emplace(module);
}

std::vector<std::string> RequestMetrics::modulesSeen(const OpenUses::ModuleCounts& open) {
    std::lock_guard lock(modulesMutex_);
    for (const auto& entry : open) remember(entry.first);
    // The set is ordered, so the names come out sorted.
    return {modules_.begin(), modules_.end()};
}

void RequestMetrics::write(status::Exposition& out, const SeatFile::Seats* seats) {
    out.family("tallykeep_requests_total", "counter", "Usage requests handled, by command and result.");
    for (std::size_t c = 0; c < kCommands.size(); ++c) {
        for (std::size_t r = 0; r < kResults.size(); ++r) {
            if (!possible(kCommands[c], kResults[r])) continue;
            // Every possible pair is written even at zero, so each series exists from start-up.
            out.sample("tallykeep_requests_total", {{"command", kCommands[c]}, {"result", kResults[r]}},
                       static_cast<double>(requests_[c][r].load(std::memory_order_relaxed)));
        }
    }
    out.family("tallykeep_request_duration_seconds", "histogram",
               "Time from a usage request's arrival to its reply, by command.");
    for (std::size_t c = 0; c < kCommands.size(); ++c) {
        std::vector<std::uint64_t> counts;
        for (const auto& count : durations_[c].counts) counts.push_back(count.load(std::memory_order_relaxed));
        // Converts the nanosecond sum to seconds.
        const double sum = static_cast<double>(durations_[c].sumNs.load(std::memory_order_relaxed)) / 1e9;
        out.histogram("tallykeep_request_duration_seconds", {{"command", kCommands[c]}}, bucketBounds(), counts, sum);
    }
    if (seats == nullptr) return;
    out.family("tallykeep_connects_over_seats_total", "counter",
               "Connects that found the module's open uses already at or above its seats.");
    std::lock_guard lock(overSeatsMutex_);
    // Walks the seat map rather than overSeats_, so every module with seats gets a line, 0 when
    // nothing was counted. Counts for modules no longer in the seat file are not written.
    for (const auto& [module, count] : *seats) {
        auto found = overSeats_.find(module);
        out.sample("tallykeep_connects_over_seats_total", {{"module", module}},
                   static_cast<double>(found == overSeats_.end() ? 0 : found->second));
    }
}
