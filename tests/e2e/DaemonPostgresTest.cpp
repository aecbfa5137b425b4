// tallykeepd with --database on a real PostgreSQL of the tests' own (PgCluster.h): the real program as a
// process, on a temporary installation folder, talked to over loopback, its rows read with SQL.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PgCluster.h"
#include "ProgramHarness.h"
#include "TestSupport.h"
#include "db/Postgres.h"
#include "platform/Env.h"

namespace {

using harness::Installation;
using harness::Program;
using testsupport::request;

// The rows of table license as "client|pid|module|ended", in table order.
std::vector<std::string> rows(const std::string& uri) {
    pg::Connection connection(uri);
    const pg::Result found = connection.execute(
        "SELECT client || '|' || pid || '|' || module || '|' || (\"end\" IS NOT NULL) FROM license ORDER BY id");
    std::vector<std::string> lines;
    for (int row = 0; row < found.rows(); ++row) lines.emplace_back(found.text(row, 0));
    return lines;
}

// The status listener's /metrics.
std::string metrics(int port) {
    testsupport::Client scraper(port);
    if (!scraper.send("GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) return {};
    return scraper.receive(SIZE_MAX, testsupport::kDeadline);
}

// The status listener's /api/v1/status.
std::string statusOf(int port) {
    testsupport::Client asker(port);
    if (!asker.send("GET /api/v1/status HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) return {};
    return asker.receive(SIZE_MAX, testsupport::kDeadline);
}

// Whether a standby's status listener shows it waiting, the database reached, and its usage port refuses.
void expectWaiting(const harness::Installation& standby) {
    const std::string figures = metrics(standby.statusPort);
    for (const char* line : {"\ntallykeep_active 0\n", "\ntallykeep_listening 0\n", "\ntallykeep_database_up 1\n"}) {
        EXPECT_NE(figures.find(line), std::string::npos) << line << figures;
    }
    EXPECT_NE(statusOf(standby.statusPort).find("\"active\":false"), std::string::npos);
    EXPECT_FALSE(testsupport::Client(static_cast<int>(standby.port)).connected());
}

class DaemonOnPostgres : public ::testing::Test {
protected:
    void SetUp() override { harness::programUnderTest = TALLYKEEP_DAEMON; }
    Installation installation_;
};

TEST_F(DaemonOnPostgres, ServesTheCommandsFromTheDatabaseAndARestartKnowsTheOpenUses) {
    PGTEST_DATABASE(uri);
    // Words of the protocol, not of SQL, HTML or a shell: they must arrive as they were sent.
    const std::string hostile = "pc'\");DROP_TABLE_license;--<b>";
    {
        Program program(installation_, "first", {.arguments = {"--database", uri}});
        ASSERT_TRUE(program.waitUntilServing(static_cast<int>(installation_.port))) << program.standardError();
        EXPECT_EQ(request(installation_.port, "connect pc01 editor 1"), "connect");
        EXPECT_EQ(request(installation_.port, "connect " + hostile + " viewer 2"), "connect");
        EXPECT_EQ(request(installation_.port, "connect pc02 editor 3"), "connect");
        EXPECT_EQ(request(installation_.port, "isconnect pc01 1"), "isconnect");
        EXPECT_EQ(request(installation_.port, "disconnect pc02 3"), "disconnect");
        EXPECT_EQ(request(installation_.port, "isconnect pc09 9"), "Failed");
        // Each reply came once its write was committed.
        EXPECT_EQ(rows(uri),
                  (std::vector<std::string>{"pc01|1|editor|false", hostile + "|2|viewer|false", "pc02|3|editor|true"}));
        EXPECT_EQ(program.stop(), 0) << program.standardError();
        EXPECT_NE(program.standardError().find("Usage database: " + pg::redactedUri(uri)), std::string::npos)
            << program.standardError();
        // Nothing of the file's store: the records are in the database only.
        EXPECT_FALSE(std::filesystem::exists(installation_.databasePath()));
    }
    // A new start knows the open uses: the processes are still registered, an ended one is renewed.
    Program program(installation_, "second", {.arguments = {"--database=" + uri}});
    ASSERT_TRUE(program.waitUntilServing(static_cast<int>(installation_.port))) << program.standardError();
    EXPECT_EQ(request(installation_.port, "connect pc01 editor 1"), "Already register pid! 1connect");
    EXPECT_EQ(request(installation_.port, "isconnect " + hostile + " 2"), "isconnect");
    EXPECT_EQ(request(installation_.port, "disconnect pc01 1"), "disconnect");
    EXPECT_EQ(request(installation_.port, "isconnect pc02 3"), "isconnect");
    EXPECT_EQ(rows(uri), (std::vector<std::string>{"pc01|1|editor|true", hostile + "|2|viewer|false",
                                                   "pc02|3|editor|true", "pc02|3|editor|false"}));
    EXPECT_EQ(program.stop(), 0) << program.standardError();
}

// The shared test server stopped at once (no shutdown checkpoint), as a crash or a lost machine stops it;
// started again by back(), or at the latest when the test ends, so that the next tests find it.
class ServerAway {
public:
    explicit ServerAway(pgtest::Server& server) : server_(server) { server_.stop(); }
    ~ServerAway() { (void)back(); }
    ServerAway(const ServerAway&) = delete;
    ServerAway& operator=(const ServerAway&) = delete;
    std::string back() {
        std::string problem;
        if (away_ && !server_.start(problem)) return problem;
        away_ = false;
        return {};
    }

private:
    pgtest::Server& server_;
    bool away_ = true;
};

// Requests sent while the database is away, each on a connection of its own that stays open for the reply.
class WaitingRequests {
public:
    WaitingRequests(int port, const std::vector<std::string>& texts) : texts_(texts) {
        for (const std::string& text : texts) {
            clients_.push_back(std::make_unique<testsupport::Client>(port));
            EXPECT_TRUE(clients_.back()->connected() && clients_.back()->send(text)) << text;
            clients_.back()->closeWrite();
        }
    }
    // Whether every request is in the daily log: each reached the server and was handed to the store.
    bool allLogged(const Installation& installation) const {
        const std::vector<std::string> lines = installation.logLines();
        return std::all_of(texts_.begin(), texts_.end(), [&](const std::string& text) {
            return std::any_of(lines.begin(), lines.end(),
                               [&](const std::string& line) { return line.find(text) != std::string::npos; });
        });
    }
    // Whether no byte of a reply has arrived on any connection, and none was closed: looked at without waiting.
    bool noneAnswered() {
        return std::all_of(clients_.begin(), clients_.end(),
                           [](auto& client) { return client->staysOpenAndSilent(std::chrono::milliseconds(0)); });
    }
    // What each connection received until the server closed it.
    std::vector<std::string> replies() {
        std::vector<std::string> got;
        for (auto& client : clients_) {
            std::string reply = client->receive(SIZE_MAX);
            got.push_back(client->closedByPeer() ? reply : reply + " (not closed)");
        }
        return got;
    }

private:
    std::vector<std::string> texts_;
    std::vector<std::unique_ptr<testsupport::Client>> clients_;
};

bool shows(const std::string& metricsText, const std::string& sample) {
    return metricsText.find("\n" + sample + "\n") != std::string::npos;
}

// A database server that goes away and comes back: the requests made meanwhile wait and none is answered
// before its write is committed; once the server is back every one is answered and stored.
TEST_F(DaemonOnPostgres, ADatabaseThatGoesAwayIsReachedAgainAndGetsEveryWrite) {
    PGTEST_DATABASE(uri);
    Program program(installation_, "away",
                    {.arguments = {"--database", uri, "--status", installation_.statusAddress()}});
    ASSERT_TRUE(program.waitUntilServing(static_cast<int>(installation_.port))) << program.standardError();
    ASSERT_TRUE(program.waitUntilServing(installation_.statusPort)) << program.standardError();
    EXPECT_EQ(request(installation_.port, "connect pc01 editor 1"), "connect");
    EXPECT_TRUE(shows(metrics(installation_.statusPort), "tallykeep_database_up 1"));

    ServerAway away(pgtestCluster.server());
    WaitingRequests waiting(static_cast<int>(installation_.port), {"connect pc02 viewer 2", "connect pc03 editor 3",
                                                                   "isconnect pc01 1", "connect pc04 editor 4"});
    EXPECT_TRUE(program.waitFor([&] {
        return waiting.allLogged(installation_) && shows(metrics(installation_.statusPort), "tallykeep_database_up 0");
    })) << program.standardError();
    EXPECT_TRUE(program.waitForError("The usage database " + pg::redactedUri(uri) + " cannot be reached: "))
        << program.standardError();
    EXPECT_TRUE(waiting.noneAnswered());
    EXPECT_EQ(testsupport::count(program.standardError(), "SQL error: "), 0u) << program.standardError();

    ASSERT_EQ(away.back(), "");
    EXPECT_EQ(waiting.replies(), (std::vector<std::string>{"connect", "connect", "isconnect", "connect"}));
    EXPECT_TRUE(program.waitFor([&] { return shows(metrics(installation_.statusPort), "tallykeep_database_up 1"); }));
    std::vector<std::string> stored = rows(uri);
    std::sort(stored.begin() + 1, stored.end());
    EXPECT_EQ(stored, (std::vector<std::string>{"pc01|1|editor|false", "pc02|2|viewer|false", "pc03|3|editor|false",
                                                "pc04|4|editor|false"}));
    EXPECT_EQ(program.stop(), 0) << program.standardError();
}

// An idle server whose session the database ended says so without a request (its state and metrics: the
// database is down), and connects again at the next write, which is answered and stored.
TEST_F(DaemonOnPostgres, AnIdleServerNoticesItsSessionEndedAndConnectsAgainAtTheNextWrite) {
    PGTEST_DATABASE(uri);
    // No purge writes of its own: nothing but the test's request makes it connect again.
    Program program(installation_, "idle",
                    {.arguments = {"--database", uri, "--status", installation_.statusAddress()},
                     .environment = {std::string(platform::TestSettings::kPurgePeriodVariable) + "=3600000",
                                     std::string(platform::TestSettings::kStalePurgePeriodVariable) + "=3600000"}});
    ASSERT_TRUE(program.waitUntilServing(static_cast<int>(installation_.port))) << program.standardError();
    ASSERT_TRUE(program.waitUntilServing(installation_.statusPort)) << program.standardError();
    EXPECT_EQ(request(installation_.port, "connect pc01 editor 1"), "connect");
    EXPECT_TRUE(shows(metrics(installation_.statusPort), "tallykeep_database_up 1"));

    ASSERT_EQ(pgtest::endOtherSessions(uri), "1");
    EXPECT_TRUE(program.waitFor([&] { return shows(metrics(installation_.statusPort), "tallykeep_database_up 0"); }))
        << program.standardError();

    EXPECT_EQ(request(installation_.port, "connect pc02 viewer 2"), "connect");
    EXPECT_TRUE(shows(metrics(installation_.statusPort), "tallykeep_database_up 1"));
    EXPECT_EQ(rows(uri), (std::vector<std::string>{"pc01|1|editor|false", "pc02|2|viewer|false"}));
    EXPECT_EQ(program.stop(), 0) << program.standardError();
}

// A stop while requests wait for the database ends at once and cleanly: they stay unanswered, the exit says
// how many, and nothing of theirs is kept for a later start, since their clients ask again.
TEST_F(DaemonOnPostgres, AStopWhileRequestsWaitLeavesThemUnansweredAndKeepsNoneOfTheirWrites) {
    PGTEST_DATABASE(uri);
    Program program(installation_, "stopped",
                    {.arguments = {"--database", uri, "--status", installation_.statusAddress()}});
    ASSERT_TRUE(program.waitUntilServing(static_cast<int>(installation_.port))) << program.standardError();
    ASSERT_TRUE(program.waitUntilServing(installation_.statusPort)) << program.standardError();
    EXPECT_EQ(request(installation_.port, "connect pc01 editor 1"), "connect");

    ServerAway away(pgtestCluster.server());
    WaitingRequests waiting(static_cast<int>(installation_.port), {"connect pc02 viewer 2", "isconnect pc01 1"});
    EXPECT_TRUE(program.waitFor([&] {
        return waiting.allLogged(installation_) && shows(metrics(installation_.statusPort), "tallykeep_database_up 0");
    })) << program.standardError();
    EXPECT_EQ(program.stop(), 0) << program.standardError();
    EXPECT_EQ(waiting.replies(), (std::vector<std::string>{"", ""}));
    EXPECT_NE(program.standardError().find("2 requests were not answered"), std::string::npos)
        << program.standardError();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(installation_.databasePath()).parent_path() /
                                         "license-pending.txt"));
    ASSERT_EQ(away.back(), "");
    EXPECT_EQ(rows(uri), (std::vector<std::string>{"pc01|1|editor|false"}));
}

// Two servers on one database (two machines, as two installation folders): the second waits without
// listening until the first is killed, then serves every open use.
TEST_F(DaemonOnPostgres, ASecondServerWaitsWithoutListeningAndTakesOverWithEveryOpenUse) {
    PGTEST_DATABASE(uri);
    const int port = static_cast<int>(installation_.port);
    Program active(installation_, "active", {.arguments = {"--database", uri}});
    ASSERT_TRUE(active.waitUntilServing(port)) << active.standardError();
    constexpr int kOpenUses = 50;
    for (int pid = 1; pid <= kOpenUses; ++pid) {
        ASSERT_EQ(request(port, "connect pc" + std::to_string(pid) + " editor " + std::to_string(pid)), "connect");
    }

    Installation other;
    Program waiting(other, "waiting", {.arguments = {"--database", uri, "--status", other.statusAddress()}});
    ASSERT_TRUE(waiting.waitForError("tallykeepd waits: the usage database is served by ")) << waiting.standardError();
    EXPECT_NE(waiting.standardError().find("(pid " + std::to_string(active.pid()) + ") since "), std::string::npos)
        << waiting.standardError();
    ASSERT_TRUE(waiting.waitUntilServing(other.statusPort)) << waiting.standardError();
    expectWaiting(other);
    EXPECT_EQ(testsupport::count(waiting.standardError(), "tallykeepd waits: "), 1u) << waiting.standardError();

    active.signal(SIGKILL);
    ASSERT_TRUE(active.waitExit().has_value());
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(waiting.waitUntilServing(static_cast<int>(other.port))) << waiting.standardError();
    std::cout << "listening " << std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count()
              << " s after the active server was killed\n";
    const int took = static_cast<int>(other.port);
    for (int pid = 1; pid <= kOpenUses; ++pid) {
        EXPECT_EQ(request(took, "isconnect pc" + std::to_string(pid) + " " + std::to_string(pid)), "isconnect");
    }
    EXPECT_NE(metrics(other.statusPort).find("\ntallykeep_active 1\n"), std::string::npos);
    EXPECT_NE(statusOf(other.statusPort).find("\"active\":true"), std::string::npos);
    EXPECT_NE(waiting.standardError().find("tallykeepd takes over the usage database"), std::string::npos);
    EXPECT_EQ(waiting.stop(), 0) << waiting.standardError();
}

// An active server whose session is ended while another waits: the other takes over, and the first, which
// must win the lock again before it writes, stops with 1 without storing anything more.
TEST_F(DaemonOnPostgres, AServerThatLostTheSiteLockToAnotherStops) {
    PGTEST_DATABASE(uri);
    const int port = static_cast<int>(installation_.port);
    // No purge writes of its own: it reconnects only at the writes the test asks for, once the other took over.
    const std::vector<std::string> noPurges = {
        std::string(platform::TestSettings::kPurgePeriodVariable) + "=3600000",
        std::string(platform::TestSettings::kStalePurgePeriodVariable) + "=3600000"};
    Program first(installation_, "first", {.arguments = {"--database", uri}, .environment = noPurges});
    ASSERT_TRUE(first.waitUntilServing(port)) << first.standardError();
    ASSERT_EQ(request(port, "connect pc01 editor 1"), "connect");
    Installation other;
    Program second(other, "second", {.arguments = {"--database", uri, "--status", other.statusAddress()}});
    ASSERT_TRUE(second.waitForError("tallykeepd waits: ")) << second.standardError();

    pg::Connection admin(uri);
    const pg::Result ended = admin.execute(
        "SELECT count(pg_terminate_backend(pid)) FROM pg_locks WHERE locktype = 'advisory' AND granted AND "
        "database = (SELECT oid FROM pg_database WHERE datname = current_database())");
    ASSERT_TRUE(ended.ok()) << ended.error();
    ASSERT_EQ(ended.text(0, 0), "1");
    ASSERT_TRUE(second.waitUntilServing(static_cast<int>(other.port))) << second.standardError();
    EXPECT_EQ(request(static_cast<int>(other.port), "isconnect pc01 1"), "isconnect");

    // The first finds its connection gone at a write, and the lock taken when it reconnects: what it was asked
    // meanwhile is never stored.
    int asked = 1;
    EXPECT_TRUE(testsupport::eventually([&] {
        ++asked;  // each a write of its own
        (void)request(port, "connect pc02 editor " + std::to_string(asked));
        return !first.running();
    })) << first.standardError();
    EXPECT_EQ(first.waitExit(), 1) << first.standardError();
    EXPECT_EQ(testsupport::count(first.standardError(), "Another server took over the usage database"), 1u)
        << first.standardError();
    EXPECT_EQ(rows(uri), std::vector<std::string>{"pc01|1|editor|false"});
    EXPECT_EQ(second.stop(), 0) << second.standardError();
}

// Failover: a primary of its own with a synchronous standby, two servers on the multi-host URI, clients
// connecting; the active server is killed and the primary stopped at once, then the standby is promoted: the
// waiting server takes over on it, and every connect that was answered is a row there.
TEST_F(DaemonOnPostgres, FailoverToAPromotedStandbyKeepsEveryAcknowledgedConnect) {
    if (pgtest::Cluster::shared().missing()) GTEST_SKIP() << pgtest::Cluster::shared().problem();
    pgtest::Cluster primary;
    ASSERT_TRUE(primary.ready()) << primary.problem();
    const std::string onPrimary = primary.createDatabase();
    ASSERT_FALSE(onPrimary.empty());
    const std::string database = onPrimary.substr(onPrimary.rfind('/') + 1);
    pgtest::Standby standby;
    std::string problem;
    ASSERT_TRUE(standby.make(primary.server(), "tallykeep_failover", problem)) << problem;
    ASSERT_TRUE(primary.requireStandby("tallykeep_failover"));
    pg::Connection watcher(primary.server().uri("postgres"));
    ASSERT_TRUE(testsupport::eventually([&] {
        const pg::Result state = watcher.execute(
            "SELECT sync_state FROM pg_stat_replication WHERE application_name = $1", {"tallykeep_failover"});
        return state.ok() && state.rows() == 1 && state.text(0, 0) == "sync";
    }));
    const std::string both = "postgresql://postgres@127.0.0.1:" + std::to_string(primary.server().port()) +
                             ",127.0.0.1:" + std::to_string(standby.server().port()) + "/" + database +
                             "?target_session_attrs=read-write";

    const int port = static_cast<int>(installation_.port);
    Program active(installation_, "active", {.arguments = {"--database", both}});
    ASSERT_TRUE(active.waitUntilServing(port)) << active.standardError();
    Installation other;
    Program waiting(other, "waiting", {.arguments = {"--database", both}});
    ASSERT_TRUE(waiting.waitForError("tallykeepd waits: the usage database is served by ")) << waiting.standardError();

    constexpr int kClients = 8;
    std::mutex acknowledgedLock;
    std::vector<std::string> acknowledged;  // "client|pid" of every connect answered
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            const std::string client = "pc" + std::to_string(c);
            for (int pid = 1;; ++pid) {
                if (request(port, "connect " + client + " editor " + std::to_string(pid)) != "connect") return;
                std::lock_guard lock(acknowledgedLock);
                acknowledged.push_back(client + "|" + std::to_string(pid));
                ++answered;
            }
        });
    }
    // Killed while the clients connect: what it had not answered yet was never acknowledged.
    EXPECT_TRUE(testsupport::eventually([&] { return answered >= 200; }));
    active.signal(SIGKILL);
    for (std::thread& client : clients) client.join();
    ASSERT_TRUE(active.waitExit().has_value());
    primary.server().stop();
    ASSERT_TRUE(standby.server().promote());

    ASSERT_TRUE(waiting.waitUntilServing(static_cast<int>(other.port))) << waiting.standardError();
    pg::Connection promoted(standby.uri(database));
    const pg::Result stored = promoted.execute("SELECT client || '|' || pid FROM license WHERE \"end\" IS NULL");
    ASSERT_TRUE(stored.ok()) << stored.error();
    std::vector<std::string> rowsThere;
    for (int row = 0; row < stored.rows(); ++row) rowsThere.emplace_back(stored.text(row, 0));
    std::sort(rowsThere.begin(), rowsThere.end());
    std::size_t lost = 0;
    for (const std::string& use : acknowledged)
        lost += std::binary_search(rowsThere.begin(), rowsThere.end(), use) ? 0 : 1;
    EXPECT_EQ(lost, 0u) << acknowledged.size() << " connects answered, " << rowsThere.size() << " rows";
    // The new active server knows them.
    const std::string& last = acknowledged.back();
    const std::string lastClient = last.substr(0, last.find('|')), lastPid = last.substr(last.find('|') + 1);
    EXPECT_EQ(request(static_cast<int>(other.port), "isconnect " + lastClient + " " + lastPid), "isconnect");
    const pg::Result holder = promoted.execute("SELECT pid::text FROM site_holder");
    ASSERT_TRUE(holder.ok() && holder.rows() == 1) << holder.error();
    EXPECT_EQ(holder.text(0, 0), std::to_string(waiting.pid()));
    EXPECT_EQ(waiting.stop(), 0) << waiting.standardError();
}

TEST_F(DaemonOnPostgres, RefusesAPasswordInTheUriAndBackupsOfTheFile) {
    struct Case {
        std::vector<std::string> arguments;
        const char* error;
    };
    for (const Case& c : std::vector<Case>{
             {{"--database", "postgresql://tally:s3cret@db1/usage"}, "--database must not carry a password"},
             {{"--database", "postgresql://tally@db1/usage?password=s3cret"}, "--database must not carry a password"},
             {{"--database", "host=db1 password=s3cret"}, "--database wants a libpq URI"},
             {{"--database", "postgresql://tally@db1/usage", "--backup-dir", "/tmp"}, "pg_dump or pg_basebackup"},
         }) {
        Program program(installation_, "refused", {.arguments = c.arguments});
        EXPECT_EQ(program.waitExit(), 2);
        const std::string error = program.standardError();
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_NE(error.find("Usage: tallykeepd"), std::string::npos) << error;
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    }
}

}  // namespace
