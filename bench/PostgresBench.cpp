// tallykeepd on PostgreSQL, measured on a throw-away PostgreSQL 15 cluster of its own (initdb and pg_ctl
// in a temporary folder, as postgres when run as root, fsync and synchronous_commit on, as the tests do).
//
// --postgres: heartbeats (isconnect, each on a connection of its own) at 50 000 open uses with 8 and 64
// clients, beside pgbench's single-row UPDATE, one transaction per request, with 1, 8 and 64 clients on the
// same cluster in the same run. tallykeepd commits one batch of its writer at a time, so many requests share
// a commit where pgbench pays one per request.
//
// --takeover: two tallykeepd on one database with 50 000 open uses, the second waiting for the first's
// lock; kill -9 of the active one, then the time until the waiting one listens and until it answers a
// heartbeat of a use it loaded. Three takeovers.
#include "PostgresBench.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "PgCluster.h"
#include "ProcessLaunch.h"
#include "TestSupport.h"
#include "db/PgUsageTable.h"
#include "db/Postgres.h"

namespace postgresbench {
namespace {

using BenchClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kOpenUses = 50000;
constexpr auto kCaseLength = 5s;  // each heartbeat and pgbench case
constexpr auto kPgReplyDeadline = 30s;
constexpr auto kSetUpDeadline = 120s;
constexpr int kTakeovers = 3;

double millisSince(BenchClock::time_point start) {
    return std::chrono::duration<double, std::milli>(BenchClock::now() - start).count();
}

double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The cluster: initdb, then started with room for pgbench's 64 clients beside tallykeepd's connections.
class BenchCluster {
public:
    BenchCluster() {
        pgtest::ServerFolder::removeAbandoned();
        folder_ = std::make_unique<pgtest::ServerFolder>();
        const auto data = folder_->path() / "data";
        if (pgtest::runTool({(pgtest::kBinaries / "initdb").string(), "-D", data.string(), "-U", "postgres",
                             "--auth=trust", "-E", "UTF8", "--no-locale", "--no-sync"},
                            folder_->path() / "initdb.log") != 0) {
            problem_ = "initdb failed: " + pgtest::readAll(folder_->path() / "initdb.log");
            return;
        }
        for (int attempt = 0; attempt < 3; ++attempt) {
            problem_.clear();
            server_ = std::make_unique<pgtest::Server>(folder_->path(), testsupport::freePort());
            if (server_->start(problem_, {"max_connections=150", "shared_buffers=128MB", "synchronous_commit=on"}))
                break;
        }
    }
    const std::string& problem() const { return problem_; }
    pgtest::Server& server() { return *server_; }
    const std::filesystem::path& folder() const { return folder_->path(); }

    // A new database; its URI, empty when it could not be made.
    std::string createDatabase(const std::string& name) {
        pg::Connection admin(server_->uri("postgres"));
        return admin.execute(("CREATE DATABASE " + name).c_str()).ok() ? server_->uri(name) : std::string();
    }

private:
    std::unique_ptr<pgtest::ServerFolder> folder_;
    std::unique_ptr<pgtest::Server> server_;  // after its folder: stopped before the folder goes
    std::string problem_;
};

// Table license with count open uses of other clients ('seed0'..'seed49', pid 0..count-1), confirmed five
// minutes ago so that every heartbeat of a run changes its row.
bool seedOpenUses(const std::string& uri, int count) {
    pg::Connection connection(uri);
    if (!connection.open()) return false;
    if (!connection.executeScript(pgusagetable::kCreateTable)) return false;
    if (!connection.executeScript(pgusagetable::kCreateIndexes)) return false;
    const pg::Result seeded = connection.execute(
        "INSERT INTO license (client, pid, module, ncores, start, timestamp) SELECT 'seed' || (i % 50), i, 'editor', "
        "1, timezone('UTC', now()) - interval '5 minutes', timezone('UTC', now()) - interval '5 minutes' FROM "
        "generate_series(0, $1::int - 1) AS i",
        {std::to_string(count)});
    return seeded.ok() && connection.execute("VACUUM ANALYZE license").ok();
}

// tallykeepd on an installation folder of its own, killed (-9) by the destructor.
class Daemon {
public:
    Daemon(const std::string& program, const std::string& uri, int statusPort)
        : install_(testsupport::TempInstall::Setup{.named = false, .optionsFile = true}) {
        const std::filesystem::path runtime = install_.root() / "run";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        pid_ = testsupport::spawnProgram(
            {program, "--database", uri, "--status", "127.0.0.1:" + std::to_string(statusPort)},
            testsupport::environmentWith(
                {"MORLUN_TALLYKEEP", "XDG_RUNTIME_DIR", "PGPASSFILE", "PGSERVICE"},
                {"MORLUN_TALLYKEEP=" + install_.root().string(), "XDG_RUNTIME_DIR=" + runtime.string()}),
            "/dev/null", (install_.workFolder() / "stderr").string());
    }
    ~Daemon() { kill(); }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    int port() const { return install_.port(); }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string standardError() const { return pgtest::readAll(install_.workFolder() / "stderr"); }

private:
    testsupport::TempInstall install_;
    pid_t pid_ = -1;
};

// Polls ready every few milliseconds until it holds (true) or the deadline has passed or the daemon ended.
template <typename Ready>
bool waitUntil(const Daemon& daemon, std::chrono::milliseconds every, Ready ready) {
    for (const auto end = BenchClock::now() + kSetUpDeadline; BenchClock::now() < end;
         std::this_thread::sleep_for(every)) {
        if (ready()) return true;
        if (!daemon.running()) return false;
    }
    return false;
}

bool listens(int port) { return testsupport::Client(port).connected(); }

// One heartbeat of a seeded use, on a connection of its own, answered as a known use is.
bool heartbeat(int port, int use) {
    testsupport::Client client(port);
    if (!client.connected() || !client.send("isconnect seed" + std::to_string(use % 50) + " " + std::to_string(use)))
        return false;
    return client.receive(9, kPgReplyDeadline) == "isconnect";
}

// The status listener's /api/v1/status ("active" and all); empty while it does not answer.
std::string statusOf(int statusPort) {
    testsupport::Client client(statusPort);
    if (!client.connected() || !client.send("GET /api/v1/status HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) return {};
    const std::string reply = client.receive(SIZE_MAX, 5s);
    return reply.rfind("HTTP/1.1 200", 0) == 0 || reply.rfind("HTTP/1.0 200", 0) == 0 ? reply : std::string();
}

// "active" of a status: nullopt when it does not say.
std::optional<bool> activeIn(const std::string& status) {
    static const std::regex field(R"("active"\s*:\s*(true|false))");
    std::smatch match;
    if (!std::regex_search(status, match, field)) return std::nullopt;
    return match[1] == "true";
}

struct Rate {
    double perSecond = 0;
    int answered = 0;
    int failed = 0;
};

// clients threads confirming the seeded uses round-robin for kCaseLength.
Rate heartbeats(int port, int clients) {
    std::barrier start(clients + 1);
    std::mutex mutex;
    int answered = 0, failed = 0;
    BenchClock::time_point end;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            start.arrive_and_wait();
            int mine = 0, lost = 0;
            for (int use = c; BenchClock::now() < end; use = (use + clients) % kOpenUses) {
                if (heartbeat(port, use)) {
                    ++mine;
                } else {
                    ++lost;
                }
            }
            std::lock_guard lock(mutex);
            answered += mine;
            failed += lost;
        });
    }
    end = BenchClock::now() + kCaseLength;
    const auto began = BenchClock::now();
    start.arrive_and_wait();
    for (std::thread& thread : threads) thread.join();
    return {answered / (millisSince(began) / 1000), answered, failed};
}

// pgbench's tps for a single-row UPDATE per transaction with clients clients; 0 when it failed.
double pgbenchTps(BenchCluster& cluster, int clients) {
    const auto log = cluster.folder() / ("pgbench-" + std::to_string(clients) + ".log");
    const int ran = pgtest::runTool(
        {(pgtest::kBinaries / "pgbench").string(), "-n", "-h", "127.0.0.1", "-p",
         std::to_string(cluster.server().port()), "-U", "postgres", "-M", "prepared", "-c", std::to_string(clients),
         "-j", std::to_string(std::min(clients, 8)), "-T", std::to_string(kCaseLength.count()), "-f",
         (cluster.folder() / "update.sql").string(), "pgbench"},
        log);
    const std::string text = pgtest::readAll(log);
    static const std::regex tps(R"(tps = ([0-9.]+) \(without initial connection time\))");
    std::smatch match;
    if (ran != 0 || !std::regex_search(text, match, tps)) {
        std::fprintf(stderr, "pgbench with %d clients failed:\n%s\n", clients, text.c_str());
        return 0;
    }
    return std::stod(match[1]);
}

bool preparePgbench(BenchCluster& cluster) {
    if (cluster.createDatabase("pgbench").empty()) return false;
    {
        std::ofstream script(cluster.folder() / "update.sql");
        script << "\\set aid random(1, 100000 * :scale)\n"
                  "\\set delta random(-5000, 5000)\n"
                  "UPDATE pgbench_accounts SET abalance = abalance + :delta WHERE aid = :aid;\n";
    }
    pgtest::handToServer(cluster.folder());
    return pgtest::runTool({(pgtest::kBinaries / "pgbench").string(), "-i", "-q", "-s", "1", "-h", "127.0.0.1", "-p",
                            std::to_string(cluster.server().port()), "-U", "postgres", "pgbench"},
                           cluster.folder() / "pgbench-init.log") == 0;
}

// The commits of a database so far, as the server counts them. A busy backend hands its figures on when it
// goes idle, at the latest 10 s after: the count waits that long first.
double commitsOf(const std::string& uri) {
    std::this_thread::sleep_for(11s);
    pg::Connection connection(uri);
    const pg::Result found =
        connection.execute("SELECT xact_commit::text FROM pg_stat_database WHERE datname = current_database()");
    return found.ok() && found.rows() == 1 ? std::stod(std::string(found.text(0, 0))) : 0;
}

int heartbeatsAgainstPgbench(const std::string& program) {
    BenchCluster cluster;
    if (!cluster.problem().empty()) {
        std::fprintf(stderr, "%s\n", cluster.problem().c_str());
        return 1;
    }
    const std::string uri = cluster.createDatabase("tallykeep");
    if (uri.empty() || !seedOpenUses(uri, kOpenUses) || !preparePgbench(cluster)) {
        std::fprintf(stderr, "cannot set the databases up\n");
        return 1;
    }
    Daemon daemon(program, uri, testsupport::freePort());
    if (!waitUntil(daemon, 20ms, [&] { return listens(daemon.port()); })) {
        std::fprintf(stderr, "tallykeepd did not listen:\n%s\n", daemon.standardError().c_str());
        return 1;
    }
    std::printf(
        "| case | open uses | clients | tallykeepd req/s | pgbench tps | ratio | tallykeepd writes per commit "
        "|\n|---|---|---|---|---|---|---|\n");
    std::printf("| pgbench single-row UPDATE | | 1 | | %.0f | | |\n", pgbenchTps(cluster, 1));
    std::fflush(stdout);
    int failed = 0;
    for (int clients : {8, 64}) {
        const double tps = pgbenchTps(cluster, clients);
        const double before = commitsOf(uri);
        const Rate rate = heartbeats(daemon.port(), clients);
        const double commits = commitsOf(uri) - before;
        failed += rate.failed;
        // Each heartbeat answered is one confirmation written.
        std::printf("| heartbeats against single-row UPDATE | %d | %d | %.0f | %.0f | %.2f | %.1f |\n", kOpenUses,
                    clients, rate.perSecond, tps, tps > 0 ? rate.perSecond / tps : 0,
                    commits > 0 ? rate.answered / commits : 0);
        std::fflush(stdout);
    }
    if (failed > 0) std::printf("\n%d heartbeats got no or a wrong reply.\n", failed);
    return 0;
}

int takeovers(const std::string& program) {
    BenchCluster cluster;
    if (!cluster.problem().empty()) {
        std::fprintf(stderr, "%s\n", cluster.problem().c_str());
        return 1;
    }
    const std::string uri = cluster.createDatabase("tallykeep");
    if (uri.empty() || !seedOpenUses(uri, kOpenUses)) {
        std::fprintf(stderr, "cannot set the database up\n");
        return 1;
    }
    std::printf(
        "| takeover after kill -9 of the active tallykeepd | open uses | to listening | to the first heartbeat "
        "answered |\n|---|---|---|---|\n");
    std::vector<double> listening, answering;
    for (int run = 0; run < kTakeovers; ++run) {
        const int activeStatus = testsupport::freePort();
        const int waitingStatus = testsupport::freePort();
        Daemon active(program, uri, activeStatus);
        if (!waitUntil(active, 20ms, [&] { return listens(active.port()); })) {
            std::fprintf(stderr, "the first tallykeepd did not listen:\n%s\n", active.standardError().c_str());
            return 1;
        }
        Daemon waiting(program, uri, waitingStatus);
        std::string status;
        if (!waitUntil(waiting, 20ms, [&] { return !(status = statusOf(waitingStatus)).empty(); }) ||
            activeIn(status) != false) {
            std::fprintf(stderr, "the second tallykeepd does not report waiting:\n%s\n%s\n", status.c_str(),
                         waiting.standardError().c_str());
            return 1;
        }
        if (listens(waiting.port())) {
            std::fprintf(stderr, "the waiting tallykeepd listens on its usage port\n");
            return 1;
        }
        const auto killed = BenchClock::now();
        active.kill();
        if (!waitUntil(waiting, 2ms, [&] { return listens(waiting.port()); })) {
            std::fprintf(stderr, "the second tallykeepd did not take over:\n%s\n", waiting.standardError().c_str());
            return 1;
        }
        listening.push_back(millisSince(killed));
        if (!heartbeat(waiting.port(), run)) {
            std::fprintf(stderr, "the new active tallykeepd does not know use %d\n", run);
            return 1;
        }
        answering.push_back(millisSince(killed));
        std::printf("| run %d | %d | %.0f ms | %.0f ms |\n", run + 1, kOpenUses, listening.back(), answering.back());
        std::fflush(stdout);
    }
    std::printf("| median | %d | %.0f ms | %.0f ms |\n", kOpenUses, medianOf(listening), medianOf(answering));
    return 0;
}

}  // namespace

int run(int argc, char** argv) {
    const std::string mode = argc == 3 ? argv[2] : "";
    if (mode == "--postgres") return heartbeatsAgainstPgbench(argv[1]);
    if (mode == "--takeover") return takeovers(argv[1]);
    std::fprintf(stderr, "usage: %s <path of tallykeepd> --postgres | --takeover\n", argv[0]);
    return 2;
}

}  // namespace postgresbench
