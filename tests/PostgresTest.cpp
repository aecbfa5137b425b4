// The libpq wrapper and the usage records in PostgreSQL, against a real server of the tests' own
// (PgCluster.h). Every write is run on the SQLite store as well, on the same rows, and both tables must end
// up alike: the PostgreSQL class keeps the SQLite class's rules.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PgCluster.h"
#include "db/PgUsageTable.h"
#include "db/Postgres.h"
#include "platform/LocalTime.h"
#include "store/OpenUses.h"
#include "store/PgUsageDatabase.h"
#include "store/SqliteBackend.h"

namespace {

TEST(PgUri, PasswordsAreNeverShown) {
    struct Case {
        std::string given;
        std::string shown;
    };
    for (const Case& c : std::vector<Case>{
             {"postgresql://tally:s3cret@db1/usage", "postgresql://tally:***@db1/usage"},
             {"postgres://tally:s3cret@db1:5432,db2:5432/usage?target_session_attrs=read-write",
              "postgres://tally:***@db1:5432,db2:5432/usage?target_session_attrs=read-write"},
             {"postgresql://tally@db1/usage?sslmode=require&password=s3cret&connect_timeout=5",
              "postgresql://tally@db1/usage?sslmode=require&password=***&connect_timeout=5"},
             {"postgresql://db1/usage?password=s3cret", "postgresql://db1/usage?password=***"},
             {"host=db1 password=s3cret dbname=usage", "host=db1 password=*** dbname=usage"},
             {"host=db1 password = 's3 cret' dbname=usage", "host=db1 password = *** dbname=usage"},
             {"postgresql://tally@db1/usage", "postgresql://tally@db1/usage"},
             {"postgresql://db1/password", "postgresql://db1/password"},
         }) {
        EXPECT_EQ(pg::redactedUri(c.given), c.shown) << c.given;
    }
    EXPECT_TRUE(pg::isUri("postgresql://x/y"));
    EXPECT_TRUE(pg::isUri("postgres://x"));
    EXPECT_FALSE(pg::isUri("/var/lib/tallykeep/License/license.db"));
    EXPECT_FALSE(pg::isUri("main=postgresql://x/y"));
}

TEST(PgCopy, RowsOfTheTextFormatAreDecoded) {
    struct Case {
        std::string row;
        std::vector<std::optional<std::string>> fields;
    };
    for (const Case& c : std::vector<Case>{
             {"1\tcad\t42", {"1", "cad", "42"}},
             {"a\\tb\t\\N\t", {"a\tb", std::nullopt, ""}},
             {"\\\\x\\n\\r\\011\\x41z", {std::string("\\x\n\r\tAz")}},
             {"Zo\xC3\xAB '); drop table license; --", {"Zo\xC3\xAB '); drop table license; --"}},
         }) {
        std::vector<pg::CopyField> fields;
        std::string scratch;
        pg::splitCopyRow(c.row, fields, scratch);
        ASSERT_EQ(fields.size(), c.fields.size()) << c.row;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            EXPECT_EQ(fields[i].null, !c.fields[i].has_value()) << c.row << " field " << i;
            if (c.fields[i]) {
                EXPECT_EQ(fields[i].text, *c.fields[i]) << c.row << " field " << i;
            }
        }
    }
}

TEST(PgUsageDatabase, AServerThatCannotBeReachedIsALostConnectionWithoutThePassword) {
    PgUsageDatabase database("postgresql://tally:s3cret@127.0.0.1:" + std::to_string(testsupport::freePort()) +
                             "/usage?connect_timeout=10");
    const base::Status opened = database.open();
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.code(), PgUsageDatabase::kConnectionLost);
    EXPECT_EQ(opened.text().find("s3cret"), std::string::npos) << opened.text();
    EXPECT_NE(opened.text().find("postgresql://tally:***@127.0.0.1:"), std::string::npos) << opened.text();
    EXPECT_FALSE(database.isOpen());
}

// A row as both tables hold it; end empty while open.
struct Row {
    std::string client;
    std::string pid;
    std::string module;
    std::string start;
    std::string end;
    std::string timestamp;
};

std::vector<std::string> pgRows(const std::string& uri) {
    pg::Connection connection(uri);
    using pgusagetable::timeText;
    const std::string select = "SELECT client || '|' || pid || '|' || module || '|' || ncores || '|' || " +
                               timeText("start") + " || '|' || coalesce(" + timeText("\"end\"") +
                               ", 'NULL') || '|' || " + timeText("timestamp") + " FROM license ORDER BY id";
    const pg::Result rows = connection.execute(select.c_str());
    std::vector<std::string> lines;
    for (int row = 0; row < rows.rows(); ++row) lines.emplace_back(rows.text(row, 0));
    return lines;
}

std::vector<std::string> sqliteRows(const std::string& path) {
    sqlite::Connection connection(path, SQLITE_OPEN_READONLY);
    sqlite::Statement rows(connection.get(),
                           "SELECT CLIENT || '|' || PID || '|' || MODULE || '|' || NCORES || '|' || START || '|' || "
                           "coalesce(END, 'NULL') || '|' || TIMESTAMP FROM LICENSE ORDER BY ID");
    std::vector<std::string> lines;
    while (rows.step() == SQLITE_ROW) lines.emplace_back(rows.text(0));
    return lines;
}

void seedPg(const std::string& uri, const std::vector<Row>& rows) {
    pg::Connection connection(uri);
    for (const Row& row : rows) {
        const pg::Result inserted = connection.execute(
            "INSERT INTO license (client, pid, module, ncores, start, \"end\", timestamp) VALUES ($1, $2, $3, 1, $4, "
            "nullif($5, '')::timestamp, $6)",
            {row.client, row.pid, row.module, row.start, row.end, row.timestamp});
        ASSERT_TRUE(inserted.ok()) << inserted.error();
    }
}

void seedSqlite(const std::string& path, const std::vector<Row>& rows) {
    sqlite::Connection connection(path, SQLITE_OPEN_READWRITE);
    sqlite::Statement insert(connection.get(),
                             "INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, START, END, TIMESTAMP) VALUES (?1, "
                             "CAST(?2 AS INTEGER), ?3, 1, ?4, nullif(?5, ''), ?6)");
    for (const Row& row : rows) {
        sqlite::ResetOnExit reset(insert);
        for (int i = 0;
             const std::string* value : {&row.client, &row.pid, &row.module, &row.start, &row.end, &row.timestamp})
            insert.bind(++i, *value);
        ASSERT_EQ(insert.step(), SQLITE_DONE) << connection.error();
    }
}

UsageWrite write(UsageWrite::Kind kind, std::string client, std::uint32_t pid, std::string time,
                 std::string module = {}) {
    UsageWrite made{kind, std::move(client), pid, std::move(module), std::move(time)};
    return made;
}

TEST(PgUsageDatabase, APasswordComesFromThePasswordFileAndIsNeverShown) {
    PGTEST_DATABASE(uri);
    auto& cluster = pgtest::Cluster::shared();
    ASSERT_TRUE(cluster.createPasswordRole("s3cret pass"));
    const std::string database = uri.substr(uri.rfind('/') + 1);
    const std::string port = std::to_string(cluster.server().port());
    const std::string asRole =
        "postgresql://" + std::string(pgtest::Cluster::kPasswordRole) + "@127.0.0.1:" + port + "/" + database;
    testsupport::TempInstall folder;
    const std::string passwords = (folder.root() / "pgpass").string();

    struct PasswordFile {
        explicit PasswordFile(const std::string& path) { ::setenv("PGPASSFILE", path.c_str(), 1); }
        ~PasswordFile() { ::unsetenv("PGPASSFILE"); }
    } usingFile(passwords);
    // Without the file's line, no login, and the failure says so.
    {
        PgUsageDatabase without(asRole);
        const base::Status refused = without.open();
        EXPECT_EQ(refused.code(), PgUsageDatabase::kConnectionLost);
        EXPECT_NE(refused.text().find("password"), std::string::npos) << refused.text();
    }
    std::ofstream(passwords) << "127.0.0.1:" << port << ":*:" << pgtest::Cluster::kPasswordRole << ":s3cret pass\n";
    std::filesystem::permissions(passwords, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    PgUsageDatabase withFile(asRole);
    const base::Status opened = withFile.open();
    ASSERT_TRUE(opened.ok()) << opened.text();
    EXPECT_TRUE(withFile.run(write(UsageWrite::Kind::Insert, "pc1", 1, "2026-03-01 10:00:00", "cad")).ok());

    // A password in the URI works too, but is never part of a message.
    const std::string withPassword = "postgresql://" + std::string(pgtest::Cluster::kPasswordRole) +
                                     ":wrong-s3cret@127.0.0.1:" + port + "/" + database;
    PgUsageDatabase wrong(withPassword);
    const base::Status refused = wrong.open();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.text().find("wrong-s3cret"), std::string::npos) << refused.text();
    EXPECT_EQ(wrong.shownUri().find("wrong-s3cret"), std::string::npos);
}

constexpr const char* kHostile = "'); drop table license; --";
const std::string kHostileModule = "Zo\xC3\xAB \"cad\" \\ \xE6\x97\xA5\xE6\x9C\xAC\t'x'";

TEST(PgUsageDatabase, EveryWriteChangesTheRowsAsTheSqliteStoreDoes) {
    using Kind = UsageWrite::Kind;
    struct Case {
        const char* what;
        std::vector<Row> seed;
        std::vector<UsageWrite> writes;
        std::vector<std::string> expected;  // the rows after the writes, as both tables must hold them
    };
    const std::vector<Case> cases = {
        {"insert",
         {},
         {write(Kind::Insert, "pc1", 4242, "2026-03-01 10:00:00", "cad"),
          write(Kind::Insert, "pc1", 4294967295u, "2026-03-01 10:00:01", "cam")},
         {"pc1|4242|cad|1|2026-03-01 10:00:00|NULL|2026-03-01 10:00:00",
          "pc1|-1|cam|1|2026-03-01 10:00:01|NULL|2026-03-01 10:00:01"}},
        {"a hostile name stays data",
         {},
         {write(Kind::Insert, kHostile, 7, "2026-03-01 10:00:00", kHostileModule),
          write(Kind::Confirm, kHostile, 7, "2026-03-01 10:05:00")},
         {std::string(kHostile) + "|7|" + kHostileModule + "|1|2026-03-01 10:00:00|NULL|2026-03-01 10:05:00"}},
        {"confirm touches only the process's open records",
         {{"pc1", "10", "cad", "2026-03-01 09:00:00", "2026-03-01 09:30:00", "2026-03-01 09:30:00"},
          {"pc1", "10", "cad", "2026-03-01 10:00:00", "", "2026-03-01 10:00:00"},
          {"pc1", "11", "cad", "2026-03-01 10:00:00", "", "2026-03-01 10:00:00"},
          {"pc2", "10", "cad", "2026-03-01 10:00:00", "", "2026-03-01 10:00:00"}},
         {write(Kind::Confirm, "pc1", 10, "2026-03-01 10:05:00")},
         {"pc1|10|cad|1|2026-03-01 09:00:00|2026-03-01 09:30:00|2026-03-01 09:30:00",
          "pc1|10|cad|1|2026-03-01 10:00:00|NULL|2026-03-01 10:05:00",
          "pc1|11|cad|1|2026-03-01 10:00:00|NULL|2026-03-01 10:00:00",
          "pc2|10|cad|1|2026-03-01 10:00:00|NULL|2026-03-01 10:00:00"}},
        {"end, and a start ahead of the end brought back to it",
         {{"pc1", "10", "cad", "2026-03-01 10:00:00", "", "2026-03-01 10:01:00"},
          {"pc1", "10", "cam", "2026-03-01 12:00:00", "", "2026-03-01 12:00:00"}},
         {write(Kind::End, "pc1", 10, "2026-03-01 11:00:00")},
         {"pc1|10|cad|1|2026-03-01 10:00:00|2026-03-01 11:00:00|2026-03-01 10:01:00",
          "pc1|10|cam|1|2026-03-01 11:00:00|2026-03-01 11:00:00|2026-03-01 12:00:00"}},
        {"close ends what was confirmed before the cutoff at its last confirmation",
         {{"pc1", "1", "cad", "2026-03-01 10:00:00", "", "2026-03-01 10:05:00"},
          {"pc2", "2", "cad", "2026-03-01 10:07:00", "", "2026-03-01 10:06:00"},
          {"pc3", "3", "cad", "2026-03-01 10:00:00", "", "2026-03-01 10:20:00"}},
         {write(Kind::Close, "", 0, "2026-03-01 10:10:00")},
         {"pc1|1|cad|1|2026-03-01 10:00:00|2026-03-01 10:05:00|2026-03-01 10:05:00",
          "pc2|2|cad|1|2026-03-01 10:07:00|2026-03-01 10:07:00|2026-03-01 10:06:00",
          "pc3|3|cad|1|2026-03-01 10:00:00|NULL|2026-03-01 10:20:00"}},
        {"expire ends at the last confirmation, never after the moment",
         {{"pc1", "5", "cad", "2026-03-01 10:00:00", "", "2026-03-01 10:05:00"},
          {"pc1", "6", "cad", "2026-03-01 10:00:00", "", "2026-03-01 11:00:00"}},
         {write(Kind::Expire, "pc1", 5, "2026-03-01 10:30:00"), write(Kind::Expire, "pc1", 6, "2026-03-01 10:30:00")},
         {"pc1|5|cad|1|2026-03-01 10:00:00|2026-03-01 10:05:00|2026-03-01 10:05:00",
          "pc1|6|cad|1|2026-03-01 10:00:00|2026-03-01 10:30:00|2026-03-01 11:00:00"}},
        {"a PID another program wrote beyond 32 bits names the process of its low bits",
         {{"pc1", "4294967297", "cad", "2026-03-01 10:00:00", "", "2026-03-01 10:00:00"}},
         {write(Kind::Confirm, "pc1", 1, "2026-03-01 10:05:00"), write(Kind::End, "pc1", 1, "2026-03-01 10:06:00")},
         {"pc1|4294967297|cad|1|2026-03-01 10:00:00|2026-03-01 10:06:00|2026-03-01 10:05:00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PGTEST_DATABASE(uri);
        testsupport::TempInstall install;
        SqliteBackend sqlite(install.database(), base::Clock::system());
        ASSERT_TRUE(sqlite.open().ok());
        PgUsageDatabase postgres(uri);
        const base::Status opened = postgres.open();
        ASSERT_TRUE(opened.ok()) << opened.text();
        seedSqlite(install.database(), c.seed);
        seedPg(uri, c.seed);
        // As at a start: the open records are read first, which also tells of foreign PIDs.
        OpenUses sqliteUses, pgUses;
        UntrustedTimes sqliteUntrusted, pgUntrusted;
        ASSERT_TRUE(sqlite.loadOpenUses(sqliteUses, sqliteUntrusted).done());
        ASSERT_TRUE(postgres.readOpenRecords(pgUses, std::time(nullptr), pgUntrusted).ok());
        EXPECT_EQ(pgUses.lines(), sqliteUses.lines());
        ASSERT_TRUE(postgres.begin().ok());
        for (const UsageWrite& change : c.writes) {
            HeldBack held;
            const SqliteBackend::Commit committed = sqlite.commit(std::span(&change, 1), held);
            EXPECT_TRUE(committed.result.done() && !committed.kept[0]) << committed.result.message;
            const base::Status ran = postgres.run(change);
            EXPECT_TRUE(ran.ok()) << ran.text();
        }
        ASSERT_TRUE(postgres.commit().ok());
        EXPECT_EQ(sqliteRows(install.database()), c.expected);
        EXPECT_EQ(pgRows(uri), c.expected);
    }
}

TEST(PgUsageDatabase, OpenRecordsRestoreAndFindModuleReadAsTheSqliteStoreDoes) {
    PGTEST_DATABASE(uri);
    testsupport::TempInstall install;
    SqliteBackend sqlite(install.database(), base::Clock::system());
    ASSERT_TRUE(sqlite.open().ok());
    PgUsageDatabase postgres(uri);
    ASSERT_TRUE(postgres.open().ok());
    const std::time_t now = std::time(nullptr);
    const std::string ahead = platform::utcText(now + 3600);
    const std::vector<Row> seed = {
        {"pc1", "10", "cad", "2026-03-01 09:00:00", "2026-03-01 09:30:00", "2026-03-01 09:30:00"},
        {"pc1", "10", "cam", "2026-03-01 10:00:00", "", "2026-03-01 10:00:00"},
        {kHostile, "-5", kHostileModule, "2026-03-01 10:00:00", "", ahead},
        {"pc3", "3", "cad", ahead, "", "2026-03-01 10:00:00"},
    };
    seedSqlite(install.database(), seed);
    seedPg(uri, seed);

    OpenUses sqliteUses, pgUses;
    UntrustedTimes sqliteUntrusted, pgUntrusted;
    ASSERT_TRUE(sqlite.loadOpenUses(sqliteUses, sqliteUntrusted).done());
    ASSERT_TRUE(postgres.readOpenRecords(pgUses, now, pgUntrusted).ok());
    ASSERT_EQ(pgUses.size(), 3u);
    EXPECT_EQ(pgUses.lines(), sqliteUses.lines());
    EXPECT_EQ(pgUses.registry(), sqliteUses.registry());
    EXPECT_EQ(pgUntrusted.records, 2u);
    EXPECT_EQ(pgUntrusted.firstIds, sqliteUntrusted.firstIds);
    EXPECT_EQ(pgUntrusted.unconfirmed, sqliteUntrusted.unconfirmed);

    // The first record of the process, ended or open; none for another process.
    base::Status found;
    EXPECT_EQ(postgres.findModule("pc1", 10, found), std::optional<std::string>("cad"));
    EXPECT_TRUE(found.ok());
    EXPECT_EQ(postgres.findModule(kHostile, static_cast<std::uint32_t>(-5), found), kHostileModule);
    EXPECT_EQ(postgres.findModule("pc1", 11, found), std::nullopt);
    EXPECT_TRUE(found.ok());

    // A restore adds nothing for a process with an open record.
    const UsageWrite again = write(UsageWrite::Kind::Insert, "pc1", 10, "2026-03-01 11:00:00", "cax");
    const UsageWrite fresh = write(UsageWrite::Kind::Insert, "pc9", 9, "2026-03-01 11:00:00", "cax");
    for (const UsageWrite* restored : {&again, &fresh}) {
        const OpenUses::Use use{restored->client, restored->pid, restored->module, restored->time,
                                "2026-03-01 11:02:00", "", {}};
        EXPECT_TRUE(sqlite.restore(std::span(&use, 1)).done());
        EXPECT_TRUE(postgres.restore(*restored, "2026-03-01 11:02:00").ok());
    }
    const std::vector<std::string> rows = pgRows(uri);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows.back(), "pc9|9|cax|1|2026-03-01 11:00:00|NULL|2026-03-01 11:02:00");
    EXPECT_EQ(rows, sqliteRows(install.database()));
}

TEST(PgUsageDatabase, OpenMakesTheTableAndIndexesOnceAndABatchIsOneTransaction) {
    PGTEST_DATABASE(uri);
    {
        PgUsageDatabase first(uri);
        ASSERT_TRUE(first.open().ok());
    }
    PgUsageDatabase database(uri);
    ASSERT_TRUE(database.open().ok());  // the second open finds what the first made
    pg::Connection check(uri);
    const pg::Result indexes = check.execute(
        "SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE tablename = $1", {"license"});
    EXPECT_EQ(indexes.text(0, 0), "license_client_pid,license_end,license_open,license_pkey");
    const pg::Result columns = check.execute(
        "SELECT string_agg(column_name || ' ' || data_type, ',' ORDER BY ordinal_position) FROM "
        "information_schema.columns WHERE table_name = 'license'");
    EXPECT_EQ(columns.text(0, 0),
              "id bigint,client text,pid bigint,module text,ncores integer,start timestamp without time zone,end "
              "timestamp without time zone,timestamp timestamp without time zone");

    EXPECT_TRUE(database.autocommit());
    ASSERT_TRUE(database.begin().ok());
    EXPECT_FALSE(database.autocommit());
    ASSERT_TRUE(database.run(write(UsageWrite::Kind::Insert, "pc1", 1, "2026-03-01 10:00:00", "cad")).ok());
    EXPECT_TRUE(pgRows(uri).empty());  // not seen before the commit
    database.rollback();
    EXPECT_TRUE(database.autocommit());
    EXPECT_TRUE(pgRows(uri).empty());
    ASSERT_TRUE(database.begin().ok());
    ASSERT_TRUE(database.run(write(UsageWrite::Kind::Insert, "pc1", 1, "2026-03-01 10:00:00", "cad")).ok());
    ASSERT_TRUE(database.commit().ok());
    EXPECT_EQ(pgRows(uri).size(), 1u);
}

TEST(PgUsageDatabase, AFailedWriteIsToldApartFromALostConnection) {
    PGTEST_DATABASE(uri);
    PgUsageDatabase database(uri);
    ASSERT_TRUE(database.open().ok());

    // A write the server refuses: the connection stays, the batch is rolled back and the next one works.
    ASSERT_TRUE(database.begin().ok());
    const base::Status refused = database.run(write(UsageWrite::Kind::Insert, "pc1", 1, "no time at all", "cad"));
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.code(), PgUsageDatabase::kWriteFailed) << refused.text();
    database.rollback();
    EXPECT_TRUE(database.isOpen());
    EXPECT_TRUE(database.run(write(UsageWrite::Kind::Insert, "pc1", 1, "2026-03-01 10:00:00", "cad")).ok());

    // The server ends the session: what follows is a lost connection, and rollback does no harm.
    pg::Connection admin(uri);
    const pg::Result ended = admin.execute(
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
        "pg_backend_pid()");
    ASSERT_TRUE(ended.ok()) << ended.error();
    ASSERT_EQ(ended.text(0, 0), "1");
    // The session's end reaches the client a moment later; until then a statement may still run.
    base::Status lost;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline;) {
        lost = database.run(write(UsageWrite::Kind::Confirm, "pc1", 1, "2026-03-01 10:01:00"));
        if (!lost.ok()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.code(), PgUsageDatabase::kConnectionLost) << lost.text();
    database.rollback();
    EXPECT_FALSE(database.isOpen());
    ASSERT_TRUE(database.open().ok());  // reconnecting is opening again
    EXPECT_EQ(pgRows(uri).size(), 1u);
}

TEST(PgUsageDatabase, TheSiteLockIsHeldByOneConnectionUntilItCloses) {
    PGTEST_DATABASE(uri);
    PgUsageDatabase first(uri), second(uri);
    ASSERT_TRUE(first.open().ok());
    ASSERT_TRUE(second.open().ok());
    auto noHolder = second.siteHolder();
    ASSERT_TRUE(noHolder.ok());
    EXPECT_FALSE(noHolder.value().has_value());

    auto taken = first.takeSiteLock("host-a", 1234);
    ASSERT_TRUE(taken.ok()) << taken.status().text();
    EXPECT_TRUE(taken.value());
    auto refused = second.takeSiteLock("host-b", 5678);
    ASSERT_TRUE(refused.ok()) << refused.status().text();
    EXPECT_FALSE(refused.value());
    auto holder = second.siteHolder();
    ASSERT_TRUE(holder.ok() && holder.value().has_value());
    EXPECT_EQ(holder.value()->host, "host-a");
    EXPECT_EQ(holder.value()->pid, 1234);
    EXPECT_TRUE(platform::parseUtcText(holder.value()->since).has_value()) << holder.value()->since;

    // Closed, the first session's lock goes with it (once the server has ended the session).
    first.close();
    bool tookOver = false;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !tookOver && std::chrono::steady_clock::now() < deadline;) {
        auto again = second.takeSiteLock("host-b", 5678);
        ASSERT_TRUE(again.ok()) << again.status().text();
        tookOver = again.value();
        if (!tookOver) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(tookOver);
    holder = second.siteHolder();
    ASSERT_TRUE(holder.ok() && holder.value().has_value());
    EXPECT_EQ(holder.value()->host, "host-b");
    EXPECT_EQ(holder.value()->pid, 5678);
}

}  // namespace

namespace {

// Waits up to 60 s for condition; true when it came.
template <typename Condition>
bool waitFor(Condition condition) {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline;) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

TEST(PgStandby, ASynchronousStandbyHasEveryCommitAndTheMultiHostUriFindsThePrimary) {
    PGTEST_DATABASE(uri);
    auto& cluster = pgtest::Cluster::shared();
    pgtest::Standby standby;
    std::string problem;
    ASSERT_TRUE(standby.make(cluster.server(), "tallykeep_standby", problem)) << problem;
    // Commits wait for the standby only while this test runs: the other tests have none.
    struct Synchronous {
        explicit Synchronous(pgtest::Cluster& cluster) : cluster(cluster) {
            ok = cluster.requireStandby("tallykeep_standby");
        }
        ~Synchronous() { cluster.requireStandby(""); }
        pgtest::Cluster& cluster;
        bool ok = false;
    } synchronous(cluster);
    ASSERT_TRUE(synchronous.ok);
    pg::Connection primary(cluster.server().uri("postgres"));
    ASSERT_TRUE(waitFor([&] {
        const pg::Result state = primary.execute(
            "SELECT sync_state FROM pg_stat_replication WHERE application_name = $1", {"tallykeep_standby"});
        return state.ok() && state.rows() == 1 && state.text(0, 0) == "sync";
    }));

    // The standby first in the list: libpq passes it by, since it takes no writes.
    const std::string database = uri.substr(uri.rfind('/') + 1);
    const std::string both = "postgresql://postgres@127.0.0.1:" + std::to_string(standby.server().port()) +
                             ",127.0.0.1:" + std::to_string(cluster.server().port()) + "/" + database +
                             "?target_session_attrs=read-write";
    PgUsageDatabase store(both);
    const base::Status opened = store.open();
    ASSERT_TRUE(opened.ok()) << opened.text();
    ASSERT_TRUE(store.begin().ok());
    ASSERT_TRUE(store.run(write(UsageWrite::Kind::Insert, kHostile, 7, "2026-03-01 10:00:00", "cad")).ok());
    ASSERT_TRUE(store.commit().ok());  // returns once the standby has it on disk

    const std::string onStandby = standby.uri(database);
    EXPECT_TRUE(waitFor([&] { return pgRows(onStandby).size() == 1; }));
    EXPECT_EQ(pgRows(onStandby), pgRows(uri));
    // The standby alone refuses the store's writes.
    PgUsageDatabase readOnly(onStandby);
    ASSERT_TRUE(readOnly.open().ok());  // the table is there: nothing to create
    const base::Status refused = readOnly.run(write(UsageWrite::Kind::Insert, "pc1", 1, "2026-03-01 10:00:00", "cad"));
    EXPECT_EQ(refused.code(), PgUsageDatabase::kWriteFailed) << refused.text();
}

}  // namespace
