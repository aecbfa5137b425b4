#include "status/ServerStatusSource.h"

#include "platform/InstallFolder.h"
#include "server/Server.h"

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

std::size_t ServerStatusSource::endUses(const std::string& client, std::uint32_t pid) {
    // As the protocol's disconnect does; the records counted first, as the store does not say how many it ended.
    std::size_t open = 0;
    for (const Use& use : server_.store().openUses()) open += use.client == client && use.pid == pid ? 1 : 0;
    if (!server_.store().removeRegistered(client, pid)) return 0;
    server_.store().endUse(client, pid);
    return open;
}
