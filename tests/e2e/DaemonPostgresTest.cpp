// tallykeepd with --database on a real PostgreSQL of the tests' own (PgCluster.h): the real program as a
// process, on a temporary installation folder, talked to over loopback, its rows read with SQL.
#include <gtest/gtest.h>

#include <filesystem>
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

// A database that cannot be reached for a while: the gauge says so, one line says why, the writes wait in
// memory and are stored once it can be reached again.
TEST_F(DaemonOnPostgres, ADatabaseThatGoesAwayIsReachedAgainAndGetsEveryWrite) {
    PGTEST_DATABASE(uri);
    const std::string name = uri.substr(uri.rfind('/') + 1);
    Program program(installation_, "away",
                    {.arguments = {"--database", uri, "--status", installation_.statusAddress()}});
    ASSERT_TRUE(program.waitUntilServing(static_cast<int>(installation_.port))) << program.standardError();
    ASSERT_TRUE(program.waitUntilServing(installation_.statusPort)) << program.standardError();
    EXPECT_EQ(request(installation_.port, "connect pc01 editor 1"), "connect");
    EXPECT_NE(metrics(installation_.statusPort).find("\ntallykeep_database_up 1\n"), std::string::npos);

    pg::Connection admin(pgtest::Cluster::shared().server().uri("postgres"));
    auto allowConnections = [&](bool allowed) {
        const std::string sql =
            "ALTER DATABASE \"" + name + "\" WITH ALLOW_CONNECTIONS " + (allowed ? "true" : "false");
        return admin.execute(sql.c_str()).ok();
    };
    ASSERT_TRUE(allowConnections(false));
    const pg::Result ended =
        admin.execute("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = $1", {name});
    ASSERT_TRUE(ended.ok()) << ended.error();
    // The session's end reaches the daemon a moment later: its next commit after that fails.
    EXPECT_TRUE(program.waitFor([&] {
        return request(installation_.port, "isconnect pc01 1") == "isconnect" &&
               metrics(installation_.statusPort).find("\ntallykeep_database_up 0\n") != std::string::npos;
    })) << program.standardError();
    EXPECT_EQ(request(installation_.port, "connect pc02 viewer 2"), "connect");  // kept in memory meanwhile
    EXPECT_EQ(testsupport::count(program.standardError(), "SQL error: "), 1u) << program.standardError();

    ASSERT_TRUE(allowConnections(true));
    EXPECT_TRUE(program.waitFor([&] {
        return request(installation_.port, "isconnect pc02 2") == "isconnect" &&
               metrics(installation_.statusPort).find("\ntallykeep_database_up 1\n") != std::string::npos;
    })) << program.standardError();
    EXPECT_EQ(rows(uri), (std::vector<std::string>{"pc01|1|editor|false", "pc02|2|viewer|false"}));
    EXPECT_EQ(program.stop(), 0) << program.standardError();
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
