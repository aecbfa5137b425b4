#include "status/ServerStatusSource.h"

#include "platform/InstallFolder.h"
#include "server/Server.h"
#include "store/Snapshots.h"

ServerStatusSource::ServerStatusSource(Server& server, std::function<std::int32_t()> port, std::time_t started)
    : server_(server), port_(std::move(port)), started_(started), folder_(platform::installationFolder()) {}

bool ServerStatusSource::listening() { return server_.listening(); }
std::int32_t ServerStatusSource::port() { return port_(); }
std::vector<StatusSource::Use> ServerStatusSource::openUses() { return server_.store().openUses(); }
std::size_t ServerStatusSource::openUsesOf(const std::string& module) { return server_.store().openUsesOf(module); }
StatusSource::OpenCounts ServerStatusSource::openCounts() { return server_.store().openCounts(); }
std::size_t ServerStatusSource::pendingWrites() { return server_.store().pendingWrites(); }
std::uint64_t ServerStatusSource::writeFailures() { return server_.store().writeFailures(); }
std::size_t ServerStatusSource::connectionsOpen() { return server_.connectionCount(); }
std::uint64_t ServerStatusSource::connectionsEvicted() { return server_.evictions(); }
StatusSource::Closed ServerStatusSource::closedUses() { return server_.store().closed(); }
StatusSource::Backups ServerStatusSource::backups() {
    if (snapshots_ == nullptr) return {};
    return {true, snapshots_->taken(), snapshots_->failures(), snapshots_->lastTaken()};
}
