#include "status/ServerStatusSource.h"

#include "platform/InstallFolder.h"
#include "server/Server.h"
#include "store/Snapshots.h"

ServerStatusSource::ServerStatusSource(License& store, Server& server, std::function<std::int32_t()> port,
                                       std::time_t started)
    : store_(store),
      server_(server),
      port_(std::move(port)),
      started_(started),
      folder_(platform::installationFolder()) {}

bool ServerStatusSource::listening() { return server_.listening(); }
std::int32_t ServerStatusSource::port() { return port_(); }
std::vector<StatusSource::Use> ServerStatusSource::openUses() { return store_.openUses(); }
std::size_t ServerStatusSource::openUsesOf(const std::string& module) { return store_.openUsesOf(module); }
StatusSource::OpenCounts ServerStatusSource::openCounts() { return store_.openCounts(); }
std::size_t ServerStatusSource::pendingWrites() { return store_.pendingWrites(); }
std::uint64_t ServerStatusSource::writeFailures() { return store_.writeFailures(); }
std::size_t ServerStatusSource::connectionsOpen() { return server_.connectionCount(); }
std::uint64_t ServerStatusSource::connectionsEvicted() { return server_.evictions(); }
StatusSource::Closed ServerStatusSource::closedUses() { return store_.closed(); }
StatusSource::Backups ServerStatusSource::backups() {
    if (snapshots_ == nullptr) return {};
    return {true, snapshots_->taken(), snapshots_->failures(), snapshots_->lastTaken()};
}
