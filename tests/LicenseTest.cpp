#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "TestSupport.h"
#include "base/Clock.h"
#include "platform/Env.h"
#include "platform/InstallFolder.h"
#include "platform/LocalTime.h"
#include "service/ConsoleReports.h"
#include "store/History.h"
#include "store/License.h"
#include "store/PendingFile.h"
#include "store/ProcessId.h"
#include "store/SqliteBackend.h"

using testsupport::Sql;
using testsupport::TempInstall;

namespace {

// What the store reports goes to standard error, as in the programs, where the tests capture it.
ConsoleReports reports;

// The real clocks, with the steady one as far ahead as a test moves it: silence without waiting for it,
// while the records' times stay the real ones that the checks compare with SQLite's now.
class SteadyAheadClock final : public base::Clock {
public:
    std::chrono::system_clock::time_point wallNow() const override { return base::Clock::system().wallNow(); }
    std::chrono::steady_clock::time_point steadyNow() const override {
        return base::Clock::system().steadyNow() + ahead_.load();
    }
    void moveSteady(std::chrono::nanoseconds by) { ahead_ = ahead_.load() + by; }

private:
    std::atomic<std::chrono::nanoseconds> ahead_{};
};

// Steps the steady clock past the stale limit and leaves the wall clock where it was: only the silence
// measured on the clock that never jumps ends the uses.
void passTheStaleLimitInSilence(base::ManualClock& clock) {
    clock.advance(std::chrono::minutes(12));
    clock.stepWall(-std::chrono::minutes(12));
}

class LicenseTest : public ::testing::Test {
protected:
    TempInstall install;
    // Rows as CLIENT|PID|MODULE|NCORES|END-is-null, in ID order.
    std::vector<std::string> rows() {
        return Sql(install.database()).rows("SELECT CLIENT, PID, MODULE, NCORES, END IS NULL FROM LICENSE ORDER BY ID");
    }
    void insertEndedAYearAgo(const std::string& client, int pid, const std::string& module) {
        insertOpen(client, pid, module, "-1 year");
        Sql(install.database())
            .exec("UPDATE LICENSE SET END = datetime('now', '-1 year') WHERE CLIENT = '" + client + "'");
    }
    void insertEndedDaysAgo(const std::string& client, int days) {
        const std::string ago = "datetime('now', '-" + std::to_string(days) + " days')";
        Sql(install.database())
            .exec("INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, START, END, TIMESTAMP) VALUES ('" + client +
                  "', 1, 'm', 1, " + ago + ", " + ago + ", " + ago + ")");
    }
    void insertOpen(const std::string& client, int pid, const std::string& module, const std::string& age) {
        Sql(install.database())
            .exec("INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, START, TIMESTAMP) VALUES ('" + client + "', " +
                  std::to_string(pid) + ", '" + module + "', 1, datetime('now', '" + age + "'), datetime('now', '" +
                  age + "'))");
    }
};

TEST(LicensePathTest, FolderFromEnvironment) {
    // Naming no usable folder means the per-user data folder, here a temporary one.
    char dataHome[] = "/tmp/tallykeep-data-XXXXXX";
    ASSERT_NE(::mkdtemp(dataHome), nullptr);
    ::setenv("XDG_DATA_HOME", dataHome, 1);
    const std::string perUser = std::string(dataHome) + "/tallykeep/License/license.db";
    struct Case {
        std::optional<std::string> value;
        std::string path;
    } cases[] = {
        {"/srv/tally", "/srv/tally/License/license.db"},
        {"/srv/tally/", "/srv/tally/License/license.db"},
        {"/srv/tally//", "/srv/tally//License/license.db"},  // only one trailing slash goes
        {std::nullopt, perUser},
        {"", perUser},
        {"/" + std::string(259, 'a'), perUser},  // 260 characters: too long for the folder
        {"/" + std::string(258, 'a'), "/" + std::string(258, 'a') + "/License/license.db"},
    };
    for (const auto& c : cases) {
        if (c.value) {
            ::setenv("MORLUN_TALLYKEEP", c.value->c_str(), 1);
        } else {
            ::unsetenv("MORLUN_TALLYKEEP");
        }
        // A store without its folder touches nothing; only the path is looked at.
        License store(platform::Env{base::Clock::system(), platform::Layout::at(platform::installationFolder()), {}},
                      reports);
        EXPECT_EQ(store.databasePath(), c.path);
    }
    ::unsetenv("MORLUN_TALLYKEEP");
    ::unsetenv("XDG_DATA_HOME");
    std::filesystem::remove_all(dataHome);
}

TEST_F(LicenseTest, CreatesTheTableOnceWithItsExactDefinition) {
    { License store(install.database(), base::Clock::system(), reports); }
    Sql sql(install.database());
    EXPECT_EQ(sql.value("SELECT sql FROM sqlite_master WHERE name='LICENSE'"),
              "CREATE TABLE LICENSE(ID INTEGER PRIMARY KEY AUTOINCREMENT,CLIENT TEXT NOT NULL,PID INT NOT NULL,"
              "MODULE TEXT NOT NULL,NCORES INT NOT NULL,START DATETIME DEFAULT CURRENT_TIMESTAMP,END DATETIME,"
              "TIMESTAMP DATETIME DEFAULT CURRENT_TIMESTAMP )");
    EXPECT_EQ(sql.value("SELECT count(*) FROM sqlite_master WHERE name='sqlite_sequence'"), "1");
    sql.exec("INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES) VALUES ('a', 1, 'm', 1)");
    License again(install.database(), base::Clock::system(), reports);  // finds the table and keeps its rows
    EXPECT_EQ(rows().size(), 1u);
}

// The store's statements, as it runs them, and whether SQLite plans each with one of its indexes.
TEST(LicenseIndexTest, IndexesServeEveryLookupOnFreshAndOlderDatabases) {
    const std::string table =
        "CREATE TABLE LICENSE(ID INTEGER PRIMARY KEY AUTOINCREMENT,CLIENT TEXT NOT NULL,PID INT NOT NULL,"
        "MODULE TEXT NOT NULL,NCORES INT NOT NULL,START DATETIME DEFAULT CURRENT_TIMESTAMP,END DATETIME,"
        "TIMESTAMP DATETIME DEFAULT CURRENT_TIMESTAMP )";
    // A process's rows: the store's own PID by the one pid, other values where they lie; or, while every
    // open record holds the store's own value, by that alone.
    const std::string ofProcess =
        "(PID & 4294967295) = (?2 & 4294967295) AND (CLIENT = ?1 AND PID > ?2 - 1 AND PID < ?2 + 1 OR CLIENT = ?1 "
        "AND PID > 2147483647 OR CLIENT = ?1 AND PID < -2147483648)";
    const std::string statements[] = {
        "UPDATE LICENSE SET TIMESTAMP = ?3 WHERE CLIENT = ?1 AND PID = ?2 AND END IS NULL;",
        "UPDATE LICENSE SET END = ?3, START = CASE WHEN datetime(START) IS NOT NULL AND START > ?3 THEN ?3 ELSE "
        "START END WHERE CLIENT = ?1 AND PID = ?2 AND END IS NULL;",
        "UPDATE LICENSE SET TIMESTAMP = ?3 WHERE " + ofProcess + " AND END IS NULL;",
        "UPDATE LICENSE SET END = ?3, START = CASE WHEN datetime(START) IS NOT NULL AND START > ?3 THEN ?3 ELSE "
        "START END WHERE " +
            ofProcess + " AND END IS NULL;",
        "SELECT Module FROM LICENSE WHERE " + ofProcess,
        "INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, START, TIMESTAMP) SELECT ?1, ?2, ?3, 1, ?4, ?5 WHERE NOT "
        "EXISTS (SELECT 1 FROM LICENSE WHERE " +
            ofProcess + " AND END IS NULL);",
        "SELECT * FROM LICENSE WHERE END IS NULL;",
        "UPDATE LICENSE SET END = CASE WHEN datetime(START) IS NOT NULL AND START > ?2 THEN ?2 WHEN "
        "datetime(TIMESTAMP) IS NULL OR TIMESTAMP > ?2 THEN ?2 WHEN datetime(START) IS NOT NULL AND START > "
        "TIMESTAMP THEN START ELSE TIMESTAMP END, START = CASE WHEN datetime(START) IS NOT NULL AND START > ?2 "
        "THEN ?2 ELSE START END WHERE TIMESTAMP < ?1 AND END IS NULL;",
        "UPDATE LICENSE SET END = CASE WHEN datetime(START) IS NOT NULL AND START > ?3 THEN ?3 WHEN "
        "datetime(TIMESTAMP) IS NULL OR TIMESTAMP > ?3 THEN ?3 WHEN datetime(START) IS NOT NULL AND START > "
        "TIMESTAMP THEN START ELSE TIMESTAMP END, START = CASE WHEN datetime(START) IS NOT NULL AND START > ?3 "
        "THEN ?3 ELSE START END WHERE " +
            ofProcess + " AND END IS NULL;",
    };
    for (bool older : {false, true}) {
        SCOPED_TRACE(older ? "database made without the indexes" : "fresh database");
        TempInstall fresh;
        if (older) {
            Sql made(fresh.database());
            ASSERT_TRUE(made.exec(table + ";"));
            ASSERT_TRUE(made.exec("INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES) VALUES ('pc01', 1, 'draw', 1)"));
        }
        License store(fresh.database(), base::Clock::system(), reports);
        Sql sql(fresh.database());
        EXPECT_EQ(sql.rows("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name"),
                  (std::vector<std::string>{"LICENSE_CLIENT_PID", "LICENSE_END", "LICENSE_OPEN"}));
        EXPECT_EQ(sql.value("SELECT sql FROM sqlite_master WHERE name='LICENSE'"), table);
        for (const std::string& statement : statements) {
            std::string plan;
            for (const std::string& row : sql.rows("EXPLAIN QUERY PLAN " + statement)) plan += row + "\n";
            EXPECT_NE(plan.find("USING INDEX LICENSE_"), std::string::npos) << statement << "\n" << plan;
            // A process is sought by its pid, never among all the rows of its client.
            if (statement.find("CLIENT = ?1") != std::string::npos) {
                EXPECT_NE(plan.find("LICENSE_CLIENT_PID (CLIENT=? AND PID"), std::string::npos) << statement << "\n"
                                                                                                << plan;
                EXPECT_EQ(plan.find("LICENSE_CLIENT_PID (CLIENT=?)"), std::string::npos) << statement << "\n" << plan;
            }
        }
        EXPECT_EQ(store.listOpenUses().size(), older ? 1u : 0u);  // an older database keeps its records
    }
}

TEST_F(LicenseTest, RegisterUseOncePerClientAndPid) {
    License store(install.database(), base::Clock::system(), reports);
    EXPECT_TRUE(store.connect("alpha", 4242, "editor"));
    EXPECT_FALSE(store.connect("alpha", 4242, "viewer"));
    EXPECT_TRUE(store.connect("beta", 4242, "editor"));   // another client, same pid
    EXPECT_TRUE(store.connect("Alpha", 4242, "editor"));  // letter case makes another client
    EXPECT_TRUE(store.connect("alpha", 7, "editor"));
    EXPECT_EQ(rows(), (std::vector<std::string>{"alpha|4242|editor|1|1", "beta|4242|editor|1|1",
                                                "Alpha|4242|editor|1|1", "alpha|7|editor|1|1"}));
    EXPECT_EQ(store.listClients(), (std::vector<std::string>{"Alpha", "alpha", "beta"}));
    EXPECT_EQ(store.registry().at("alpha"), (std::vector<std::uint32_t>{4242, 7}));
}

TEST_F(LicenseTest, NamesAreStoredAndMatchedAsGiven) {
    License store(install.database(), base::Clock::system(), reports);
    ASSERT_TRUE(store.connect("o'brien", 0xFFFFFFFFu, "it's; DROP TABLE LICENSE;--"));
    EXPECT_EQ(rows(), std::vector<std::string>{"o'brien|-1|it's; DROP TABLE LICENSE;--|1|1"});
    ASSERT_EQ(store.disconnect("o'brien", 0xFFFFFFFFu), 1u);
    EXPECT_EQ(store.confirm("o'brien", 0xFFFFFFFFu), License::Confirmation::Renewed);  // found by its own name
    EXPECT_EQ(store.listOpenUses(), std::vector<std::string>{"o'brien::it's; DROP TABLE LICENSE;--::-1::1"});
}

TEST_F(LicenseTest, ConfirmRenewsRegisteredProcessesAndRenewsOthersFromTheirModule) {
    License store(install.database(), base::Clock::system(), reports);
    store.connect("alpha", 1, "editor");
    insertOpen("alpha", 2, "viewer", "-5 minutes");  // in the table but not registered
    Sql sql(install.database());
    sql.exec("UPDATE LICENSE SET TIMESTAMP = datetime('now', '-5 minutes')");

    EXPECT_EQ(store.confirm("alpha", 1), License::Confirmation::Confirmed);
    EXPECT_EQ(store.confirm("alpha", 2), License::Confirmation::Renewed);  // a new record, the old one untouched
    EXPECT_EQ(store.confirm("nobody", 1), License::Confirmation::Unknown);
    EXPECT_EQ(sql.rows("SELECT PID || MODULE FROM LICENSE WHERE TIMESTAMP >= datetime('now', '-1 minute') ORDER BY ID"),
              (std::vector<std::string>{"1editor", "2viewer"}));
    EXPECT_EQ(store.confirm("alpha", 2), License::Confirmation::Confirmed);  // registered again
}

TEST_F(LicenseTest, DisconnectUnregistersAndEndsTogether) {
    License store(install.database(), base::Clock::system(), reports);
    store.connect("alpha", 1, "editor");
    store.connect("alpha", 2, "viewer");
    EXPECT_EQ(store.disconnect("alpha", 3), 0u);
    EXPECT_EQ(store.disconnect("alpha", 1), 1u);
    EXPECT_EQ(store.listClients(), std::vector<std::string>{"alpha"});
    EXPECT_EQ(rows(), (std::vector<std::string>{"alpha|1|editor|1|0", "alpha|2|viewer|1|1"}));
    EXPECT_EQ(store.disconnect("alpha", 2, License::Closer::Admin), 1u);
    EXPECT_TRUE(store.listClients().empty());     // the last pid takes its client along
    EXPECT_EQ(store.disconnect("alpha", 1), 0u);  // nothing open any more: no change
    EXPECT_EQ(Sql(install.database()).value("SELECT count(*) FROM LICENSE WHERE END IS NOT NULL"), "2");
    EXPECT_EQ(store.closed().disconnect, 1u);
    EXPECT_EQ(store.closed().admin, 1u);
}

TEST_F(LicenseTest, ConfirmRenewsFromEndedRecords) {
    License store(install.database(), base::Clock::system(), reports);
    store.connect("alpha", 1, "editor");
    store.disconnect("alpha", 1);
    EXPECT_EQ(store.confirm("alpha", 1), License::Confirmation::Renewed);
    EXPECT_EQ(rows(), (std::vector<std::string>{"alpha|1|editor|1|0", "alpha|1|editor|1|1"}));
    License::Lookup lookup;
    EXPECT_EQ(store.confirm("alpha", 2, &lookup), License::Confirmation::Unknown);
    EXPECT_EQ(lookup.outcome, License::Lookup::Outcome::NoRecord);  // the protocol says so on the console
}

TEST_F(LicenseTest, ListingRebuildsTheRegistryFromOpenRecords) {
    License store(install.database(), base::Clock::system(), reports);
    insertOpen("pc7", 4120, "cam", "-1 minute");
    insertOpen("pc7", 4120, "cam", "-1 minute");
    insertOpen("pc1", -5, "draw", "-1 minute");
    store.connect("gone", 9, "x");
    Sql(install.database()).exec("DELETE FROM LICENSE WHERE CLIENT = 'gone'");

    store.loadOpenUses();
    EXPECT_EQ(store.listOpenUses(),
              (std::vector<std::string>{"pc7::cam::4120::1", "pc7::cam::4120::1", "pc1::draw::-5::1"}));
    License::Registry expected{{"pc1", {static_cast<std::uint32_t>(-5)}}, {"pc7", {4120}}};
    EXPECT_EQ(store.registry(), expected);
}

TEST_F(LicenseTest, ListingNeverWaitsForTheDatabase) {
    License store(install.database(), base::Clock::system(), reports);
    store.connect("alpha", 1, "editor");
    store.connect("beta", 2, "editor");
    Sql other(install.database());
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
    EXPECT_EQ(store.listOpenUses(), (std::vector<std::string>{"alpha::editor::1::1", "beta::editor::2::1"}));
    EXPECT_EQ(store.listClients(), (std::vector<std::string>{"alpha", "beta"}));
    other.exec("COMMIT");
}

TEST_F(LicenseTest, StatementsWaitForAnotherProcessesLock) {
    License store(install.database(), base::Clock::system(), reports);
    Sql other(install.database());
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
    const std::uint64_t turnsBefore = store.writerTurns();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        store.connect("alpha", 1, "editor");
        done = true;
    });
    // The writer has retried the lock many times over (a turn each), not given up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (store.writerTurns() < turnsBefore + 30 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(store.writerTurns(), turnsBefore + 30);
    EXPECT_FALSE(done);  // still waiting for the lock
    other.exec("COMMIT");
    writer.join();
    EXPECT_EQ(rows(), std::vector<std::string>{"alpha|1|editor|1|1"});
}

TEST_F(LicenseTest, MissingFolderKeepsTheRegistrationAndItsWritesPending) {
    std::filesystem::remove_all(install.root() / "License");
    License store(install.database(), base::Clock::system(), reports);
    EXPECT_TRUE(store.connect("alpha", 1, "editor"));
    EXPECT_EQ(store.confirm("alpha", 1), License::Confirmation::Confirmed);
    EXPECT_EQ(store.pendingWrites(), 2u);
    EXPECT_EQ(store.confirm("beta", 1), License::Confirmation::Unknown);               // no table to find its module in
    EXPECT_EQ(store.listOpenUses(), std::vector<std::string>{"alpha::editor::1::1"});  // pending counts as open
    EXPECT_EQ(store.listClients(), std::vector<std::string>{"alpha"});
    EXPECT_FALSE(std::filesystem::exists(install.root() / "License"));
}

// Another process's lock with waiting turned off fails every write at once, as a full disk does.
TEST_F(LicenseTest, FailedWritesStayPendingAndAreWrittenInOrderWithTheirTimes) {
    base::ManualClock clock;
    License store(install.database(), clock, reports);
    store.stopWaitingForLocks();
    Sql other(install.database());
    const std::string before = platform::utcText(std::chrono::system_clock::to_time_t(clock.wallNow()));
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));

    testing::internal::CaptureStderr();
    EXPECT_TRUE(store.connect("alpha", 1, "editor"));
    EXPECT_TRUE(store.connect("alpha", 2, "editor"));
    EXPECT_EQ(store.confirm("alpha", 2), License::Confirmation::Confirmed);
    EXPECT_EQ(store.disconnect("alpha", 2), 1u);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors, "SQL error: database is locked (1 since the last report)\n");  // once, not per write
    EXPECT_EQ(store.pendingWrites(), 4u);
    // The table cannot be read: the listing shows the pending use, and keeps it registered.
    EXPECT_EQ(store.listOpenUses(), std::vector<std::string>{"alpha::editor::1::1"});
    EXPECT_EQ(store.registry(), (License::Registry{{"alpha", {1}}}));

    ASSERT_TRUE(other.exec("COMMIT"));
    clock.advance(std::chrono::milliseconds(1100));  // a START taken now would differ
    EXPECT_TRUE(store.connect("beta", 3, "draw"));   // the next write takes the pending ones first
    EXPECT_EQ(store.pendingWrites(), 0u);
    EXPECT_EQ(rows(), (std::vector<std::string>{"alpha|1|editor|1|1", "alpha|2|editor|1|0", "beta|3|draw|1|1"}));
    const auto starts = Sql(install.database()).rows("SELECT START, END FROM LICENSE ORDER BY ID");
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_GE(starts[0].substr(0, 19), before);
    EXPECT_LT(starts[0].substr(0, 19), starts[2].substr(0, 19));  // the original START, not the flush's
    // END at the time of the disconnect (its own START's second, or the next one on a slow run), not the flush's.
    EXPECT_GE(starts[1].substr(20), starts[1].substr(0, 19));
    EXPECT_LT(starts[1].substr(20), starts[2].substr(0, 19));
    EXPECT_EQ(store.listOpenUses(), (std::vector<std::string>{"alpha::editor::1::1", "beta::draw::3::1"}));
}

TEST_F(LicenseTest, ConcurrentRegistrationsOfOneProcessGiveOneTrue) {
    License store(install.database(), base::Clock::system(), reports);
    for (std::uint32_t pid = 1; pid <= 5; ++pid) {
        std::atomic<int> successes{0};
        std::barrier start(2);
        auto registerOnce = [&] {
            start.arrive_and_wait();
            if (store.connect("alpha", pid, "editor")) ++successes;
        };
        std::thread a(registerOnce), b(registerOnce);
        a.join();
        b.join();
        EXPECT_EQ(successes, 1) << "pid " << pid;
    }
    EXPECT_EQ(rows().size(), 5u);
}

// A purge ends a use at its last confirmation instead of erasing it: the history keeps every use.
TEST_F(LicenseTest, PurgeStaleEndsOpenRecordsOlderThanElevenMinutesAtTheirLastConfirmation) {
    License store(install.database(), base::Clock::system(), reports);
    insertOpen("inside", 1, "m", "-650 seconds");
    insertOpen("outside", 2, "m", "-670 seconds");
    insertEndedAYearAgo("ended", 3, "m");
    store.loadOpenUses();  // registers inside and outside
    const std::string ended = Sql(install.database()).value("SELECT END FROM LICENSE WHERE CLIENT = 'ended'");

    store.purgeStale();
    EXPECT_EQ(rows(), (std::vector<std::string>{"inside|1|m|1|1", "outside|2|m|1|0", "ended|3|m|1|0"}));
    EXPECT_EQ(Sql(install.database()).value("SELECT END = TIMESTAMP FROM LICENSE WHERE CLIENT = 'outside'"), "1");
    EXPECT_EQ(Sql(install.database()).value("SELECT END FROM LICENSE WHERE CLIENT = 'ended'"), ended);
    EXPECT_EQ(store.listOpenUses(), std::vector<std::string>{"inside::m::1::1"});
    EXPECT_EQ(store.registry(), (License::Registry{{"inside", {1}}}));  // the purge took the process out
    EXPECT_EQ(store.confirm("inside", 1), License::Confirmation::Confirmed);
}

// Times that cannot be trusted are found at start-up. A NULL, future or non-time TIMESTAMP counts as
// confirmed now, in memory and in the table, so that the next isconnect confirms the one open row; the
// purge ends every such use after 11 minutes of silence on a clock that never jumps, and no END comes
// before its START.
TEST_F(LicenseTest, UntrustedTimesCountAsConfirmedNowAndNoUseEndsBeforeItStarts) {
    { License made(install.database(), base::Clock::system(), reports); }
    Sql sql(install.database());
    ASSERT_TRUE(
        sql.exec("INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, START, TIMESTAMP) VALUES "
                 "('null', 1, 'm', 1, datetime('now', '-1 hour'), NULL), "
                 "('future', 2, 'm', 1, datetime('now', '-1 hour'), datetime('now', '+2 hours')), "
                 "('garbage', 3, 'm', 1, datetime('now', '-1 hour'), 'soon'), "
                 "('early', 4, 'm', 1, datetime('now', '+1 hour'), datetime('now')), "
                 "('fine', 5, 'm', 1, datetime('now'), datetime('now'))"));
    testing::internal::CaptureStderr();
    base::ManualClock clock;
    License store(install.database(), clock, reports);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("4 open usage records of "), std::string::npos) << said;
    EXPECT_NE(said.find("(ID 1, 2, 3, 4)"), std::string::npos) << said;
    const std::string open = "SELECT count(*) FROM LICENSE WHERE END IS NULL";
    EXPECT_EQ(sql.value("SELECT group_concat(CLIENT) FROM LICENSE WHERE TIMESTAMP BETWEEN datetime('now', "
                        "'-1 minute') AND datetime('now', '+1 minute') AND CLIENT <> 'fine' ORDER BY ID"),
              "null,future,garbage,early");
    for (const auto& [client, pid] :
         std::vector<std::pair<std::string, std::uint32_t>>{{"null", 1}, {"future", 2}, {"garbage", 3}, {"early", 4}}) {
        EXPECT_EQ(store.confirm(client, pid), License::Confirmation::Confirmed) << client;
    }
    EXPECT_EQ(sql.value(open), "5");  // one open row each
    store.purgeStale();
    EXPECT_EQ(sql.value(open), "5");
    passTheStaleLimitInSilence(clock);
    store.purgeStale();
    EXPECT_EQ(sql.value(open), "0");
    EXPECT_EQ(store.closed().stale, 5u);
    EXPECT_EQ(sql.value("SELECT count(*) FROM LICENSE WHERE END < START"), "0");
    EXPECT_EQ(sql.value("SELECT END = START FROM LICENSE WHERE CLIENT = 'early'"), "1");
}

// The pending-writes file is trusted line by line: what is no whole write is not applied, but kept with
// its reason beside it (appended to, never removed by the program).
TEST_F(LicenseTest, PendingFileLinesThatAreNoWriteAreKeptWithTheirReason) {
    { License made(install.database(), base::Clock::system(), reports); }
    const std::filesystem::path folder = install.root() / "License";
    const std::string bad =
        "2026-12-16 10:00:01\tupdate\tbad-kind\t2\teditor\n"
        "yesterday\tinsert\tbad-time\t3\teditor\n"
        "2026-12-16 10:00:02\tinsert\tcut\t4\tedi";
    std::ofstream(folder / "license-pending.txt", std::ios::binary)
        << "# comment\n2026-12-16 10:00:00\tinsert\tgood\t1\teditor\n"
        << bad;
    testing::internal::CaptureStderr();
    {
        License store(install.database(), base::Clock::system(), reports);
        EXPECT_EQ(store.listOpenUses(), std::vector<std::string>{"good::editor::1::1"});
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("3 lines are no usage write"), std::string::npos);
    EXPECT_EQ(rows(), std::vector<std::string>{"good|1|editor|1|1"});
    EXPECT_FALSE(std::filesystem::exists(folder / "license-pending.txt"));
    std::ostringstream rejected;
    rejected << std::ifstream(folder / "license-pending.rejected", std::ios::binary).rdbuf();
    EXPECT_EQ(rejected.str(),
              "no known kind of write\t2026-12-16 10:00:01\tupdate\tbad-kind\t2\teditor\n"
              "no time in the form YYYY-MM-DD HH:MM:SS\tyesterday\tinsert\tbad-time\t3\teditor\n"
              "no line end: the line was cut off\t2026-12-16 10:00:02\tinsert\tcut\t4\tedi\n");
}

// A FIFO or a device in the pending file's place is not read, so it neither holds the start up nor feeds it
// without end.
TEST_F(LicenseTest, PendingFileThatIsNoRegularFileIsNotRead) {
    { License made(install.database(), base::Clock::system(), reports); }
    const std::filesystem::path pending = install.root() / "License" / "license-pending.txt";
    ASSERT_EQ(::mkfifo(pending.c_str(), 0600), 0);
    testing::internal::CaptureStderr();
    {
        License store(install.database(), base::Clock::system(), reports);
        EXPECT_TRUE(store.listOpenUses().empty());
        EXPECT_TRUE(store.connect("alpha", 1, "editor"));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              pending.string() + ": is not a regular file; the writes it may hold are not applied\n");
    EXPECT_EQ(rows(), std::vector<std::string>{"alpha|1|editor|1|1"});
}

// A start that cannot store its pending file keeps what it could not read in the file; once the database
// takes the writes it read, the next start must apply only the rest, or it inserts those uses a second time.
TEST_F(LicenseTest, APendingFileLongerThanOneStartCanHoldIsAppliedOnceOverTwoStarts) {
    { License made(install.database(), base::Clock::system(), reports); }
    const std::filesystem::path database = install.database();
    const std::filesystem::path pending = install.root() / "License" / "license-pending.txt";
    const std::uint32_t total = License::kPendingLimit + 20000;
    std::deque<UsageWrite> writes;
    // Spread over a thousand clients, as a fleet's are: the processes of one client are a short list.
    for (std::uint32_t pid = 0; pid < total; ++pid)
        writes.push_back(
            {UsageWrite::Kind::Insert, "queued" + std::to_string(pid % 1000), pid, "editor", "2026-12-16 10:00:00"});
    std::ofstream(pending, std::ios::binary) << pendingfile::format(writes);
    writes.clear();
    // A folder where the database should be: nothing can be stored at this start.
    std::filesystem::rename(database, database.string() + ".away");
    std::filesystem::create_directory(database);

    testing::internal::CaptureStderr();
    {
        License store(install.database(), base::Clock::system(), reports);
        EXPECT_EQ(store.pendingWrites(), License::kPendingLimit);
        std::filesystem::remove(database);
        std::filesystem::rename(database.string() + ".away", database);
        // Any request brings the writer round (a new write would be dropped: the pending writes are full).
        EXPECT_EQ(store.confirm("nobody", 1), License::Confirmation::Unknown);
        EXPECT_EQ(store.pendingWrites(), 0u);
    }
    { License next(install.database(), base::Clock::system(), reports); }
    testing::internal::GetCapturedStderr();
    Sql sql(install.database());
    EXPECT_EQ(sql.value("SELECT count(*) FROM LICENSE WHERE CLIENT LIKE 'queued%'"), std::to_string(total));
    EXPECT_EQ(sql.value("SELECT count(DISTINCT PID) FROM LICENSE WHERE CLIENT LIKE 'queued%'"), std::to_string(total));
    EXPECT_FALSE(std::filesystem::exists(pending));
}

TEST_F(LicenseTest, PurgeOldUsesTheRetentionDays) {
    License store(install.database(), base::Clock::system(), reports);
    insertOpen("inside", 1, "m", "-47 hours");
    insertOpen("outside", 2, "m", "-49 hours");
    insertEndedAYearAgo("ended", 3, "m");
    store.setRetentionDays(2);
    store.purgeOld();

    // Ended now at its confirmation 49 hours ago, the second use has moved into the history with the one
    // ended a year ago.
    EXPECT_EQ(rows(), (std::vector<std::string>{"inside|1|m|1|1"}));
    EXPECT_EQ(Sql(store.historyPath()).rows("SELECT CLIENT, PID, MODULE, NCORES, END IS NULL FROM LICENSE ORDER BY ID"),
              (std::vector<std::string>{"outside|2|m|1|0", "ended|3|m|1|0"}));

    store.setRetentionDays(-5);
    EXPECT_EQ(store.retentionDays(), 0);
    insertOpen("recent", 4, "m", "-10 minutes");
    store.purgeOld();  // 0 days: only what the stale limit would close, never a use confirmed since
    // 0 days: what ended moves at once.
    EXPECT_EQ(rows(), (std::vector<std::string>{"recent|4|m|1|1"}));
    EXPECT_EQ(
        Sql(store.historyPath()).value("SELECT group_concat(CLIENT) FROM (SELECT CLIENT FROM LICENSE ORDER BY ID)"),
        "inside,outside,ended");

    store.setRetentionDays(2147483647);
    insertOpen("kept", 5, "m", "-10 years");
    testing::internal::CaptureStderr();
    store.purgeOld();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the largest count is simply no cutoff
    EXPECT_EQ(Sql(install.database()).value("SELECT count(*) FROM LICENSE WHERE END IS NULL"), "2");
}

// Each row with its values' types, so that a moved row is seen to be unchanged.
constexpr const char* kEveryRow =
    "SELECT ID, CLIENT, PID, typeof(PID), MODULE, NCORES, START, END, TIMESTAMP FROM LICENSE ORDER BY ID";

TEST_F(LicenseTest, RetentionMovesEveryOldEndedUseIntoTheHistoryOnce) {
    { License created(install.database(), base::Clock::system(), reports); }
    Sql sql(install.database());
    // Ended uses of 3.5 to 299.5 days ago, each an hour long; two open ones, the first begun long ago.
    ASSERT_TRUE(sql.exec(
        "WITH RECURSIVE age(n) AS (SELECT 3 UNION ALL SELECT n + 1 FROM age WHERE n < 299) "
        "INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, START, END, TIMESTAMP) SELECT 'pc' || (n % 7), n, 'm', 1, "
        "datetime('now', '-' || n || ' days', '-13 hours'), datetime('now', '-' || n || ' days', '-12 hours'), "
        "datetime('now', '-' || n || ' days', '-12 hours') FROM age"));
    insertOpen("open1", 1, "m", "-1 minutes");
    ASSERT_TRUE(sql.exec("UPDATE LICENSE SET START = datetime('now', '-200 days') WHERE CLIENT = 'open1'"));
    insertOpen("open2", 2, "m", "-2 minutes");
    const auto before = sql.rows(kEveryRow);

    License store(install.database(), base::Clock::system(), reports);
    store.setRetentionDays(100);
    store.purgeOld();

    const auto live = sql.rows(kEveryRow);
    const auto moved = Sql(store.historyPath()).rows(kEveryRow);
    EXPECT_EQ(moved.size(), 200u);  // 100.5 to 299.5 days old
    EXPECT_EQ(store.historyMoved(), 200u);
    EXPECT_EQ(store.historyUses(), 200);
    EXPECT_EQ(Sql(store.historyPath())
                  .value("SELECT count(*) FROM LICENSE WHERE TIMESTAMP >= datetime('now', "
                         "'-100 days') OR END IS NULL"),
              "0");
    std::vector<std::string> together(live);
    together.insert(together.end(), moved.begin(), moved.end());
    std::sort(together.begin(), together.end());
    auto all = before;
    std::sort(all.begin(), all.end());
    EXPECT_EQ(together, all);  // none lost, none in both, each row as it was
    EXPECT_EQ(store.confirm("open1", 1), License::Confirmation::Confirmed);
    EXPECT_EQ(store.confirm("open2", 2), License::Confirmation::Confirmed);
    EXPECT_EQ(sql.value("SELECT count(*) FROM LICENSE WHERE END IS NULL"), "2");
    EXPECT_EQ(std::filesystem::status(store.historyPath()).permissions(),
              std::filesystem::status(install.database()).permissions());
}

TEST_F(LicenseTest, HistoryDaysBoundWhatTheHistoryKeeps) {
    struct Case {
        std::int32_t days;
        const char* kept;  // the clients in the history afterwards
    } cases[] = {{0, ""}, {150, "d120"}, {-3, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.days);
        {
            License store(install.database(), base::Clock::system(), reports);
            insertEndedDaysAgo("d120", 120);
            insertEndedDaysAgo("d180", 180);
            insertEndedDaysAgo("d20", 20);
            store.setRetentionDays(100);
            store.setHistoryDays(c.days);
            EXPECT_EQ(store.historyDays(), std::max(c.days, 0));
            store.purgeOld();
            EXPECT_EQ(Sql(store.historyPath()).value("SELECT coalesce(group_concat(CLIENT), '') FROM LICENSE"), c.kept);
            EXPECT_EQ(Sql(install.database()).value("SELECT group_concat(CLIENT) FROM LICENSE"), "d20");
        }
        Sql(install.database()).exec("DELETE FROM LICENSE");
        for (const char* part : {"", "-wal", "-shm"})
            std::filesystem::remove(History::pathBeside(install.database()) + part);
    }
}

TEST_F(LicenseTest, ARetentionWithNothingToMoveMakesNoHistoryFile) {
    License store(install.database(), base::Clock::system(), reports);
    insertOpen("recent", 1, "m", "-1 minutes");
    store.purgeOld();
    EXPECT_FALSE(std::filesystem::exists(store.historyPath()));
    EXPECT_EQ(store.historyUses(), 0);
}

// A big move goes in steps with the requests served between them: clients connect and disconnect all along.
TEST_F(LicenseTest, RequestsAreServedWhileManyOldUsesMove) {
    using namespace std::chrono_literals;
    constexpr int kOldUses = 100000;
    { License created(install.database(), base::Clock::system(), reports); }
    ASSERT_TRUE(Sql(install.database())
                    .exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(kOldUses) +
                          ") INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, START, END, TIMESTAMP) SELECT 'old' || "
                          "(i % 50), i, 'm', 1, datetime('now', '-200 days'), datetime('now', '-200 days', '+' || (i "
                          "% 3600) || ' seconds'), datetime('now', '-200 days') FROM n"));
    License store(install.database(), base::Clock::system(), reports);
    store.setRetentionDays(100);
    std::atomic<bool> moving{true};
    std::atomic<int> servedDuringTheMove{0};
    std::atomic<std::int64_t> longestWaitMs{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
            const std::string name = "pc" + std::to_string(c);
            for (std::uint32_t pid = 1; moving; ++pid) {
                const auto began = std::chrono::steady_clock::now();
                store.connect(name, pid, "editor");
                store.disconnect(name, pid);
                const auto waited =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
                longestWaitMs = std::max<std::int64_t>(longestWaitMs, waited.count());
                // Served once the move has begun (it makes the history file first), before it ended.
                if (moving && std::filesystem::exists(store.historyPath())) ++servedDuringTheMove;
            }
        });
    }
    store.purgeOld();
    moving = false;
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(store.historyMoved(), static_cast<std::uint64_t>(kOldUses));
    EXPECT_GT(servedDuringTheMove, 0);
    // Only a bound no loaded machine reaches: the figure itself belongs to the benchmark.
    EXPECT_LT(longestWaitMs, 20000);
    EXPECT_EQ(Sql(install.database()).value("SELECT count(*) FROM LICENSE WHERE CLIENT LIKE 'old%'"), "0");
}

TEST_F(LicenseTest, PurgeWorkerStartsOnceAndStopsWithTheStore) {
    auto store = std::make_unique<License>(install.database(), base::Clock::system(), reports);
    store->setRetentionDays(0);
    insertOpen("old", 1, "m", "-1 day");
    store->startPurgeWorker(std::chrono::hours(1));
    store->startPurgeWorker(std::chrono::milliseconds(10));  // already started: no second, faster worker
    EXPECT_TRUE(store->purgeStarted());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(rows().size(), 1u);
    store.reset();  // must not wait the hour

    License fast(install.database(), base::Clock::system(), reports);
    fast.setRetentionDays(0);
    fast.startPurgeWorker(std::chrono::milliseconds(50));
    // Ended, and with 0 retention days moved into the history at once.
    const auto closed = [&] {
        if (!std::filesystem::exists(fast.historyPath())) return std::string("0");
        return Sql(fast.historyPath()).value("SELECT count(*) FROM LICENSE WHERE END IS NOT NULL");
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (closed() != "1" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(closed(), "1");
    EXPECT_EQ(Sql(install.database()).value("SELECT count(*) FROM LICENSE"), "0");
}

}  // namespace

namespace {

// The open records as the listing renders them, in table order.
std::vector<std::string> openLines(const std::string& database) {
    return Sql(database).rows(
        "SELECT CLIENT || '::' || MODULE || '::' || PID || '::' || NCORES FROM LICENSE WHERE END IS NULL ORDER BY ID");
}

}  // namespace

// A write that fails alone (here a trigger's constraint) stays pending with the writes of its process
// behind it; the others are stored all the same.
TEST_F(LicenseTest, AWriteThatFailsAloneKeepsOnlyItselfAndItsProcessPending) {
    License store(install.database(), base::Clock::system(), reports);
    ASSERT_TRUE(Sql(install.database())
                    .exec("CREATE TRIGGER REFUSE BEFORE INSERT ON LICENSE WHEN NEW.CLIENT = 'bad' "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(store.connect("good", 1, "m"));
    EXPECT_TRUE(store.connect("bad", 2, "m"));
    EXPECT_TRUE(store.connect("good", 3, "m"));
    EXPECT_EQ(store.confirm("bad", 2), License::Confirmation::Confirmed);  // waits behind its own insert
    EXPECT_EQ(store.confirm("good", 1), License::Confirmation::Confirmed);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("SQL error: refused"), std::string::npos);
    EXPECT_EQ(store.pendingWrites(), 2u);
    EXPECT_EQ(rows(), (std::vector<std::string>{"good|1|m|1|1", "good|3|m|1|1"}));

    ASSERT_TRUE(Sql(install.database()).exec("DROP TRIGGER REFUSE;"));
    EXPECT_TRUE(store.connect("later", 4, "m"));
    EXPECT_EQ(store.pendingWrites(), 0u);
    EXPECT_EQ(rows(), (std::vector<std::string>{"good|1|m|1|1", "good|3|m|1|1", "bad|2|m|1|1", "later|4|m|1|1"}));
    auto listed = store.listOpenUses(), stored = openLines(install.database());  // bad's record came late
    std::sort(listed.begin(), listed.end());
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(listed, stored);
}

// The SQLite backend underneath, every member handed on, for test backends that change a few; it has no
// history, as a backend of its own need not.
class SqliteBeneath : public UsageBackend {
public:
    SqliteBeneath(const std::string& path, const base::Clock& clock) : sqlite_(path, clock) {}
    base::Status open() override { return sqlite_.open(); }
    void close() override { sqlite_.close(); }
    bool isOpen() const override { return sqlite_.isOpen(); }
    bool unusable() const override { return sqlite_.unusable(); }
    bool stillTheSame() const override { return sqlite_.stillTheSame(); }
    void forgetTheLost() override { sqlite_.forgetTheLost(); }
    BackendResult loadOpenUses(OpenUses& uses, UntrustedTimes& untrusted) override {
        return sqlite_.loadOpenUses(uses, untrusted);
    }
    Commit commit(std::span<const UsageWrite> writes, HeldBack& held) override { return sqlite_.commit(writes, held); }
    BackendResult restore(std::span<const OpenUses::Use> uses) override { return sqlite_.restore(uses); }
    Module findModule(const std::string& client, std::uint32_t pid) override { return sqlite_.findModule(client, pid); }
    base::Result<std::unique_ptr<UsageSnapshot>> snapshotInto(const std::string& target) override {
        return sqlite_.snapshotInto(target);
    }
    bool wantsMaintenance() const override { return sqlite_.wantsMaintenance(); }
    bool needsMaintenanceNow() const override { return sqlite_.needsMaintenanceNow(); }
    base::Status maintain() override { return sqlite_.maintain(); }
    void maintainForExit() override { sqlite_.maintainForExit(); }
    std::uint64_t lockWaits() const override { return sqlite_.lockWaits(); }
    void stopWaitingForLocks() override { sqlite_.stopWaitingForLocks(); }

protected:
    SqliteBackend sqlite_;
};

// A backend that answers after the commit, as a database server does, on SQLite underneath, whose server a
// test sends away (every open and commit fails, as on a lost connection) and brings back.
class ServerLikeBackend final : public SqliteBeneath {
public:
    ServerLikeBackend(const std::string& path, const std::atomic<bool>& reachable)
        : SqliteBeneath(path, base::Clock::system()), reachable_(reachable) {}
    base::Status open() override {
        if (!reachable_) return base::Status::failure("no route to host");
        return sqlite_.open();
    }
    bool isOpen() const override { return reachable_ && sqlite_.isOpen(); }
    bool unusable() const override { return false; }
    bool answersAfterCommit() const override { return true; }
    bool stillTheSame() const override { return isOpen(); }
    void forgetTheLost() override {}
    Commit commit(std::span<const UsageWrite> writes, HeldBack& held) override {
        if (!reachable_) return Commit::nothingWritten(writes.size(), {BackendResult::Code::Failed, "connection lost"});
        return sqlite_.commit(writes, held);
    }
    Module findModule(const std::string& client, std::uint32_t pid) override {
        if (!reachable_) return {{BackendResult::Code::Failed, "connection lost"}, std::nullopt};
        return sqlite_.findModule(client, pid);
    }
    bool wantsMaintenance() const override { return false; }
    bool needsMaintenanceNow() const override { return false; }
    base::Status maintain() override { return {}; }
    void maintainForExit() override {}
    std::uint64_t lockWaits() const override { return 0; }
    void stopWaitingForLocks() override {}

private:
    const std::atomic<bool>& reachable_;
};

// Where requests are answered only after their commit, they wait while the database is away and are answered
// once it is back; a write that fails alone is no outage. At the exit those still waiting are given up
// unanswered, and their writes are neither written nor kept.
TEST_F(LicenseTest, RequestsThatWaitForTheCommitAreAnsweredOnlyAfterItAndGivenUpAtTheExit) {
    std::atomic<bool> reachable{true};
    testing::internal::CaptureStderr();
    {
        License store(install.database(), std::make_unique<ServerLikeBackend>(install.database(), reachable),
                      base::Clock::system(), reports);
        insertEndedAYearAgo("old", 5, "cam");
        EXPECT_TRUE(Sql(install.database())
                        .exec("CREATE TRIGGER REFUSE BEFORE INSERT ON LICENSE WHEN NEW.CLIENT = 'bad' "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
        EXPECT_TRUE(store.answersAfterCommit());
        EXPECT_TRUE(store.connect("good", 1, "m"));
        bool answered = false;
        EXPECT_TRUE(store.connect("bad", 2, "m", &answered));  // its transaction committed without it
        EXPECT_TRUE(answered);

        reachable = false;
        std::atomic<int> returned{0};
        bool connected = false;
        License::Confirmation confirmed{}, renewed{};
        std::jthread connecting([&] { store.connect("pc2", 2, "m", &connected), ++returned; });
        std::jthread confirming([&] { confirmed = store.confirm("good", 1), ++returned; });
        std::jthread renewing([&] { renewed = store.confirm("old", 5), ++returned; });
        EXPECT_TRUE(testsupport::eventually([&] { return store.waitingRequests() == 3 && !store.databaseUp(); }));
        EXPECT_EQ(returned, 0);             // none answered without its commit
        EXPECT_EQ(store.purgeStale(), 0u);  // a purge answers nobody: it waits for its try only
        reachable = true;
        connecting.join(), confirming.join(), renewing.join();
        EXPECT_TRUE(connected);
        EXPECT_EQ(confirmed, License::Confirmation::Confirmed);
        EXPECT_EQ(renewed, License::Confirmation::Renewed);
        EXPECT_TRUE(store.databaseUp());
        EXPECT_EQ(rows(), (std::vector<std::string>{"old|5|cam|1|0", "good|1|m|1|1", "pc2|2|m|1|1", "old|5|cam|1|1"}));

        reachable = false;
        bool lateAnswered = true;
        License::Confirmation lateConfirmed{};
        std::jthread late([&] { store.connect("pc3", 3, "m", &lateAnswered); });
        std::jthread lateLookup([&] { lateConfirmed = store.confirm("gone", 9); });
        EXPECT_TRUE(testsupport::eventually([&] { return store.waitingRequests() == 2; }));
        store.stopWaitingForDatabase();
        late.join(), lateLookup.join();
        EXPECT_FALSE(lateAnswered);
        EXPECT_EQ(lateConfirmed, License::Confirmation::Unanswered);
        // The acknowledged write that failed alone is written at the exit; the unanswered one is not.
        reachable = true;
        ASSERT_TRUE(Sql(install.database()).exec("DROP TRIGGER REFUSE;"));
        EXPECT_TRUE(store.close());
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("SQL error: refused"), std::string::npos) << said;
    EXPECT_NE(said.find("The usage database " + install.database() + " cannot be reached: no route to host; "),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("2 requests were not answered"), std::string::npos) << said;
    EXPECT_EQ(rows(), (std::vector<std::string>{"old|5|cam|1|0", "good|1|m|1|1", "pc2|2|m|1|1", "old|5|cam|1|1",
                                                "bad|2|m|1|1"}));
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::path(install.database()).parent_path() / "license-pending.txt"));
}

TEST_F(LicenseTest, PendingFileKeepsEveryByteOfEveryWrite) {
    const std::deque<UsageWrite> writes = {
        {UsageWrite::Kind::Insert, "tab\there", 0xFFFFFFFFu, "line\r\nend\\x", "2026-12-16 10:00:00"},
        {UsageWrite::Kind::Confirm, "esc\x1b bel\x07 del\x7f", 7, "", "2026-12-16 10:00:01"},
        {UsageWrite::Kind::End, "\xC3\xA4\xFF", 8, "", "2026-12-16 10:00:02"},
        {UsageWrite::Kind::Close, "", 0, "", "2026-12-16 09:49:00"},
    };
    const std::string text = pendingfile::format(writes);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);  // a comment, then one line each
    std::size_t unreadable = 0;
    const auto back = pendingfile::parse(text + "not a write\n2026\tinsert\tx\tnot a pid\tm\n", unreadable);
    EXPECT_EQ(unreadable, 2u);
    ASSERT_EQ(back.size(), writes.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(back[i].kind, writes[i].kind);
        EXPECT_EQ(back[i].client, writes[i].client);
        EXPECT_EQ(back[i].pid, writes[i].pid);
        EXPECT_EQ(back[i].module, writes[i].module);
        EXPECT_EQ(back[i].time, writes[i].time);
    }
}

// The listing comes from memory; after any mix of requests and purges it equals the table.
TEST_F(LicenseTest, ListingEqualsTheOpenRecordsAfterARandomMix) {
    License store(install.database(), base::Clock::system(), reports);
    for (int i = 0; i < 20; ++i) insertOpen("old" + std::to_string(i % 4), i, "m", i % 2 ? "-20 minutes" : "-1 minute");
    store.loadOpenUses();
    std::mt19937 random(7);
    for (int step = 0; step < 600; ++step) {
        const std::string client = "c" + std::to_string(random() % 5);
        const auto pid = static_cast<std::uint32_t>(random() % 8);
        switch (random() % 6) {
            case 0:
            case 1:
                store.connect(client, pid, "m" + std::to_string(random() % 3));
                break;
            case 2:
            case 5:
                store.confirm(client, pid);  // a renewal looks up between the writes
                break;
            case 3:
                store.disconnect(client, pid);
                break;
            default:
                store.purgeStale();
                break;
        }
    }
    EXPECT_EQ(Sql(install.database()).value("SELECT count(*) FROM LICENSE WHERE CLIENT LIKE 'old%' AND END IS NULL"),
              "10");
    EXPECT_EQ(store.listOpenUses(), openLines(install.database()));
    License::Registry fromTable;
    for (const std::string& line : openLines(install.database())) {
        const std::string client = line.substr(0, line.find("::"));
        const auto pid = parseProcessId(line.substr(line.rfind("::", line.size() - 4) + 2));
        auto& pids = fromTable[client];
        if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
    }
    EXPECT_EQ(store.registry(), fromTable);
}

namespace {

// What the writer tells a monitor: when it last committed, and how long its oldest write not stored yet
// has waited, both while a foreign lock holds it up and while failed writes stay pending.
TEST_F(LicenseTest, WriterTellsItsLastCommitAndTheAgeOfItsOldestUnstoredWrite) {
    using namespace std::chrono_literals;
    base::ManualClock clock;
    // The clock turned by age once the write is decided: once the writer holds it, that is its age.
    auto ageReaches = [&clock](License& store, std::chrono::nanoseconds age) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (store.pendingWrites() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        clock.advance(age);
        while (store.oldestPendingWriteAge() < age && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        return store.oldestPendingWriteAge() >= age;
    };
    License store(install.database(), clock, reports);
    EXPECT_EQ(store.lastCommitTime(), std::chrono::system_clock::time_point());
    EXPECT_EQ(store.oldestPendingWriteAge(), 0ns);
    const auto start = clock.wallNow();
    ASSERT_TRUE(store.connect("alpha", 1, "editor"));
    const auto committed = store.lastCommitTime();
    EXPECT_GE(committed, start);
    EXPECT_EQ(store.oldestPendingWriteAge(), 0ns);

    Sql other(install.database());
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
    std::thread waiting([&] { store.connect("alpha", 2, "editor"); });
    EXPECT_TRUE(ageReaches(store, 1500ms));  // while the writer waits for the lock
    EXPECT_EQ(store.lastCommitTime(), committed);
    ASSERT_TRUE(other.exec("COMMIT"));
    waiting.join();
    EXPECT_EQ(store.oldestPendingWriteAge(), 0ns);
    EXPECT_GT(store.lastCommitTime(), committed);

    store.stopWaitingForLocks();
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(store.connect("beta", 3, "draw"));  // fails, stays pending
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(store.pendingWrites(), 1u);
    EXPECT_TRUE(ageReaches(store, 100ms));
    ASSERT_TRUE(other.exec("COMMIT"));
    ASSERT_EQ(store.confirm("beta", 3), License::Confirmation::Confirmed);  // takes the pending one first
    EXPECT_EQ(store.pendingWrites(), 0u);
    EXPECT_EQ(store.oldestPendingWriteAge(), 0ns);
}

}  // namespace

namespace {

// The database as the file alone holds it, without its log: what a checkpoint has copied into it.
std::string rowsInTheFileAlone(const std::string& database, const std::string& sql) {
    const std::string copy = database + ".alone";
    std::filesystem::copy_file(database, copy, std::filesystem::copy_options::overwrite_existing);
    std::string value = Sql(copy).value(sql);
    std::filesystem::remove(copy);
    std::filesystem::remove(copy + "-wal");
    std::filesystem::remove(copy + "-shm");
    return value;
}

TEST_F(LicenseTest, ADatabaseOfAnEarlierVersionIsSwitchedToTheLogAndKeepsEveryRow) {
    {
        Sql earlier(install.database());
        ASSERT_EQ(earlier.value("PRAGMA journal_mode=DELETE"), "delete");
        ASSERT_TRUE(earlier.exec(usagetable::kCreateTable));
    }
    insertOpen("pc01", 1, "editor", "-1 minute");
    insertEndedAYearAgo("pc02", 2, "viewer");
    {
        License store(install.database(), base::Clock::system(), reports);
        EXPECT_EQ(Sql(install.database()).value("PRAGMA journal_mode"), "wal");
        EXPECT_EQ(store.listOpenUses(), (std::vector<std::string>{"pc01::editor::1::1"}));
        EXPECT_TRUE(store.connect("pc03", 3, "editor"));
    }
    // The exit emptied the log into the file and kept the log's files for readers who cannot make them
    // (a connection that may write removes them as it closes, as SQLite does).
    ASSERT_TRUE(std::filesystem::exists(install.database() + "-wal"));
    EXPECT_EQ(std::filesystem::file_size(install.database() + "-wal"), 0u);
    EXPECT_TRUE(std::filesystem::exists(install.database() + "-shm"));
    EXPECT_EQ(rowsInTheFileAlone(install.database(), "SELECT count(*) FROM LICENSE"), "3");
    EXPECT_EQ(rows(), (std::vector<std::string>{"pc01|1|editor|1|1", "pc02|2|viewer|1|0", "pc03|3|editor|1|1"}));
}

// A reader keeps its snapshot while the writer commits beside it: no request waits for the reader, and
// once it lets go the writer copies the log into the file.
TEST_F(LicenseTest, AReaderHoldingItsReadNeitherWaitsForTheWriterNorHoldsItUp) {
    License store(install.database(), base::Clock::system(), reports);
    ASSERT_TRUE(store.connect("before", 1, "editor"));
    Sql reader(install.database());
    ASSERT_TRUE(reader.exec("BEGIN"));
    ASSERT_EQ(reader.value("SELECT count(*) FROM LICENSE"), "1");

    constexpr int kClients = 8;
    constexpr int kConnects = 25;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&store, c] {
            for (int n = 0; n < kConnects; ++n) store.connect("pc" + std::to_string(c), n, "editor");
        });
    }
    for (auto& client : clients) client.join();                    // every connect committed while the read is held
    EXPECT_EQ(reader.value("SELECT count(*) FROM LICENSE"), "1");  // its snapshot, unchanged
    EXPECT_EQ(Sql(install.database()).value("SELECT count(*) FROM LICENSE"), std::to_string(1 + kClients * kConnects));
    ASSERT_TRUE(reader.exec("COMMIT"));

    const std::string all = std::to_string(1 + kClients * kConnects);
    for (int i = 0; i < 600 && rowsInTheFileAlone(install.database(), "SELECT count(*) FROM LICENSE") != all; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(rowsInTheFileAlone(install.database(), "SELECT count(*) FROM LICENSE"), all);
}

// A START that lies ahead (a clock stepped back, another program) is brought back to the moment its use
// is ended, whatever ends it: no END lies after that moment, and none before its START. The report of
// such rows at start-up stays.
TEST(LicenseEndTest, AUseStartedAheadEndsAtTheMomentItIsEnded) {
    using namespace std::chrono_literals;
    SteadyAheadClock clock;
    struct Case {
        const char* how;
        const char* confirmed;  // TIMESTAMP when the store starts
        const char* later;      // what another program writes once the store runs, or nullptr
        std::function<void(License&)> end;
        const char* leftOpen;  // open rows afterwards
    } cases[] = {
        {"stale purge", "-1 hour", nullptr, [](License& store) { store.purgeStale(); }, "0"},
        {"retention purge", "-3 days", nullptr,
         [](License& store) {
             store.setRetentionDays(2);
             store.purgeOld();
         },
         "0"},
        {"silence", "+0 seconds", nullptr,
         [&clock](License& store) {
             clock.moveSteady(12min);
             store.purgeStale();
         },
         "0"},
        {"silence with a TIMESTAMP set ahead", "+0 seconds",
         "UPDATE LICENSE SET TIMESTAMP = datetime('now', '+2 days')",
         [&clock](License& store) {
             clock.moveSteady(12min);
             store.purgeStale();
         },
         "0"},
        {"disconnect", "+0 seconds", nullptr, [](License& store) { EXPECT_EQ(store.disconnect("ahead", 1), 1u); }, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        TempInstall install;
        { License made(install.database(), base::Clock::system(), reports); }
        Sql sql(install.database());
        const std::string confirmed = std::string("datetime('now', '") + c.confirmed + "')";
        ASSERT_TRUE(
            sql.exec("INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, START, TIMESTAMP) VALUES "
                     "('ahead', 1, 'm', 1, datetime('now', '+1 day'), " +
                     confirmed +
                     "), "
                     "('usual', 2, 'm', 1, datetime('now', '-4 days'), " +
                     confirmed + ")"));
        testing::internal::CaptureStderr();
        License store(install.database(), clock, reports);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("1 open usage records of "), std::string::npos) << said;
        EXPECT_NE(said.find("lies in the future (ID 1)"), std::string::npos) << said;
        if (c.later != nullptr) {
            ASSERT_TRUE(sql.exec(c.later));
        }

        const std::string before = Sql(":memory:").value("SELECT datetime('now')");
        c.end(store);
        const std::string after = Sql(":memory:").value("SELECT datetime('now')");
        const auto ended = sql.rows("SELECT START, END FROM LICENSE WHERE CLIENT = 'ahead'");
        ASSERT_EQ(ended.size(), 1u);
        const std::string start = ended[0].substr(0, ended[0].find('|'));
        const std::string end = ended[0].substr(ended[0].find('|') + 1);
        EXPECT_EQ(start, end);
        EXPECT_GE(end, before);
        EXPECT_LE(end, after);
        // A use that started before its last confirmation still ends there (a TIMESTAMP ahead is no
        // confirmation: then at the purge); a disconnect leaves it open. The retention moves it into the history.
        Sql history(History::pathBeside(install.database()));
        Sql& usual = std::string(c.how) == "retention purge" ? history : sql;
        EXPECT_EQ(usual.value("SELECT END IS NULL OR (END >= START AND END <= '" + after +
                              "' AND (END = TIMESTAMP OR " + "(TIMESTAMP > '" + after + "' AND END >= '" + before +
                              "'))) FROM LICENSE WHERE CLIENT = 'usual'"),
                  "1");
        EXPECT_EQ(sql.value("SELECT count(*) FROM LICENSE WHERE END IS NULL"), c.leftOpen);
    }
}

}  // namespace

namespace {

// A PID that another program wrote beyond 32 bits, as a fraction or as text names the process of its
// low 32 bits, as requests name it: loaded at start, it is confirmed, ended and renewed by that pid, and
// its neighbours are left alone.
TEST(LicenseProcessIdTest, AStoredPidNamesTheProcessOfItsLow32Bits) {
    using namespace std::chrono_literals;
    struct Case {
        const char* stored;  // as SQL writes it
        std::uint32_t pid;
    } cases[] = {
        {"4294967297", 1},
        {"-1", 0xFFFFFFFFu},
        {"-4294967295", 1},
        {"8589934594", 2},
        {"2147483648", 0x80000000u},
        {"-2147483649", 0x7FFFFFFFu},
        {"9223372036854775807", 0xFFFFFFFFu},
        {"'7 wide'", 7},
        {"5.5", 5},
        {"-3.5", 0xFFFFFFFDu},
        {"4242", 4242},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        TempInstall install;
        { License made(install.database(), base::Clock::system(), reports); }
        Sql sql(install.database());
        const std::string neighbour = std::to_string(static_cast<std::int32_t>(c.pid + 1));
        ASSERT_TRUE(sql.exec(
            "INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, START, TIMESTAMP) VALUES "
            "('pc', " +
            std::string(c.stored) +
            ", 'odd', 1, datetime('now', '-5 minutes'), datetime('now', '-5 minutes')), "
            "('pc', " +
            neighbour +
            ", 'next', 1, datetime('now', '-5 minutes'), datetime('now', '-5 minutes')), "
            "('quiet', " +
            std::string(c.stored) + ", 'odd', 1, datetime('now', '-5 minutes'), datetime('now', '-5 minutes'))"));
        base::ManualClock clock;
        License store(install.database(), clock, reports);
        EXPECT_TRUE(store.registry().at("pc").size() == 2 && store.registry().at("pc")[0] == c.pid);
        const std::string fresh = "TIMESTAMP >= datetime('now', '-1 minute')";

        EXPECT_EQ(store.confirm("pc", c.pid), License::Confirmation::Confirmed);
        EXPECT_EQ(sql.rows("SELECT MODULE || '|' || (" + fresh + ") || '|' || (END IS NULL) FROM LICENSE ORDER BY ID"),
                  (std::vector<std::string>{"odd|1|1", "next|0|1", "odd|0|1"}));
        EXPECT_EQ(store.disconnect("pc", c.pid), 1u);
        EXPECT_EQ(sql.rows("SELECT MODULE || '|' || (END IS NULL) FROM LICENSE ORDER BY ID"),
                  (std::vector<std::string>{"odd|0", "next|1", "odd|1"}));
        EXPECT_EQ(store.confirm("pc", c.pid), License::Confirmation::Renewed);  // from the ended record's module
        EXPECT_EQ(sql.value("SELECT MODULE || '|' || (PID & 4294967295) FROM LICENSE WHERE ID = 4"),
                  "odd|" + std::to_string(c.pid));
        // The silent ones expire by their pid too.
        passTheStaleLimitInSilence(clock);
        store.purgeStale();
        EXPECT_EQ(sql.value("SELECT count(*) FROM LICENSE WHERE END IS NULL"), "0");
        EXPECT_TRUE(store.listOpenUses().empty());
    }
    // With only the store's own values open, an ended record written otherwise still gives its module.
    TempInstall install;
    { License made(install.database(), base::Clock::system(), reports); }
    Sql sql(install.database());
    ASSERT_TRUE(
        sql.exec("INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, END) VALUES ('pc', 4294967297, 'odd', 1, "
                 "datetime('now')), ('pc', 2, 'own', 1, NULL)"));
    License store(install.database(), base::Clock::system(), reports);
    EXPECT_EQ(store.confirm("pc", 1), License::Confirmation::Renewed);
    EXPECT_EQ(store.confirm("pc", 2), License::Confirmation::Confirmed);
    EXPECT_EQ(store.listOpenUses(), (std::vector<std::string>{"pc::own::2::1", "pc::odd::1::1"}));
}

}  // namespace

namespace {

// Writes held up by another process's lock are pending as much as those that failed: queued, being
// written, or kept after a failure, the count shows them all until they are stored.
TEST(LicensePendingTest, WritesWaitingForAForeignLockCountAsPending) {
    using namespace std::chrono_literals;
    TempInstall install;
    License store(install.database(), base::Clock::system(), reports);
    Sql other(install.database());
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
    constexpr std::uint32_t kWrites = 6;
    std::vector<std::thread> clients;
    for (std::uint32_t pid = 1; pid <= kWrites; ++pid) {
        clients.emplace_back([&store, pid] { store.connect("pc", pid, "editor"); });
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (store.pendingWrites() < kWrites && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(store.pendingWrites(), kWrites);
    EXPECT_EQ(store.listOpenUses().size(), kWrites);  // decided, and shown, while they wait

    ASSERT_TRUE(other.exec("COMMIT"));
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(store.pendingWrites(), 0u);
    EXPECT_EQ(Sql(install.database()).value("SELECT count(*) FROM LICENSE WHERE END IS NULL"), std::to_string(kWrites));
}

}  // namespace

namespace {

// The SQLite backend tells what a commit came to in the store's own terms: a write refused by a
// constraint fails alone and holds its process's later writes back, another process's lock is Busy, a
// file that is no database Failed; a lookup without a record is Done without a module.
TEST(SqliteBackendTest, ResultsComeInTheStoresOwnTerms) {
    using Code = BackendResult::Code;
    TempInstall install;
    base::ManualClock clock;
    SqliteBackend backend(install.database(), clock);
    backend.stopWaitingForLocks();  // another process's lock fails at once
    ASSERT_TRUE(backend.open().ok());
    ASSERT_TRUE(Sql(install.database())
                    .exec("CREATE TRIGGER REFUSE BEFORE INSERT ON LICENSE WHEN NEW.CLIENT = 'bad' "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    const std::string now = platform::utcText(std::chrono::system_clock::to_time_t(clock.wallNow()));
    auto write = [&](UsageWrite::Kind kind, const std::string& client, std::uint32_t pid) {
        return UsageWrite{kind, client, pid, "m", now, clock.steadyNow()};
    };
    const std::vector<UsageWrite> writes{
        write(UsageWrite::Kind::Insert, "good", 1), write(UsageWrite::Kind::Insert, "bad", 2),
        write(UsageWrite::Kind::Confirm, "bad", 2), write(UsageWrite::Kind::Insert, "good", 3),
        write(UsageWrite::Kind::Close, {}, 0)};
    HeldBack held;
    const UsageBackend::Commit committed = backend.commit(writes, held);
    EXPECT_EQ(committed.result.code, Code::Done);
    EXPECT_EQ(committed.kept, (std::vector<bool>{false, true, true, false, false}));
    ASSERT_EQ(committed.failures.size(), 1u);
    EXPECT_NE(committed.failures[0].find("refused"), std::string::npos) << committed.failures[0];
    EXPECT_TRUE(held.holds(writes[2]));
    EXPECT_EQ(Sql(install.database()).rows("SELECT CLIENT || PID FROM LICENSE ORDER BY ID"),
              (std::vector<std::string>{"good1", "good3"}));

    const UsageBackend::Module found = backend.findModule("good", 3);
    EXPECT_EQ(found.result.code, Code::Done);
    EXPECT_EQ(found.module, std::optional<std::string>("m"));
    const UsageBackend::Module none = backend.findModule("nobody", 1);
    EXPECT_EQ(none.result.code, Code::Done);
    EXPECT_EQ(none.module, std::nullopt);

    Sql other(install.database());
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
    HeldBack fresh;
    const UsageBackend::Commit locked = backend.commit(std::vector{write(UsageWrite::Kind::Insert, "good", 4)}, fresh);
    EXPECT_EQ(locked.result.code, Code::Busy);
    EXPECT_EQ(locked.kept, std::vector<bool>{true});
    ASSERT_TRUE(other.exec("COMMIT"));

    const std::string garbage = (install.root() / "License" / "garbage.db").string();
    std::ofstream(garbage) << std::string(4096, 'x');
    SqliteBackend broken(garbage, clock);
    EXPECT_FALSE(broken.open().ok());
    EXPECT_TRUE(broken.unusable());
    HeldBack unheld;
    EXPECT_EQ(broken.commit(writes, unheld).result.code, Code::Failed);
}

// The history move in the backend's steps: each step takes at most its limit and says whether more is left,
// the last one purges what the history keeps no longer, and every step tells the uses the history holds.
TEST(SqliteBackendTest, MovesIntoTheHistoryStepByStep) {
    TempInstall install;
    SqliteBackend backend(install.database(), base::Clock::system());
    ASSERT_TRUE(backend.open().ok());
    Sql sql(install.database());
    for (const int days : {300, 200, 150, 5}) {
        const std::string ago = "datetime('now', '-" + std::to_string(days) + " days')";
        ASSERT_TRUE(sql.exec("INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, START, END, TIMESTAMP) VALUES ('d" +
                             std::to_string(days) + "', 1, 'm', 1, " + ago + ", " + ago + ", " + ago + ")"));
    }
    const auto ago = [](int days) { return platform::utcText(std::time(nullptr) - std::time_t{days} * 86400); };
    std::vector<std::size_t> moved;
    UsageBackend::HistoryStep step;
    for (int steps = 0; steps < 10; ++steps) {
        step = backend.moveToHistory(ago(100), ago(250), 1);
        ASSERT_TRUE(step.supported);
        ASSERT_TRUE(step.result.done()) << step.result.message;
        moved.push_back(step.moved);
        if (!step.more) break;
    }
    EXPECT_FALSE(step.more);
    // d300 is older than the history keeps: taken, never copied.
    EXPECT_EQ(moved, (std::vector<std::size_t>{0, 1, 1, 0}));
    EXPECT_EQ(step.held, 2);
    EXPECT_EQ(sql.value("SELECT group_concat(CLIENT) FROM LICENSE"), "d5");
    EXPECT_EQ(Sql(History::pathBeside(install.database()))
                  .value("SELECT group_concat(CLIENT) FROM (SELECT CLIENT FROM LICENSE ORDER BY ID)"),
              "d200,d150");

    // The history keeps less now: the step after the moves purges it.
    step = backend.moveToHistory(ago(100), ago(175), 1000);
    EXPECT_TRUE(step.result.done()) << step.result.message;
    EXPECT_TRUE(step.changed);
    EXPECT_EQ(step.held, 1);
}

// A backend of its own that has no history, the SQLite one underneath doing the rest.
class NoHistoryBackend final : public SqliteBeneath {
public:
    using SqliteBeneath::SqliteBeneath;
};

// On a backend without a history the retention ends old uses and leaves them where they are.
TEST(SqliteBackendTest, ABackendWithoutAHistoryKeepsTheEndedUses) {
    TempInstall install;
    Sql sql(install.database());
    ASSERT_TRUE(sql.exec(usagetable::kCreateTable));
    ASSERT_TRUE(
        sql.exec("INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, START, TIMESTAMP) VALUES ('old', 1, 'm', 1, "
                 "datetime('now', '-1 year'), datetime('now', '-1 year'))"));
    {
        License store(install.database(), std::make_unique<NoHistoryBackend>(install.database(), base::Clock::system()),
                      base::Clock::system(), reports);
        store.setRetentionDays(100);
        store.purgeOld();
        EXPECT_EQ(store.closed().retention, 1u);
        EXPECT_EQ(store.historyUses(), 0);
        EXPECT_EQ(store.historyMoved(), 0u);
    }
    EXPECT_EQ(sql.value("SELECT CLIENT || (END IS NOT NULL) FROM LICENSE"), "old1");
    EXPECT_FALSE(std::filesystem::exists(History::pathBeside(install.database())));
}

}  // namespace

namespace {

// The SQLite backend underneath, with every commit's clients noted in order; a commit of heldClient waits
// until released, as a commit on slow storage would.
class HeldCommitBackend final : public SqliteBeneath {
public:
    HeldCommitBackend(const std::string& path, std::string heldClient)
        : SqliteBeneath(path, base::Clock::system()), heldClient_(std::move(heldClient)) {}
    Commit commit(std::span<const UsageWrite> writes, HeldBack& held) override {
        std::vector<std::string> clients;
        for (const UsageWrite& write : writes) clients.push_back(write.client);
        {
            std::unique_lock lock(mutex_);
            commits_.push_back(clients);
            if (std::find(clients.begin(), clients.end(), heldClient_) != clients.end()) {
                holding_ = true;
                changed_.notify_all();
                changed_.wait(lock, [this] { return released_; });
                holding_ = false;
            }
        }
        return sqlite_.commit(writes, held);
    }

    bool holding() {
        std::lock_guard lock(mutex_);
        return holding_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::vector<std::vector<std::string>> commits() {
        std::lock_guard lock(mutex_);
        return commits_;
    }

private:
    const std::string heldClient_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<std::string>> commits_;
    bool holding_ = false;
    bool released_ = false;
};

// Every request that queues while a commit runs joins the very next commit, all of them in it: none is
// left for a later one, whatever their number and kind.
TEST(LicenseWriterTest, RequestsQueuedDuringACommitAllJoinTheNextOne) {
    TempInstall install;
    {
        License seed(install.database(), base::Clock::system(), reports);
        for (std::uint32_t pid = 1; pid <= 6; ++pid) ASSERT_TRUE(seed.connect("old", pid, "editor"));
    }
    auto owned = std::make_unique<HeldCommitBackend>(install.database(), "slow");
    HeldCommitBackend& backend = *owned;
    License store(install.database(), std::move(owned), base::Clock::system(), reports);
    const std::size_t before = backend.commits().size();

    std::thread held([&store] { store.connect("slow", 1, "editor"); });
    const bool holding = testsupport::eventually([&] { return backend.holding(); });
    constexpr std::uint32_t kQueued = 6;
    std::vector<std::thread> clients;
    for (std::uint32_t pid = 1; pid <= kQueued; ++pid) {
        clients.emplace_back([&store, pid] {
            if (pid % 3 == 0) {
                store.confirm("old", pid);
            } else {
                store.connect("pc" + std::to_string(pid), pid, "editor");
            }
        });
    }
    // The held one, the others queued behind it.
    const bool queued = holding && testsupport::eventually([&] {
                            return store.queuedRequests() == kQueued && store.pendingWrites() == 1 + kQueued;
                        });
    backend.release();
    held.join();
    for (std::thread& client : clients) client.join();
    ASSERT_TRUE(holding);
    ASSERT_TRUE(queued);

    const std::vector<std::vector<std::string>> commits = backend.commits();
    ASSERT_EQ(commits.size(), before + 2);
    EXPECT_EQ(commits[before], std::vector<std::string>{"slow"});
    std::vector<std::string> next = commits[before + 1];
    std::sort(next.begin(), next.end());
    EXPECT_EQ(next, (std::vector<std::string>{"old", "old", "pc1", "pc2", "pc4", "pc5"}));
    EXPECT_EQ(store.pendingWrites(), 0u);
    EXPECT_EQ(Sql(install.database()).value("SELECT count(*) FROM LICENSE WHERE END IS NULL"), "11");
}

// A renewal in a batch commits with the batch's writes: the requests beside it wait for one sync, not two.
// One whose process has a write in the batch looks after that write, and commits after it.
TEST(LicenseWriterTest, ARenewalCommitsWithTheBatchItJoins) {
    TempInstall install;
    {
        License seed(install.database(), base::Clock::system(), reports);
        ASSERT_TRUE(seed.connect("gone", 7, "viewer"));
        ASSERT_EQ(seed.disconnect("gone", 7), 1u);
        ASSERT_TRUE(seed.connect("back", 8, "player"));
    }
    auto owned = std::make_unique<HeldCommitBackend>(install.database(), "slow");
    HeldCommitBackend& backend = *owned;
    License store(install.database(), std::move(owned), base::Clock::system(), reports);
    const std::size_t before = backend.commits().size();

    std::thread held([&store] { store.connect("slow", 1, "editor"); });
    bool queued = testsupport::eventually([&] { return backend.holding(); });
    License::Confirmation renewedGone = License::Confirmation::Unknown;
    License::Confirmation renewedBack = License::Confirmation::Unknown;
    // One after the other into the queue, so that "back" is ended before it asks again.
    const std::vector<std::function<void()>> requests{
        [&] { renewedGone = store.confirm("gone", 7); },
        [&] { store.connect("pc", 1, "editor"); },
        [&] { store.disconnect("back", 8); },
        [&] { renewedBack = store.confirm("back", 8); },
    };
    std::vector<std::thread> clients;
    for (const auto& request : requests) {
        clients.emplace_back(request);
        const std::size_t count = clients.size();
        queued = queued && testsupport::eventually([&] { return store.queuedRequests() == count; });
    }
    backend.release();
    held.join();
    for (std::thread& client : clients) client.join();
    ASSERT_TRUE(queued);

    EXPECT_EQ(renewedGone, License::Confirmation::Renewed);
    EXPECT_EQ(renewedBack, License::Confirmation::Renewed);
    const std::vector<std::vector<std::string>> commits = backend.commits();
    ASSERT_EQ(commits.size(), before + 3);
    std::vector<std::string> batch = commits[before + 1];
    std::sort(batch.begin(), batch.end());
    EXPECT_EQ(batch, (std::vector<std::string>{"back", "gone", "pc"}));
    EXPECT_EQ(commits[before + 2], std::vector<std::string>{"back"});
    // Each renewal took the module of its process's record.
    EXPECT_EQ(Sql(install.database()).rows("SELECT CLIENT, MODULE FROM LICENSE WHERE END IS NULL ORDER BY CLIENT"),
              (std::vector<std::string>{"back|player", "gone|viewer", "pc|editor", "slow|editor"}));
}

}  // namespace
