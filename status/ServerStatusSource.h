#pragma once

#include <ctime>
#include <string>

#include "status/StatusSource.h"

class ServerHost;

// The status of the usage server of a ServerHost. The host must keep its server from before the status
// listener starts until after it stopped; reads nothing else of the host.
class ServerStatusSource : public StatusSource {
public:
    explicit ServerStatusSource(ServerHost& host, std::time_t started);

    bool listening() override;
    std::int32_t port() override;
    std::string installationFolder() override { return folder_; }
    std::time_t started() override { return started_; }
    std::vector<Use> openUses() override;
    std::size_t openUsesOf(const std::string& module) override;
    OpenCounts openCounts() override;
    std::size_t pendingWrites() override;
    std::uint64_t writeFailures() override;
    std::size_t connectionsOpen() override;
    std::uint64_t connectionsEvicted() override;
    Closed closedUses() override;

private:
    ServerHost& host_;
    const std::time_t started_;
    const std::string folder_;
};
