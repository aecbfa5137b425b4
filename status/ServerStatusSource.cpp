#include "status/ServerStatusSource.h"

#include "server/Server.h"
#include "store/License.h"
#include "store/Snapshots.h"

ServerStatusSource::ServerStatusSource(License& store, Server& server, std::function<std::int32_t()> port,
                                       std::time_t started, std::string folder)
    : store_(store), server_(server), port_(std::move(port)), started_(started), folder_(std::move(folder)) {}

bool ServerStatusSource::listening() { return server_.listening(); }
std::int32_t ServerStatusSource::port() { return port_(); }
std::vector<StatusSource::Use> ServerStatusSource::openUses() { return store_.openUses(); }
std::size_t ServerStatusSource::openUsesOf(const std::string& module) { return store_.openUsesOf(module); }
StatusSource::OpenCounts ServerStatusSource::openCounts() { return store_.openCounts(); }
std::size_t ServerStatusSource::pendingWrites() { return store_.pendingWrites(); }
std::uint64_t ServerStatusSource::writeFailures() { return store_.writeFailures(); }
std::chrono::system_clock::time_point ServerStatusSource::lastCommitTime() { return store_.lastCommitTime(); }
std::chrono::nanoseconds ServerStatusSource::oldestPendingWriteAge() { return store_.oldestPendingWriteAge(); }
std::size_t ServerStatusSource::connectionsOpen() { return server_.connectionCount(); }
std::uint64_t ServerStatusSource::connectionsEvicted() { return server_.evictions(); }
std::size_t ServerStatusSource::connectionsLimit() { return server_.connectionLimit(); }
StatusSource::Closed ServerStatusSource::closedUses() { return store_.closed(); }

std::size_t ServerStatusSource::endUses(const std::string& client, std::uint32_t pid) {
    return store_.disconnect(client, pid, License::Closer::Admin);
}

StatusSource::Backups ServerStatusSource::backups() {
    if (snapshots_ == nullptr) return {};
    return {true, snapshots_->taken(), snapshots_->failures(), snapshots_->lastTaken(),
            std::chrono::duration<double>(backupPeriod_).count()};
}
