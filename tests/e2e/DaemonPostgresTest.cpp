// tallykeepd with --database on a real PostgreSQL of the tests' own (PgCluster.h): the real program as a
// process, on a temporary installation folder, talked to over loopback, its rows read with SQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "PgCluster.h"
#include "ProgramHarness.h"
#include "TestSupport.h"
#include "db/Postgres.h"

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
