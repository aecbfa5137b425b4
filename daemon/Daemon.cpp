#include "daemon/Daemon.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "db/Postgres.h"
#include "log/Escape.h"
#include "log/LogRetention.h"
#include "platform/Console.h"
#include "platform/Environment.h"
#include "platform/InstallFolder.h"
#include "platform/LocalTime.h"
#include "platform/SystemdNotify.h"
#include "platform/WakeUp.h"
#include "service/Host.h"
#include "service/SignalTriage.h"
#include "service/UsageService.h"
#include "store/PgBackend.h"

namespace {

constexpr const char* kAllInterfaces = "0.0.0.0";
// How often the status line is brought up to date (and the day's change looked for) without a watchdog.
constexpr auto kTick = std::chrono::seconds(1);
// A writer that is not idle and has not turned for this long is stuck: a foreign lock makes it retry many
// times a second, a commit on slow storage takes a fraction of one.
constexpr auto kWriterStuckAfter = std::chrono::seconds(3);

// 1234567 as "1 234 567", as people read counts.
std::string grouped(std::uint64_t value) {
    std::string digits = std::to_string(value);
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<std::size_t>(i), " ");
    return digits;
}

std::string statusLine(UsageService& service) {
    License* store = service.store();
    if (store == nullptr) return "starting";
    std::uint64_t open = 0;
    for (const auto& entry : store->openCounts().perModule) open += entry.second;
    const std::string counts = grouped(open) + " open uses, " + grouped(store->pendingWrites()) + " pending writes";
    // Requests wait unanswered while a database server is away: listening says nothing then.
    if (store->answersAfterCommit() && !store->databaseUp())
        return "waiting for the database: " + grouped(store->waitingRequests()) + " requests wait, " + counts;
    return "listening on " + std::to_string(service.port()) + ", " + counts;
}

// Whether the accept loop and the store's writer are alive and turning, for the watchdog.
class Liveness {
public:
    explicit Liveness(const base::Clock& clock) : clock_(clock), lastTurned_(clock.steadyNow()) {}

    bool check(UsageService& service) {
        Server* server = service.server();
        if (server == nullptr || service.store() == nullptr || !service.listening() || server->stopping()) return false;
        License& store = *service.store();
        const auto now = clock_.steadyNow();
        const std::uint64_t turns = store.writerTurns();
        if (turns != lastTurns_ || store.writerIdle()) {
            lastTurns_ = turns;
            lastTurned_ = now;
        }
        return now - lastTurned_ < kWriterStuckAfter;
    }

private:
    const base::Clock& clock_;
    std::uint64_t lastTurns_ = 0;
    std::chrono::steady_clock::time_point lastTurned_;
};

// The daily logs' retention, run at start-up and again when the local date changes.
class LogRetention {
public:
    LogRetention(const platform::Env& env, std::optional<int> keepDays) : env_(env), keepDays_(keepDays) {}

    void runWhenDue() {
        if (!keepDays_) return;
        const platform::LocalTime today = platform::toLocalTime(env_.clock.wallNow());
        if (today.year == lastRun_.year && today.month == lastRun_.month && today.day == lastRun_.day) return;
        lastRun_ = today;
        const std::size_t removed = removeOldDailyLogs(env_.layout.logFolder(), *keepDays_, today);
        if (removed > 0) {
            platform::printInfoLine("Removed " + std::to_string(removed) + " daily log files older than " +
                                    std::to_string(*keepDays_) + " days");
        }
    }

private:
    const platform::Env& env_;
    const std::optional<int> keepDays_;
    platform::LocalTime lastRun_;
};

// Waits until the wake-up is signalled or timeout passed.
void waitForWakeUp(const platform::WakeUp& wakeUp, std::chrono::milliseconds timeout) {
    pollfd entry{wakeUp.descriptor(), POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) > 0) wakeUp.clear();
}

void notifyStatus(const std::string& status) { platform::notifyServiceManager("STATUS=" + status); }

// The watchdog's period when systemd set one, and the main loop's tick with it.
struct Pace {
    std::optional<std::chrono::microseconds> watchdog;
    std::chrono::milliseconds tick;
};

Pace pace() {
    Pace chosen{platform::watchdogPeriod(), std::chrono::duration_cast<std::chrono::milliseconds>(kTick)};
    if (chosen.watchdog) {
        // Four pings a period: one late wake-up never lets the period pass.
        chosen.tick = std::max(
            std::chrono::milliseconds(1),
            std::min(chosen.tick, std::chrono::duration_cast<std::chrono::milliseconds>(*chosen.watchdog / 4)));
    }
    return chosen;
}

// Why a standby waits: the server that serves the database now (its name from the database, escaped as a
// request is), or why the database cannot be reached.
std::string waitingReason(const PgBackend& backend, const base::Status& opened) {
    if (!backend.heldElsewhere()) return "cannot be reached: " + opened.message();
    const std::optional<PgBackend::Holder>& holder = backend.holder();
    if (!holder) return "is served by another server";
    return "is served by " + escapeRequestText(holder->host) + " (pid " + std::to_string(holder->pid) + ") since " +
           escapeRequestText(holder->since) + " UTC";
}

// The standby: until backend holds the database's site lock, this server does not listen on the usage port
// and loads nothing; the status listener says it waits, as does systemd's status, and one line says why
// whenever that changes. True once it holds the lock (or reached a database it cannot use: the start that
// follows says why); false when a stop came first.
bool becomeActive(PgBackend& backend, UsageService& service, SignalTriage& triage, const platform::WakeUp& wakeUp,
                  const Pace& pace, std::atomic<bool>& databaseReached) {
    base::Status opened = backend.open();
    if (opened) platform::printInfoLine("tallykeepd serves the usage database: it holds its site lock");
    if (opened || backend.unusable()) return true;
    service.standBy([&databaseReached] { return databaseReached.load(); });
    std::string said;
    bool ready = false;
    for (;;) {
        databaseReached = backend.heldElsewhere();
        if (std::string reason = waitingReason(backend, opened); reason != said) {
            said = std::move(reason);
            platform::printInfoLine("tallykeepd waits: the usage database " + said);
            platform::notifyServiceManager(std::string(ready ? "" : "READY=1\n") +
                                           "STATUS=standby: waiting for the usage database, which " + said);
            ready = true;
        }
        if (triage.answer([&service] { service.reload(); })) return false;
        if (pace.watchdog) platform::notifyServiceManager("WATCHDOG=1");
        waitForWakeUp(wakeUp, pace.tick);
        opened = backend.open();
        if (opened || backend.unusable()) break;
    }
    databaseReached = true;
    if (opened) platform::printInfoLine("tallykeepd takes over the usage database: loading its open uses");
    return true;
}

// The line on standard error and in the status, and the exit status, of a server that cannot serve.
int refuseToStart(const Host& host, const std::string& why) {
    const std::string line = host.refusal(why);
    platform::printErrorLine(line);
    notifyStatus(line);
    return 1;
}

}  // namespace

int runDaemon(const DaemonOptions& options) {
    platform::usePriorityPrefixes();
    // From the first moment, so that a stop during the start-up still takes the clean path.
    platform::WakeUp wakeUp;
    SignalTriage triage(wakeUp);
    const platform::Env env{base::Clock::system(), platform::Layout::at(platform::installationFolder()),
                            platform::TestSettings::fromEnvironment()};
    Host host("tallykeepd", env.layout);
    host.raiseProcessLimits();

    const std::string& folder = host.layout().folder;
    // Nothing may be acknowledged that cannot be stored: without its License folder there is no database,
    // no lock and no pending file.
    if (const base::Status license = platform::ensureLicenseFolder(folder); !license) {
        return refuseToStart(
            host, "The installation folder " + folder + " has no usable License folder (" + license.text() + ")");
    }
    // Without the lock a second server could serve the same folder unseen.
    if (const base::Status locked = host.lockFolder(Host::LockNeed::Required); !locked)
        return refuseToStart(host, locked.message());
    platform::printInfoLine("Installation folder: " + folder);

    const Pace paced = pace();
    int exitCode = 0;
    // Read by the status listener while this server stands by; it stops before this goes.
    std::atomic<bool> databaseReached{false};
    {
        UsageService service(env, options.status, TALLYKEEP_VERSION);
        service.requireDatabase();
        service.setListenAddress(options.listenAddress.empty() ? kAllInterfaces : options.listenAddress);
        if (!options.backups.folder.empty()) service.setBackups(options.backups);
        std::unique_ptr<PgBackend> backend;  // handed to the store when it is made
        if (!options.database.empty()) {
            const std::string shown = pg::redactedUri(options.database);
            platform::printInfoLine("Usage database: " + shown);
            // One active server per database: the lock is taken on the connection the writer writes through.
            backend = std::make_unique<PgBackend>(options.database, env.clock,
                                                  PgBackend::Identity{platform::hostName(), platform::processId()});
            if (!becomeActive(*backend, service, triage, wakeUp, paced, databaseReached)) {
                platform::notifyServiceManager("STOPPING=1\nSTATUS=stopping");
                return 0;
            }
            service.setBackend(
                [&backend](const base::Clock&) { return std::unique_ptr<UsageBackend>(std::move(backend)); }, shown);
        }
        service.open(RequestEvents::none());
        // A daemon's journal has no use for a line per connection.
        if (Server* server = service.server()) server->setConnectionLines(env.test.connectionLines);
        service.serve();
        if (!service.listening()) {
            // The line is out already; systemd's Restart= takes it from here.
            notifyStatus(service.listenFailure().empty() ? "not serving" : service.listenFailure());
            return 1;
        }
        platform::notifyServiceManager("READY=1\nSTATUS=" + statusLine(service));

        Liveness liveness(env.clock);
        LogRetention logs(env, options.logKeepDays);
        std::string shown = statusLine(service);
        bool supplanted = false;
        for (;;) {
            logs.runWhenDue();
            if (triage.answer([&service] { service.reload(); })) break;
            // It can store nothing more, and the server that took over answers the clients now.
            if (service.store() != nullptr && service.store()->supplanted()) {
                platform::printErrorLine(
                    "Another server took over the usage database while this one could not reach it; tallykeepd "
                    "stops");
                supplanted = true;
                break;
            }
            if (paced.watchdog && liveness.check(service)) platform::notifyServiceManager("WATCHDOG=1");
            if (std::string now = statusLine(service); now != shown) {
                shown = std::move(now);
                notifyStatus(shown);
            }
            waitForWakeUp(wakeUp, paced.tick);
        }
        platform::notifyServiceManager(supplanted ? "STOPPING=1\nSTATUS=stopping: another server took over"
                                                  : "STOPPING=1\nSTATUS=stopping");
        service.stop();
        exitCode = supplanted ? 1 : Host::exitStatus(service);
    }
    return exitCode;
}
