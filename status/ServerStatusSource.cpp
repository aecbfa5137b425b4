#include "status/ServerStatusSource.h"

#include "platform/InstallFolder.h"
#include "server/Server.h"
#include "server/ServerHost.h"

ServerStatusSource::ServerStatusSource(ServerHost& host, std::time_t started)
    : host_(host), started_(started), folder_(platform::installationFolder()) {}

bool ServerStatusSource::listening() { return host_.server() != nullptr && host_.server()->listening(); }
std::int32_t ServerStatusSource::port() { return host_.port(); }
std::vector<StatusSource::Use> ServerStatusSource::openUses() { return host_.server()->store().openUses(); }
std::size_t ServerStatusSource::openUsesOf(const std::string& module) {
    return host_.server()->store().openUsesOf(module);
}
StatusSource::OpenCounts ServerStatusSource::openCounts() { return host_.server()->store().openCounts(); }
std::size_t ServerStatusSource::pendingWrites() { return host_.server()->store().pendingWrites(); }
std::uint64_t ServerStatusSource::writeFailures() { return host_.server()->store().writeFailures(); }
std::size_t ServerStatusSource::connectionsOpen() { return host_.server()->openConnections(); }
std::uint64_t ServerStatusSource::connectionsEvicted() { return host_.server()->evictions(); }
StatusSource::Closed ServerStatusSource::closedUses() { return host_.server()->store().closed(); }
