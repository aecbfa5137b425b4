// The purges of the usage store: the stale purge, the retention purge and the worker that runs the
// latter. Each decides under the state lock, as every command does, and its writes go through the writer.
#include <algorithm>

#include "platform/LocalTime.h"
#include "store/License.h"

namespace {

std::string utcSecondsAgo(std::time_t now, std::int64_t seconds) {
    if (seconds > now) return {};  // before the epoch: nothing is that old
    return platform::utcText(static_cast<std::time_t>(now - seconds));
}

}  // namespace

std::size_t License::closeRecordsBefore(const std::string& cutoff) {
    // A store whose file is no database serves nobody: nothing to purge, and nothing to keep for later.
    if (cutoff.empty() || !startupStatus_.ok()) return 0;
    std::unique_lock lock(stateLock_);
    UsageWrite write = writeNow(UsageWrite::Kind::Close, {}, 0);
    write.time = cutoff;
    const std::size_t ended = uses_.apply(write);
    writer_.submit(lock, std::move(write));
    return ended;
}

std::size_t License::purgeStale() {
    std::size_t ended = closeRecordsBefore(utcSecondsAgo(wallSeconds(), std::int64_t{kStaleMinutes} * 60));
    ended += expireSilent(clock_.steadyNow() - std::chrono::minutes(kStaleMinutes));
    std::lock_guard lock(stateLock_);
    closed_.stale += ended;
    return ended;
}

std::size_t License::expireSilent(std::chrono::steady_clock::time_point cutoff) {
    if (!startupStatus_.ok()) return 0;
    std::unique_lock lock(stateLock_);
    // Only when the wall clock was stepped back does the purge by TIMESTAMP leave any of these.
    const auto silent = uses_.silentBefore(cutoff);
    if (silent.empty()) return 0;
    std::size_t ended = 0;
    std::vector<UsageWrite> writes;
    for (const auto& [client, pid] : silent) {
        UsageWrite write = writeNow(UsageWrite::Kind::Expire, client, pid);
        ended += uses_.apply(write);
        writes.push_back(std::move(write));
    }
    writer_.submit(lock, std::move(writes));
    return ended;
}

void License::purgeOld() {
    const std::int64_t retention = std::int64_t{retentionDays_.load()} * 24 * 60 * 60;
    const std::size_t ended = closeRecordsBefore(
        utcSecondsAgo(wallSeconds(), std::max<std::int64_t>(retention, std::int64_t{kStaleMinutes} * 60)));
    std::unique_lock lock(stateLock_);
    closed_.retention += ended;
    if (!startupStatus_.ok()) return;
    const auto ago = [this](std::int32_t days) {
        return utcSecondsAgo(wallSeconds(), std::int64_t{days} * 24 * 60 * 60);
    };
    writer_.moveToHistory(lock, ago(retentionDays_), ago(historyDays_));
}

void License::setRetentionDays(std::int32_t days) { retentionDays_ = std::max(days, std::int32_t{0}); }

void License::setHistoryDays(std::int32_t days) { historyDays_ = std::max(days, std::int32_t{0}); }

void License::startPurgeWorker(std::chrono::nanoseconds period) {
    if (purgeStarted_) return;
    purgeTimer_.start(period, [this] { purgeOld(); });
    purgeStarted_ = true;
}
