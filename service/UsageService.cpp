/*
 * Runs the usage server without a window. open loads the options and creates the store, then the
 * Server with its wrapped events, and starts the purge worker. serve listens and then starts the
 * backups, the status listener and the repeating stale purge. stop takes these down in reverse, so
 * threads that use the store or the server end before either is destroyed. reload rereads the
 * options file, applies changed day counts at once and only warns about a changed port.
 */
#include "service/UsageService.h"

#include <cstdio>

#include "platform/Console.h"
#include "platform/MessageBox.h"
#include "platform/Socket.h"

namespace {

constexpr const char* kPurgeWorkerFailed = "Failed to start the purge worker: ";
constexpr const char* kPortOutOfRange = "Error to run license server\nPort %d is not a port from 1 to 65535.";
constexpr const char* kBackupWorkerFailed = "Failed to start the backups: ";
constexpr const char* kDatabaseUnusable = "The usage database cannot be used, so the server does not start:\n";

constexpr const char* kNothingStored = "Nothing is being stored: ";
// Completes the warning kNothingStored + the open failure's text + this.
constexpr const char* kNothingStoredYet = "; requests are answered and their writes wait in memory until it opens";

// A minute, unless the test settings give another period.
std::chrono::nanoseconds purgePeriod(const std::optional<std::chrono::milliseconds>& testPeriod) {
    return testPeriod.value_or(std::chrono::minutes(1));
}

}  // namespace

// status_ is built here, before any server exists, so createServer can attach its counter.
UsageService::UsageService(const platform::Env& env, std::optional<StatusOptions> status, std::string version)
    : env_(env), status_(env, std::move(status), std::move(version)) {}

UsageService::~UsageService() { stop(); }

void UsageService::open(RequestEvents& events) {
    // The options are loaded before the store is made, because the day counts below come from
    // them.
    options_.load(env_.layout.optionFile());
    createServer(events);
    // The warning is given only when the database failed to open, requireDatabase was not set and
    // startupStatus is still ok, so serving goes on with writes held in memory.
    if (const base::Status& opened = store_->openStatus(); !opened && !databaseRequired_ && store_->startupStatus()) {
        platform::printWarningLine(kNothingStored + opened.text() + kNothingStoredYet);
    }
    store_->setRetentionDays(options_.db->retentionDays);
    store_->setHistoryDays(options_.db->historyDays);
    // Checking purgeStarted keeps a repeated open from starting a second worker.
    if (!store_->purgeStarted()) {
        try {
            store_->startPurgeWorker(purgePeriod(env_.test.purgePeriod));
        } catch (const std::system_error& error) {
            platform::printErrorLine(kPurgeWorkerFailed + std::string(error.what()));  // serve on without it
        }
    }
}

void UsageService::serve() {
    // Without createServer there is nothing to listen on, and serve returns quietly.
    if (server_ == nullptr) return;
    const bool listened = listen(options_.info->port);
    // Backups start only after a successful listen, with a folder given, and only once.
    if (listened && backupOptions_ && !backupOptions_->folder.empty() && !backups_) {
        backups_ = std::make_unique<BackupWorker>(*store_, *backupOptions_, env_.clock);
        try {
            backups_->start();
        } catch (const std::system_error& error) {
            platform::printErrorLine(kBackupWorkerFailed + std::string(error.what()));  // serve on without it
            // Drops a worker whose thread never started, so backups() reports none.
            backups_.reset();
        }
    }
    status_.showBackups(backups_ ? &backups_->snapshots() : nullptr,
                        backupOptions_ ? backupOptions_->every : std::chrono::milliseconds(0));
    // The port is passed as a callback, so the listener reads port() each time it needs it.
    status_.start(*store_, *server_, [this] { return port(); });
    // The stale purge runs once here, and the events hear of it whether or not anything ended.
    store_->purgeStale();
    server_->events().usesChanged();
    if (!stalePurge_.running()) {
        try {
            stalePurge_.start(purgePeriod(env_.test.stalePurgePeriod), [this] {
                // Later runs tell the events only when the purge ended at least one use.
                if (store_->purgeStale() > 0) server_->events().usesChanged();
            });
        } catch (const std::system_error& error) {
            platform::printErrorLine(kPurgeWorkerFailed + std::string(error.what()));  // serve on without it
        }
    }
}

void UsageService::start(RequestEvents& events) {
    open(events);
    serve();
}

void UsageService::standBy(std::function<bool()> databaseUp) {
    options_.load(env_.layout.optionFile());
    status_.startStandby(options_.info->port, std::move(databaseUp));
}

Server& UsageService::createServer(RequestEvents& events) {
    // createServer is idempotent: a second call returns the existing server and leaves store_ and
    // events_ alone.
    if (server_) return *server_;
    // No request reaches the counts before the server exists, so they may ask it for open uses.
    store_ = backendMaker_ ? std::make_unique<License>(env_.layout.database(), backendMaker_(env_.clock), env_.clock,
                                                       storeReports_, env_.test.holdWriterFor, backendName_)
                           : std::make_unique<License>(env_, storeReports_);
    // The counter asks the store for a module's open uses; counted may be null, and Events then
    // forwards only to shown.
    RequestEvents* counted =
        status_.attach([store = store_.get()](const std::string& module) { return store->openUsesOf(module); });
    // events_ must exist before the Server, which is handed a reference to it.
    events_.emplace(events, counted);
    server_ = std::make_unique<Server>(*events_, *store_, env_);
    return *server_;
}

void UsageService::Events::requestLogged(const std::string& text) { shown_.requestLogged(text); }

void UsageService::Events::usesChanged() { shown_.usesChanged(); }

void UsageService::Events::requestHandled(std::string_view command, std::string_view module, std::string_view result,
                                          std::chrono::nanoseconds took) {
    shown_.requestHandled(command, module, result, took);
    // The window's events are told first, then the status counts.
    if (counted_ != nullptr) counted_->requestHandled(command, module, result, took);
}

std::string UsageService::listenErrorText(const base::Status& failure) {
    // Worked example: systemError 0 with code 5 gives "Error to run license server\nError code:
    // 5".
    const int code = failure.code();
    const int error = failure.systemError();
    char text[256];
    if (error == 0) {
        std::snprintf(text, sizeof text, "Error to run license server\nError code: %d", code);
        return text;
    }
    std::string system = platform::systemErrorText(error);
    // The system's own text is preferred; only when it is empty are both numbers shown.
    if (!system.empty()) return system;
    std::snprintf(text, sizeof text, "Error to run license server\nError code1: %d\nError code2: %d\n", error, code);
    return text;
}

bool UsageService::listen(std::int32_t port) {
    if (server_ == nullptr) return false;
    // The port is recorded before any check, so port() reports the requested port even when listen
    // fails.
    port_ = port;
    listenFailure_.clear();
    // Every refusal goes through fail, which records the text for listenFailure, shows the box and
    // returns false.
    const auto fail = [this](std::string text) {
        listenFailure_ = text;
        platform::messageBox(text, platform::MessageIcon::Error);
        return false;
    };
    // Its low 16 bits would be some other port (or a random one), where no client looks.
    if (!platform::isTcpPort(port)) {
        char text[128];
        std::snprintf(text, sizeof text, kPortOutOfRange, static_cast<int>(port));
        return fail(text);
    }
    // Clients would be acknowledged with writes that can never be stored: refuse them instead.
    if (const base::Status& opened = databaseRequired_ ? store_->openStatus() : store_->startupStatus(); !opened) {
        // With requireDatabase, an unopened database refuses the listen; otherwise only a failed
        // startupStatus does.
        return fail(kDatabaseUnusable + opened.text());
    }
    if (const base::Status listened = server_->listenOn(port, listenAddress_); !listened) {
        if (listenAddress_.empty()) return fail(listenErrorText(listened));
        // IPv6 addresses are bracketed, so "::1" on port 8080 reads "[::1]:8080".
        const std::string where = platform::isIpv6Address(listenAddress_) ? "[" + listenAddress_ + "]" : listenAddress_;
        return fail("Cannot listen on " + where + ":" + std::to_string(port) + ": " +
                    platform::systemErrorText(listened.systemError()));
    }
    // The accept thread keeps a raw pointer to the server, so stop joins it before server_ is
    // reset.
    acceptThread_ = std::thread([server = server_.get()] { server->acceptUntilStopped(); });
    return true;
}

void UsageService::stop() {
    // Nothing that waits for a database that cannot be reached may hold up the threads joined below.
    if (store_ != nullptr) store_->stopWaitingForDatabase();
    // The stale purge goes first because its callback uses both store_ and server_.
    stalePurge_.stop();
    status_.stop();
    if (backups_) {
        // A snapshot under way gives up instead of holding the exit.
        store_->stopWaitingForLocks();
        // Resetting the worker joins its thread; stopWaitingForLocks above lets that join end
        // quickly.
        backups_.reset();
    }
    if (acceptThread_.joinable()) {
        // stopAccepting wakes the accept loop so that the join can return.
        server_->stopAccepting();
        acceptThread_.join();
    }
    // The server is destroyed before the store, because its connection threads use the store.
    server_.reset();
    // lostWrites_ is only ever set here, never cleared, so a later stop cannot undo it.
    if (store_ != nullptr && !store_->close()) lostWrites_ = true;
    // A second stop finds every member null or stopped and does nothing.
    store_.reset();
}

void UsageService::setRetentionDays(std::int32_t days) {
    // The options are updated even without a store, so a later open applies the new count.
    options_.db->retentionDays = days;
    if (store_ != nullptr) store_->setRetentionDays(days);
}

void UsageService::setHistoryDays(std::int32_t days) {
    options_.db->historyDays = days;
    if (store_ != nullptr) store_->setHistoryDays(days);
}

void UsageService::reload() {
    const std::string path = env_.layout.optionFile();
    // fresh starts from the current values, so a value the file leaves unchanged compares equal
    // and is not reported.
    Option fresh;
    *fresh.info = *options_.info;
    *fresh.db = *options_.db;
    fresh.load(path);
    bool changed = false;
    if (const std::int32_t days = fresh.db->retentionDays; days != options_.db->retentionDays) {
        platform::printInfoLine("Options file " + path + ": retention now " + std::to_string(days) + " days (was " +
                                std::to_string(options_.db->retentionDays) + ")");
        setRetentionDays(days);
        changed = true;
    }
    if (const std::int32_t days = fresh.db->historyDays; days != options_.db->historyDays) {
        platform::printInfoLine("Options file " + path + ": history now " + std::to_string(days) + " days (was " +
                                std::to_string(options_.db->historyDays) + ")");
        setHistoryDays(days);
        changed = true;
    }
    // The port stays as it listens: moving it under connected clients is a restart's job.
    if (const std::int32_t wanted = fresh.info->port; wanted != options_.info->port) {
        // options_.info->port is left as is, so every reload warns again while the file's port
        // differs.
        platform::printWarningLine("Options file " + path + ": port " + std::to_string(wanted) +
                                   " needs a restart; serving on " + std::to_string(options_.info->port) +
                                   " until then");
        changed = true;
    }
    if (!changed) platform::printInfoLine("Options file " + path + " read again: unchanged");
    // The status files are reread on every reload, whether or not the options changed.
    status_.reload();
}
