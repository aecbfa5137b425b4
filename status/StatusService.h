#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Env.h"
#include "status/StatusOptions.h"

class License;
class RequestEvents;
class RequestMetrics;
class SeatFile;
class Server;
class Snapshots;
class ServerStatusSource;
class StatusServer;
class StatusSource;
class UseEnder;

// The status listener as the program's start-up sees it: nothing at all unless the command line asked
// for it. Owned by whoever owns the usage server, and used on its thread: attach before the server
// starts, start after its start-up, stop before the server stops. A server that waits to become the
// active one of its database starts the listener in standby first; start then shows the store and server
// on the same listener.
class StatusService {
public:
    // env gives the clocks, the seat file and the daily log; it must outlive the service.
    StatusService(const platform::Env& env, std::optional<StatusOptions> options, std::string version);
    ~StatusService();
    StatusService(const StatusService&) = delete;
    StatusService& operator=(const StatusService&) = delete;

    // Reads the seat file and makes the request counts, which usesOf asks for a module's open uses. What
    // the server's events must also tell, or null when there is no listener; it lives as long as this.
    RequestEvents* attach(std::function<std::size_t(const std::string&)> usesOf);
    // Starts the listener before there is a store or a server, showing this server as a standby (not
    // active, not listening) on port; databaseUp tells, from any thread, whether its last attempt reached
    // the database. A failure is one line on standard error and changes nothing.
    void startStandby(std::int32_t port, std::function<bool()> databaseUp);
    // Starts the listener on store and server, which must live until stop; port tells the port the server was
    // asked to listen on, from any thread. A failure is one line on standard error and changes nothing.
    void start(License& store, Server& server, std::function<std::int32_t()> port);
    // Stops the listener and waits for its threads. Safe to repeat.
    void stop();
    // Reads the seat file and the token file again, each with one line saying what changed.
    void reload();
    // The backups the metrics show, taken every period (null: none); set before start, they must outlive the
    // listener.
    void showBackups(const Snapshots* snapshots, std::chrono::milliseconds period) {
        snapshots_ = snapshots;
        backupPeriod_ = period;
    }

private:
    class Standby;
    // Makes the seat file and the request counts, once.
    void makeCounts();
    void startListener(StatusSource& source, UseEnder* ender);

    const platform::Env& env_;
    const std::optional<StatusOptions> options_;
    const std::string version_;
    const std::time_t started_;
    const Snapshots* snapshots_ = nullptr;
    std::chrono::milliseconds backupPeriod_{0};
    std::shared_ptr<SeatFile> seats_;
    std::shared_ptr<RequestMetrics> metrics_;
    // What the counts ask for a module's open uses: set by attach, before any request is counted.
    std::function<std::size_t(const std::string&)> usesOf_;
    std::unique_ptr<Standby> standby_;
    std::unique_ptr<ServerStatusSource> source_;
    std::unique_ptr<StatusServer> server_;
};
