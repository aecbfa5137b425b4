#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "config/Option.h"
#include "platform/Env.h"
#include "server/RequestEvents.h"
#include "server/Server.h"
#include "service/BackupWorker.h"
#include "service/ConsoleReports.h"
#include "status/StatusService.h"
#include "store/License.h"
#include "store/RepeatTimer.h"

// The usage server as a whole, without any window: the options, the usage store with its purge worker, the
// Server with its accept thread, started and stopped in their order. The service makes the store and hands
// it to the server and the status listener; it destroys it after the server's connection threads have
// ended. Owned by the program's
// start-up (or a test); every operation runs on the one thread that owns it (the UI thread in the
// program). What shows it (the window) is handed the service and hears of requests through the events.
// With status options, the status listener serves beside the usage server, started after it and stopped
// before it.
class UsageService {
public:
    // env gives the clocks, the paths under the installation folder and the test settings to everything
    // the service runs; it must outlive the service.
    explicit UsageService(const platform::Env& env, std::optional<StatusOptions> status = std::nullopt,
                          std::string version = {});
    // Stops what still runs.
    ~UsageService();
    UsageService(const UsageService&) = delete;
    UsageService& operator=(const UsageService&) = delete;

    // The start-up sequence in its two halves, so that a window can show the open records between them.
    // open: loads the options file of the layout, creates the store (which loads the open records and the client
    // registry) and the Server, gives it the retention day count and starts the purge worker once. events must outlive
    // the service's server.
    void open(RequestEvents& events);
    // serve: listens on the options' port, starts the status listener when one was asked for, then runs
    // the stale purge once, tells the events, and from then on runs the stale purge every minute, or as
    // the test settings say (telling the events when it ended a use). A failed listen is shown in a box and the service
    // runs on without serving.
    void serve();
    // Both, for a service nobody shows first.
    void start(RequestEvents& events);
    // Before open, for a server that waits to become the active one of its database: loads the options file
    // and starts the status listener (when one was asked for) showing a standby on the options' port;
    // databaseUp tells it, from any thread, whether the last attempt reached the database. serve later
    // shows the store on the same listener.
    void standBy(std::function<bool()> databaseUp);

    // Creates the store and the Server unless they exist, for callers that run the steps one by one.
    Server& createServer(RequestEvents& events);
    // Listens on port and starts the accept thread; false, after showing why in an error box, when port
    // is outside 1 to 65535, the store's database cannot be used (or, with requireDatabase, could not be
    // opened) or listening failed. Needs a server.
    bool listen(std::int32_t port);
    // Stops the status listener, halts the accept thread and destroys the Server (connection threads still
    // running are woken and waited for), then the store, which writes what is pending and closes the
    // database. Safe to call more than once.
    void stop();

    const platform::Env& env() const { return env_; }
    Option& options() { return options_; }
    Server* server() const { return server_.get(); }
    // The usage store; null before createServer and after stop.
    License* store() const { return store_.get(); }
    // True once a stop lost acknowledged writes (the store said so on standard error): the program then
    // exits with 1.
    bool lostWrites() const { return lostWrites_; }
    bool listening() const { return server_ != nullptr && server_->listening(); }
    // The port listen was last asked for; 0 before. Any thread.
    std::int32_t port() const { return port_; }
    // Takes a new retention day count: in the options and, at once, in the store.
    void setRetentionDays(std::int32_t days);
    // Takes a new count of the days the history keeps a use: in the options and, at once, in the store.
    void setHistoryDays(std::int32_t days);

    // From now on listen refuses a store whose database could not be opened, instead of answering clients
    // with writes that wait in memory; without it, open says once that nothing is being stored. Set
    // before open.
    void requireDatabase() { databaseRequired_ = true; }
    // Where listen binds from now on: a numeric IPv4 or IPv6 address (see Server::listenOn). Once one is
    // set, a failed listen's text names the address and the port.
    void setListenAddress(std::string address) { listenAddress_ = std::move(address); }
    // What the last failed listen showed; empty when it listened (or never tried).
    const std::string& listenFailure() const { return listenFailure_; }
    // The backend the store keeps its records in, instead of the installation's SQLite file: made by make
    // (on the service's clock) when the store is, and named shownName in what the store reports (never
    // with a password). The pending-writes file stays in the License folder. Set before open.
    using BackendMaker = std::function<std::unique_ptr<UsageBackend>(const base::Clock& clock)>;
    void setBackend(BackendMaker make, std::string shownName) {
        backendMaker_ = std::move(make);
        backendName_ = std::move(shownName);
    }
    // Backs the database up as options says, from serve on; set before serve.
    void setBackups(BackupOptions options) { backupOptions_ = std::move(options); }
    // The backups taken, or null when none are.
    const BackupWorker* backups() const { return backups_.get(); }
    // Reads the options file again (the retention at once; a changed port is said to need a restart), the
    // seat file and the status token file, each with one line on standard error saying what changed.
    void reload();

    // The text a failed listen shows: the system's text for its error, else its result code.
    static std::string listenErrorText(const base::Status& failure);

private:
    // The server's events: what shows the service hears everything, the status listener's counts every
    // handled request.
    class Events : public RequestEvents {
    public:
        Events(RequestEvents& shown, RequestEvents* counted) : shown_(shown), counted_(counted) {}
        void requestLogged(const std::string& text) override;
        void usesChanged() override;
        void requestHandled(std::string_view command, std::string_view module, std::string_view result,
                            std::chrono::nanoseconds took) override;

    private:
        RequestEvents& shown_;
        RequestEvents* const counted_;
    };

    const platform::Env& env_;
    StatusService status_;
    std::atomic<std::int32_t> port_{0};
    Option options_;
    std::optional<Events> events_;  // made with the server, kept after it: connection threads end first
    ConsoleReports storeReports_;
    std::unique_ptr<License> store_;  // made before the server, destroyed after it
    std::unique_ptr<Server> server_;
    std::thread acceptThread_;  // joinable while the accept loop may run
    std::string listenAddress_;
    std::string listenFailure_;
    BackendMaker backendMaker_;  // none: the installation's SQLite file
    std::string backendName_;
    std::optional<BackupOptions> backupOptions_;
    std::unique_ptr<BackupWorker> backups_;  // made by serve, stopped before the server goes
    RepeatTimer stalePurge_;                 // started by serve, stopped first by stop
    bool databaseRequired_ = false;
    bool lostWrites_ = false;
};
