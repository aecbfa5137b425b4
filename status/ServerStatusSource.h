#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "status/StatusSource.h"
#include "status/UseEnder.h"

class License;
class Server;
class Snapshots;

// The status of one usage server and its store. Both must live from before the status listener starts
// until after it stopped; port tells the port it was asked to listen on (any thread calls it). Ends uses
// for admins through the store's disconnect.
class ServerStatusSource : public StatusSource, public UseEnder {
public:
    ServerStatusSource(License& store, Server& server, std::function<std::int32_t()> port, std::time_t started);

    bool listening() override;
    std::int32_t port() override;
    std::string installationFolder() override { return folder_; }
    std::time_t started() override { return started_; }
    std::vector<Use> openUses() override;
    std::size_t openUsesOf(const std::string& module) override;
    OpenCounts openCounts() override;
    std::size_t pendingWrites() override;
    std::uint64_t writeFailures() override;
    std::chrono::system_clock::time_point lastCommitTime() override;
    std::chrono::nanoseconds oldestPendingWriteAge() override;
    std::size_t connectionsOpen() override;
    std::uint64_t connectionsEvicted() override;
    std::size_t connectionsLimit() override;
    Closed closedUses() override;
    std::size_t endUses(const std::string& client, std::uint32_t pid) override;
    Backups backups() override;
    History history() override { return {store_.historyUses(), store_.historyMoved()}; }
    // The backups to show from now on, taken every period (null: none are taken); they must outlive this source.
    void showBackups(const Snapshots* snapshots, std::chrono::milliseconds period) {
        snapshots_ = snapshots;
        backupPeriod_ = period;
    }

private:
    License& store_;
    Server& server_;
    const std::function<std::int32_t()> port_;
    const std::time_t started_;
    const std::string folder_;
    const Snapshots* snapshots_ = nullptr;
    std::chrono::milliseconds backupPeriod_{0};
};
