#include "daemon/Daemon.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "db/Postgres.h"
#include "log/LogRetention.h"
#include "platform/Console.h"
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

    int exitCode = 0;
    {
        UsageService service(env, options.status, TALLYKEEP_VERSION);
        service.requireDatabase();
        service.setListenAddress(options.listenAddress.empty() ? kAllInterfaces : options.listenAddress);
        if (!options.backups.folder.empty()) service.setBackups(options.backups);
        if (!options.database.empty()) {
            const std::string shown = pg::redactedUri(options.database);
            platform::printInfoLine("Usage database: " + shown);
            service.setBackend(
                [&options](const base::Clock& clock) { return std::make_unique<PgBackend>(options.database, clock); },
                shown);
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

        const std::optional<std::chrono::microseconds> watchdog = platform::watchdogPeriod();
        auto tick = std::chrono::duration_cast<std::chrono::milliseconds>(kTick);
        if (watchdog) {
            // Four pings a period: one late wake-up never lets the period pass.
            tick = std::max(std::chrono::milliseconds(1),
                            std::min(tick, std::chrono::duration_cast<std::chrono::milliseconds>(*watchdog / 4)));
        }
        Liveness liveness(env.clock);
        LogRetention logs(env, options.logKeepDays);
        std::string shown = statusLine(service);
        for (;;) {
            logs.runWhenDue();
            if (triage.answer([&service] { service.reload(); })) break;
            if (watchdog && liveness.check(service)) platform::notifyServiceManager("WATCHDOG=1");
            if (std::string now = statusLine(service); now != shown) {
                shown = std::move(now);
                notifyStatus(shown);
            }
            waitForWakeUp(wakeUp, tick);
        }
        platform::notifyServiceManager("STOPPING=1\nSTATUS=stopping");
        service.stop();
        exitCode = Host::exitStatus(service);
    }
    return exitCode;
}
