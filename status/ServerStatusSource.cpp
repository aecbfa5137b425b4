/*
 * Adapts one usage server and its License store to the status interfaces. fill copies counters and
 * times from both into a StatusSnapshot. openUses passes through the store's list. endUses closes
 * uses through the store's disconnect, marked as closed by an admin.
 */
#include "status/ServerStatusSource.h"

#include "server/Server.h"
#include "store/License.h"
#include "store/Snapshots.h"

ServerStatusSource::ServerStatusSource(License& store, Server& server, std::function<std::int32_t()> port,
                                       std::time_t started, std::string folder)
    : store_(store), server_(server), port_(std::move(port)), started_(started), folder_(std::move(folder)) {}

void ServerStatusSource::fill(StatusSnapshot& state) {
    using Seconds = std::chrono::duration<double>;
    state.started = started_;
    // Marked active on every fill.
    state.active = true;
    state.listening = server_.listening();
    state.port = port_();
    state.installationFolder = folder_;
    // Counts only: a scrape never copies the open uses.
    state.counts = store_.openCounts();
    state.closed = store_.closed();
    state.pendingWrites = store_.pendingWrites();
    state.writeFailures = store_.writeFailures();
    state.databaseUp = store_.databaseUp();
    const auto lastCommit = store_.lastCommitTime();
    // A default (epoch) time_point means no commit yet, and lastCommitTime is then left as the
    // snapshot had it.
    if (lastCommit != std::chrono::system_clock::time_point()) {
        state.lastCommitTime = Seconds(lastCommit.time_since_epoch()).count();
    }
    state.oldestPendingWriteSeconds = Seconds(store_.oldestPendingWriteAge()).count();
    state.connectionsOpen = server_.connectionCount();
    state.connectionsEvicted = server_.evictions();
    state.connectionsLimit = server_.connectionLimit();
    state.history = {store_.historyUses(), store_.historyMoved()};
    // Backup figures are filled only after showBackups was given a non-null Snapshots.
    if (snapshots_ != nullptr) {
        state.backups = {true, snapshots_->taken(), snapshots_->failures(), snapshots_->lastTaken(),
                         Seconds(backupPeriod_).count()};
    }
}

std::vector<StatusSource::Use> ServerStatusSource::openUses() { return store_.openUses(); }

std::size_t ServerStatusSource::endUses(const std::string& client, std::uint32_t pid) {
    // Returns whatever the store's disconnect returns.
    return store_.disconnect(client, pid, License::Closer::Admin);
}
