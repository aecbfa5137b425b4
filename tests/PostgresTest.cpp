// The libpq wrapper and the PostgreSQL backend, against a real server of the tests' own (PgCluster.h).
// Every write is committed through the SQLite backend as well, on the same rows, and both tables must end
// up alike: the PostgreSQL backend keeps the SQLite backend's rules. The real store runs on it too.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PgCluster.h"
#include "db/PgUsageTable.h"
#include "db/Postgres.h"
#include "platform/LocalTime.h"
#include "store/License.h"
#include "store/OpenUses.h"
#include "store/PgBackend.h"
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

// A port on 127.0.0.1 that takes every connection and closes it at once, counting them: a server that
// is there but never answers as PostgreSQL does.
class ClosingListener {
public:
    ClosingListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (int client; (client = ::accept(fd_, nullptr, nullptr)) >= 0;) {
                ++accepted_;
                ::close(client);
            }
        });
    }
    ~ClosingListener() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

TEST(PgBackend, AServerThatCannotBeReachedFailsWithoutThePasswordAndIsTriedAgainLaterAndLater) {
    base::ManualClock clock;
    ClosingListener server;
    ASSERT_GT(server.port(), 0);
    PgBackend database("postgresql://tally:s3cret@127.0.0.1:" + std::to_string(server.port()) +
                           "/usage?connect_timeout=10&sslmode=disable&gssencmode=disable",
                       clock);
    const base::Status opened = database.open();
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(server.accepted(), 1);
    // Within the delay the failure is given again without a try; after it, it is tried again, and each
    // failure in a row doubles the delay up to the longest.
    const base::Status again = database.open();
    EXPECT_FALSE(again.ok());
    EXPECT_EQ(again.message(), opened.message());
    EXPECT_EQ(server.accepted(), 1);
    int tries = 1;
    for (auto delay = PgBackend::kFirstRetry; tries < 8; delay = std::min(delay * 2, PgBackend::kLongestRetry)) {
        EXPECT_EQ(database.reconnectDelay(), delay);
        clock.advance(delay - std::chrono::milliseconds(1));
        EXPECT_FALSE(database.open().ok());
        EXPECT_EQ(server.accepted(), tries) << "tried before " << delay.count() << " ms";
        clock.advance(std::chrono::milliseconds(1));
        EXPECT_FALSE(database.open().ok());
        EXPECT_EQ(server.accepted(), ++tries) << "not tried after " << delay.count() << " ms";
    }
    EXPECT_EQ(database.reconnectDelay(), PgBackend::kLongestRetry);
    EXPECT_TRUE(database.answersAfterCommit());
    EXPECT_EQ(opened.text().find("s3cret"), std::string::npos) << opened.text();
    EXPECT_EQ(database.shownUri().rfind("postgresql://tally:***@127.0.0.1:", 0), 0u) << database.shownUri();
    EXPECT_FALSE(database.isOpen());
    EXPECT_FALSE(database.unusable());  // nothing was reached
    // Everything else fails at once as well, and says why; nothing was written.
    const UsageWrite insert{UsageWrite::Kind::Insert, "pc1", 1, "cad", "2026-03-01 10:00:00"};
    HeldBack held;
    const UsageBackend::Commit committed = database.commit(std::span(&insert, 1), held);
    EXPECT_EQ(committed.result.code, BackendResult::Code::Failed);
    EXPECT_EQ(committed.kept, std::vector<bool>{true});
    EXPECT_EQ(database.findModule("pc1", 1).result.code, BackendResult::Code::Failed);
    const base::Result<std::unique_ptr<UsageSnapshot>> snapshot = database.snapshotInto("/tmp/never");
    ASSERT_FALSE(snapshot.ok());
    EXPECT_EQ(snapshot.status().message(), PgBackend::kNoSnapshots);
    EXPECT_EQ(database.lockWaits(), 0u);
    EXPECT_FALSE(database.wantsMaintenance());
    EXPECT_FALSE(database.needsMaintenanceNow());
}

// Unless the connection string says otherwise, a connection gives up connecting after 5 s and a server that
// stops answering after 10 s; what the URI or the key=value text says stands.
TEST(PgConnection, TimeoutsAndKeepalivesAreAddedUnlessTheConnectionStringGivesThem) {
    struct Case {
        std::string conninfo;
        std::vector<std::pair<const char*, const char*>> settings;
    };
    for (const Case& c : std::vector<Case>{
             {"postgresql://tally@127.0.0.1:1/usage",
              {{"connect_timeout", "5"}, {"keepalives", "1"}, {"tcp_user_timeout", "10000"}, {"dbname", "usage"}}},
             {"postgresql://tally@127.0.0.1:1/usage?connect_timeout=17&tcp_user_timeout=3000&keepalives=0",
              {{"connect_timeout", "17"}, {"keepalives", "0"}, {"tcp_user_timeout", "3000"}}},
             {"host=127.0.0.1 port=1 dbname=usage connect_timeout=9",
              {{"connect_timeout", "9"}, {"tcp_user_timeout", "10000"}, {"dbname", "usage"}}},
         }) {
        const pg::Connection connection(c.conninfo);
        EXPECT_FALSE(connection.open()) << c.conninfo;  // nothing listens on port 1
        for (const auto& [keyword, value] : c.settings) EXPECT_EQ(connection.setting(keyword), value) << c.conninfo;
    }
    // libpq's own variable stands too, as it does for every libpq program.
    ::setenv("PGCONNECT_TIMEOUT", "7", 1);
    const pg::Connection fromTheEnvironment("postgresql://tally@127.0.0.1:1/usage");
    ::unsetenv("PGCONNECT_TIMEOUT");
    EXPECT_EQ(fromTheEnvironment.setting("connect_timeout"), "7");
    EXPECT_EQ(fromTheEnvironment.setting("tcp_user_timeout"), "10000");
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

TEST(PgBackend, APasswordComesFromThePasswordFileAndIsNeverShown) {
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
        PgBackend without(asRole, base::Clock::system());
        const base::Status refused = without.open();
        EXPECT_FALSE(without.unusable());
        EXPECT_NE(refused.text().find("password"), std::string::npos) << refused.text();
    }
    std::ofstream(passwords) << "127.0.0.1:" << port << ":*:" << pgtest::Cluster::kPasswordRole << ":s3cret pass\n";
    std::filesystem::permissions(passwords, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    PgBackend withFile(asRole, base::Clock::system());
    const base::Status opened = withFile.open();
    ASSERT_TRUE(opened.ok()) << opened.text();
    const UsageWrite insert = write(UsageWrite::Kind::Insert, "pc1", 1, "2026-03-01 10:00:00", "cad");
    HeldBack held;
    EXPECT_TRUE(withFile.commit(std::span(&insert, 1), held).result.done());

    // A password in the URI works too, but is never part of a message.
    const std::string withPassword = "postgresql://" + std::string(pgtest::Cluster::kPasswordRole) +
                                     ":wrong-s3cret@127.0.0.1:" + port + "/" + database;
    PgBackend wrong(withPassword, base::Clock::system());
    const base::Status refused = wrong.open();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.text().find("wrong-s3cret"), std::string::npos) << refused.text();
    EXPECT_EQ(wrong.shownUri().find("wrong-s3cret"), std::string::npos);
}

constexpr const char* kHostile = "'); drop table license; --";
const std::string kHostileModule = "Zo\xC3\xAB \"cad\" \\ \xE6\x97\xA5\xE6\x9C\xAC\t'x'";

TEST(PgBackend, EveryWriteChangesTheRowsAsTheSqliteStoreDoes) {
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
        PgBackend postgres(uri, base::Clock::system());
        const base::Status opened = postgres.open();
        ASSERT_TRUE(opened.ok()) << opened.text();
        seedSqlite(install.database(), c.seed);
        seedPg(uri, c.seed);
        // As at a start: the open records are read first, which also tells of foreign PIDs.
        OpenUses sqliteUses, pgUses;
        UntrustedTimes sqliteUntrusted, pgUntrusted;
        ASSERT_TRUE(sqlite.loadOpenUses(sqliteUses, sqliteUntrusted).done());
        ASSERT_TRUE(postgres.loadOpenUses(pgUses, pgUntrusted).done());
        EXPECT_EQ(pgUses.lines(), sqliteUses.lines());
        // One write a transaction on one, the whole batch in one on the other: the rows come out the same.
        for (const UsageWrite& change : c.writes) {
            HeldBack held;
            const UsageBackend::Commit committed = sqlite.commit(std::span(&change, 1), held);
            EXPECT_TRUE(committed.result.done() && !committed.kept[0]) << committed.result.message;
        }
        HeldBack held;
        const UsageBackend::Commit committed = postgres.commit(c.writes, held);
        EXPECT_TRUE(committed.result.done()) << committed.result.message;
        EXPECT_EQ(committed.kept, std::vector<bool>(c.writes.size(), false));
        EXPECT_TRUE(committed.failures.empty());
        EXPECT_EQ(sqliteRows(install.database()), c.expected);
        EXPECT_EQ(pgRows(uri), c.expected);
    }
}

TEST(PgBackend, OpenRecordsRestoreAndFindModuleReadAsTheSqliteStoreDoes) {
    PGTEST_DATABASE(uri);
    testsupport::TempInstall install;
    SqliteBackend sqlite(install.database(), base::Clock::system());
    ASSERT_TRUE(sqlite.open().ok());
    PgBackend postgres(uri, base::Clock::system());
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
    ASSERT_TRUE(postgres.loadOpenUses(pgUses, pgUntrusted).done());
    ASSERT_EQ(pgUses.size(), 3u);
    EXPECT_EQ(pgUses.lines(), sqliteUses.lines());
    EXPECT_EQ(pgUses.registry(), sqliteUses.registry());
    EXPECT_EQ(pgUntrusted.records, 2u);
    EXPECT_EQ(pgUntrusted.firstIds, sqliteUntrusted.firstIds);
    EXPECT_EQ(pgUntrusted.unconfirmed, sqliteUntrusted.unconfirmed);

    // The first record of the process, ended or open; none for another process.
    for (UsageBackend* backend : std::initializer_list<UsageBackend*>{&sqlite, &postgres}) {
        const UsageBackend::Module first = backend->findModule("pc1", 10);
        EXPECT_TRUE(first.result.done()) << first.result.message;
        EXPECT_EQ(first.module, std::optional<std::string>("cad"));
        EXPECT_EQ(backend->findModule(kHostile, static_cast<std::uint32_t>(-5)).module, kHostileModule);
        const UsageBackend::Module none = backend->findModule("pc1", 11);
        EXPECT_TRUE(none.result.done()) << none.result.message;
        EXPECT_EQ(none.module, std::nullopt);
    }

    // A restore adds nothing for a process with an open record, and leaves out one that fails alone.
    const std::vector<OpenUses::Use> uses = {
        {"pc1", 10, "cax", "2026-03-01 11:00:00", "2026-03-01 11:02:00", "", {}},
        {"pc8", 8, "cax", "no time at all", "2026-03-01 11:02:00", "", {}},
        {"pc9", 9, "cax", "2026-03-01 11:00:00", "2026-03-01 11:02:00", "", {}},
    };
    const std::vector<OpenUses::Use> sqliteUsesRestored = {uses[0], uses[2]};  // SQLite takes any text
    EXPECT_TRUE(sqlite.restore(sqliteUsesRestored).done());
    const BackendResult restored = postgres.restore(uses);
    EXPECT_TRUE(restored.done()) << restored.message;
    const std::vector<std::string> rows = pgRows(uri);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows.back(), "pc9|9|cax|1|2026-03-01 11:00:00|NULL|2026-03-01 11:02:00");
    EXPECT_EQ(rows, sqliteRows(install.database()));
}

TEST(PgBackend, OpenMakesTheTableAndIndexesOnceAndAWriteThatFailsAloneIsUndoneByItself) {
    PGTEST_DATABASE(uri);
    {
        PgBackend first(uri, base::Clock::system());
        ASSERT_TRUE(first.open().ok());
    }
    PgBackend database(uri, base::Clock::system());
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

    // The refused insert is undone alone; its process's later write waits behind it, the others are written
    // in the same transaction.
    using Kind = UsageWrite::Kind;
    const std::vector<UsageWrite> batch = {
        write(Kind::Insert, "pc1", 1, "2026-03-01 10:00:00", "cad"),
        write(Kind::Insert, "pc2", 2, "no time at all", "cad"),
        write(Kind::Confirm, "pc2", 2, "2026-03-01 10:01:00"),
        write(Kind::Insert, "pc3", 3, "2026-03-01 10:02:00", "cam"),
    };
    HeldBack held;
    const UsageBackend::Commit committed = database.commit(batch, held);
    ASSERT_TRUE(committed.result.done()) << committed.result.message;
    EXPECT_EQ(committed.kept, (std::vector<bool>{false, true, true, false}));
    ASSERT_EQ(committed.failures.size(), 1u);
    EXPECT_NE(committed.failures[0].find("no time at all"), std::string::npos) << committed.failures[0];
    EXPECT_TRUE(held.holds(batch[2]));
    EXPECT_EQ(pgRows(uri), (std::vector<std::string>{"pc1|1|cad|1|2026-03-01 10:00:00|NULL|2026-03-01 10:00:00",
                                                     "pc3|3|cam|1|2026-03-01 10:02:00|NULL|2026-03-01 10:02:00"}));
    EXPECT_TRUE(database.isOpen());
    EXPECT_TRUE(database.stillTheSame());
}

TEST(PgBackend, ARefusedWriteAnywhereInABatchIsUndoneAloneAndTheOthersCommit) {
    using Kind = UsageWrite::Kind;
    const UsageWrite refused = write(Kind::Insert, "bad", 6, "no time at all", "cad");
    const UsageWrite first = write(Kind::Insert, "pc1", 1, "2026-03-01 10:00:00", "cad");
    const UsageWrite second = write(Kind::Insert, "pc2", 2, "2026-03-01 10:00:01", "cam");
    const UsageWrite ofHeld = write(Kind::Confirm, "pc9", 9, "2026-03-01 10:00:02");
    const std::vector<std::string> written = {"pc1|1|cad|1|2026-03-01 10:00:00|NULL|2026-03-01 10:00:00",
                                              "pc2|2|cam|1|2026-03-01 10:00:01|NULL|2026-03-01 10:00:01"};
    struct Case {
        const char* what;
        std::vector<UsageWrite> batch;
        std::vector<bool> kept;
    };
    const std::vector<Case> cases = {
        {"refused first", {refused, first, second}, {true, false, false}},
        {"refused last", {first, second, refused}, {false, false, true}},
        {"beside a process held from before", {first, ofHeld, refused, second}, {false, true, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PGTEST_DATABASE(uri);
        PgBackend database(uri, base::Clock::system());
        ASSERT_TRUE(database.open().ok());
        HeldBack held;
        held.hold(ofHeld);
        const UsageBackend::Commit committed = database.commit(c.batch, held);
        ASSERT_TRUE(committed.result.done()) << committed.result.message;
        EXPECT_EQ(committed.kept, c.kept);
        ASSERT_EQ(committed.failures.size(), 1u);
        EXPECT_NE(committed.failures[0].find("no time at all"), std::string::npos) << committed.failures[0];
        EXPECT_TRUE(held.holds(refused));
        EXPECT_TRUE(held.holds(ofHeld));
        EXPECT_EQ(pgRows(uri), written);
        // The refused batch's transaction is over: the next batch commits on the same connection.
        const UsageWrite later = write(Kind::Confirm, "pc1", 1, "2026-03-01 10:05:00");
        HeldBack none;
        const UsageBackend::Commit next = database.commit(std::span(&later, 1), none);
        ASSERT_TRUE(next.result.done()) << next.result.message;
        EXPECT_EQ(next.kept, std::vector<bool>{false});
        EXPECT_EQ(pgRows(uri).front(), "pc1|1|cad|1|2026-03-01 10:00:00|NULL|2026-03-01 10:05:00");
    }

    // A batch far larger than the writer's usual ones commits whole, and so does one that changes each row.
    PGTEST_DATABASE(uri);
    PgBackend database(uri, base::Clock::system());
    ASSERT_TRUE(database.open().ok());
    constexpr std::uint32_t kLargeBatch = 5000;
    std::vector<UsageWrite> inserts, confirms;
    for (std::uint32_t pid = 1; pid <= kLargeBatch; ++pid) {
        inserts.push_back(write(Kind::Insert, "pc" + std::to_string(pid % 7), pid, "2026-03-01 10:00:00", "cad"));
        confirms.push_back(write(Kind::Confirm, "pc" + std::to_string(pid % 7), pid, "2026-03-01 10:09:00"));
    }
    for (const std::vector<UsageWrite>* batch : {&inserts, &confirms}) {
        HeldBack none;
        const UsageBackend::Commit committed = database.commit(*batch, none);
        ASSERT_TRUE(committed.result.done()) << committed.result.message;
        EXPECT_EQ(committed.kept, std::vector<bool>(kLargeBatch, false));
    }
    pg::Connection check(uri);
    const pg::Result confirmed = check.execute(
        "SELECT count(*) FROM license WHERE timestamp = $1::timestamp AND \"end\" IS NULL", {"2026-03-01 10:09:00"});
    EXPECT_EQ(confirmed.text(0, 0), std::to_string(kLargeBatch));
    EXPECT_TRUE(database.isOpen());

    // One refused far into a large batch, past the batch's first exchange with the server: undone alone.
    std::vector<UsageWrite> more;
    for (std::uint32_t pid = 1; pid <= kLargeBatch; ++pid)
        more.push_back(
            write(Kind::Insert, "pc" + std::to_string(pid % 7), kLargeBatch + pid, "2026-03-01 10:10:00", "cam"));
    constexpr std::size_t kRefusedAt = 3000;
    more[kRefusedAt] = refused;
    HeldBack none;
    const UsageBackend::Commit committed = database.commit(more, none);
    ASSERT_TRUE(committed.result.done()) << committed.result.message;
    std::vector<bool> keptOne(kLargeBatch, false);
    keptOne[kRefusedAt] = true;
    EXPECT_EQ(committed.kept, keptOne);
    EXPECT_EQ(committed.failures.size(), 1u);
    const pg::Result added = check.execute("SELECT count(*) FROM license WHERE module = 'cam'");
    EXPECT_EQ(added.text(0, 0), std::to_string(kLargeBatch - 1));
}

TEST(PgBackend, ALostConnectionFailsTheBatchAndTheNextOpenConnectsAgain) {
    PGTEST_DATABASE(uri);
    PgBackend database(uri, base::Clock::system());
    ASSERT_TRUE(database.open().ok());
    const UsageWrite insert = write(UsageWrite::Kind::Insert, "pc1", 1, "2026-03-01 10:00:00", "cad");
    HeldBack held;
    ASSERT_TRUE(database.commit(std::span(&insert, 1), held).result.done());

    // The server ends the session: what follows fails with nothing written.
    ASSERT_EQ(pgtest::endOtherSessions(uri), "1");
    const std::vector<UsageWrite> batch = {write(UsageWrite::Kind::Confirm, "pc1", 1, "2026-03-01 10:01:00"),
                                           write(UsageWrite::Kind::Insert, "pc2", 2, "2026-03-01 10:01:00", "cad")};
    // The session's end reaches the client a moment later; until then a commit may still work.
    UsageBackend::Commit lost;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline;) {
        HeldBack none;
        lost = database.commit(std::span(batch).first(1), none);
        if (!lost.result.done()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(lost.result.code, BackendResult::Code::Failed) << lost.result.message;
    EXPECT_EQ(lost.kept, std::vector<bool>{true});
    EXPECT_FALSE(database.isOpen());
    EXPECT_FALSE(database.stillTheSame());
    ASSERT_TRUE(database.open().ok());  // reconnecting is opening again
    HeldBack none;
    ASSERT_TRUE(database.commit(batch, none).result.done());
    const std::vector<std::string> rows = {"pc1|1|cad|1|2026-03-01 10:00:00|NULL|2026-03-01 10:01:00",
                                           "pc2|2|cad|1|2026-03-01 10:01:00|NULL|2026-03-01 10:01:00"};
    EXPECT_EQ(pgRows(uri), rows);
    // A batch whose commit went through while its answer was lost with the connection is sent again: its
    // insert is not made twice. Once the process's record has ended, the same insert is a new use.
    HeldBack again;
    ASSERT_TRUE(database.commit(batch, again).result.done());
    EXPECT_EQ(pgRows(uri), rows);
    const std::vector<UsageWrite> endedAndBack = {write(UsageWrite::Kind::End, "pc2", 2, "2026-03-01 10:01:00"),
                                                  batch[1]};
    ASSERT_TRUE(database.commit(endedAndBack, again).result.done());
    EXPECT_EQ(pgRows(uri), (std::vector<std::string>{rows[0],
                                                     "pc2|2|cad|1|2026-03-01 10:01:00|2026-03-01 10:01:00|2026-03-01 "
                                                     "10:01:00",
                                                     rows[1]}));
}

TEST(PgBackend, TheSiteLockIsHeldByOneConnectionUntilItCloses) {
    PGTEST_DATABASE(uri);
    PgBackend first(uri, base::Clock::system()), second(uri, base::Clock::system());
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

// A backend with a site identity opens only holding the lock; while another holds it, it names that one, and
// one that held it before and lost it to another is supplanted.
TEST(PgBackend, AnOpenWithASiteIdentityHoldsTheSiteLockOrNamesItsHolder) {
    PGTEST_DATABASE(uri);
    base::ManualClock clock;
    PgBackend first(uri, clock, PgBackend::Identity{"host-a", 11});
    PgBackend second(uri, clock, PgBackend::Identity{"host-b", 22});
    pg::Connection admin(uri);
    auto lockHolder = [&] {
        const pg::Result holder = admin.execute(
            "SELECT pid::text FROM pg_locks WHERE locktype = 'advisory' AND granted AND database = (SELECT oid FROM "
            "pg_database WHERE datname = current_database())");
        return holder.ok() && holder.rows() == 1 ? std::string(holder.text(0, 0)) : std::string();
    };
    ASSERT_TRUE(first.open().ok());
    const std::string session = lockHolder();
    ASSERT_FALSE(session.empty());
    ASSERT_TRUE(first.open().ok());  // no reconnect: the lock stays with the same session
    EXPECT_EQ(lockHolder(), session);

    const base::Status refused = second.open();
    EXPECT_FALSE(refused.ok());
    EXPECT_FALSE(second.isOpen());
    EXPECT_FALSE(second.unusable());
    EXPECT_TRUE(second.heldElsewhere());
    ASSERT_TRUE(second.holder().has_value());
    EXPECT_EQ(second.holder()->host, "host-a");
    EXPECT_EQ(second.holder()->pid, 11);
    EXPECT_FALSE(second.supplanted());  // it never served the database

    // The first one's session ends; the second takes the lock once the server let it go.
    const pg::Result ended = admin.execute("SELECT pg_terminate_backend($1::int)", {session});
    ASSERT_TRUE(ended.ok()) << ended.error();
    EXPECT_TRUE(waitFor([&] {
        clock.advance(PgBackend::kLongestRetry);
        return second.open().ok();
    }));
    EXPECT_FALSE(second.heldElsewhere());
    const UsageWrite insert = write(UsageWrite::Kind::Insert, "pc1", 1, "2026-03-01 10:00:00", "cad");
    EXPECT_TRUE(waitFor([&] {
        HeldBack held;
        return !first.commit(std::span(&insert, 1), held).result.done();
    }));
    EXPECT_FALSE(first.isOpen());
    EXPECT_FALSE(first.open().ok());
    EXPECT_TRUE(first.heldElsewhere());
    EXPECT_TRUE(first.supplanted());
    ASSERT_TRUE(first.holder().has_value());
    EXPECT_EQ(first.holder()->host, "host-b");
    EXPECT_TRUE(pgRows(uri).empty());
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
    PgBackend store(both, base::Clock::system());
    const base::Status opened = store.open();
    ASSERT_TRUE(opened.ok()) << opened.text();
    const UsageWrite insert = write(UsageWrite::Kind::Insert, kHostile, 7, "2026-03-01 10:00:00", "cad");
    HeldBack held;
    ASSERT_TRUE(store.commit(std::span(&insert, 1), held).result.done());  // once the standby has it on disk

    const std::string onStandby = standby.uri(database);
    EXPECT_TRUE(waitFor([&] { return pgRows(onStandby).size() == 1; }));
    EXPECT_EQ(pgRows(onStandby), pgRows(uri));
    // The standby alone refuses the store's writes: the batch fails whole, and the connection is let go so
    // that the next one looks for a server that takes writes.
    PgBackend readOnly(onStandby, base::Clock::system());
    ASSERT_TRUE(readOnly.open().ok());  // the table is there: nothing to create
    const UsageWrite other = write(UsageWrite::Kind::Insert, "pc1", 1, "2026-03-01 10:00:00", "cad");
    HeldBack none;
    const UsageBackend::Commit refused = readOnly.commit(std::span(&other, 1), none);
    EXPECT_EQ(refused.result.code, BackendResult::Code::Failed) << refused.result.message;
    EXPECT_EQ(refused.kept, std::vector<bool>{true});
    EXPECT_FALSE(readOnly.isOpen());
}

}  // namespace

namespace {

// What the store reports, kept for the test to read.
class KeptReports final : public StoreReports {
public:
    void error(const std::string& line) override { keep(line); }
    void warning(const std::string& line) override { keep(line); }
    std::vector<std::string> lines() {
        std::lock_guard lock(lock_);
        return lines_;
    }

private:
    void keep(const std::string& line) {
        std::lock_guard lock(lock_);
        lines_.push_back(line);
    }
    std::mutex lock_;
    std::vector<std::string> lines_;
};

TEST(PgStore, TheStoreOnPostgresAnswersTheCommandsAndARestartKnowsTheOpenUses) {
    PGTEST_DATABASE(uri);
    testsupport::TempInstall install;
    KeptReports reports;
    const std::string shown = pg::redactedUri(uri);
    auto makeStore = [&] {
        return std::make_unique<License>(install.database(), std::make_unique<PgBackend>(uri, base::Clock::system()),
                                         base::Clock::system(), reports, std::string(), shown);
    };
    auto openRows = [&] {
        pg::Connection connection(uri);
        const pg::Result rows = connection.execute(
            "SELECT client || '|' || pid || '|' || module FROM license WHERE \"end\" IS NULL ORDER BY id");
        std::vector<std::string> lines;
        for (int row = 0; row < rows.rows(); ++row) lines.emplace_back(rows.text(row, 0));
        return lines;
    };
    {
        auto store = makeStore();
        ASSERT_TRUE(store->startupStatus().ok()) << store->startupStatus().text();
        EXPECT_TRUE(store->connect("pc1", 10, "cad"));
        EXPECT_FALSE(store->connect("pc1", 10, "cad"));  // registered already
        EXPECT_TRUE(store->connect(kHostile, 11, kHostileModule));
        EXPECT_TRUE(store->connect("pc2", 12, "cam"));
        EXPECT_EQ(store->confirm("pc1", 10), License::Confirmation::Confirmed);
        EXPECT_EQ(store->disconnect("pc2", 12), 1u);
        EXPECT_EQ(store->confirm("pc9", 99), License::Confirmation::Unknown);
        // Each command is answered once its write is committed: the rows are there now.
        EXPECT_EQ(openRows(),
                  (std::vector<std::string>{"pc1|10|cad", std::string(kHostile) + "|11|" + kHostileModule}));
        pg::Connection connection(uri);
        const pg::Result ended = connection.execute(
            "SELECT count(*) FROM license WHERE client = $1 AND \"end\" IS NOT NULL AND \"end\" >= start", {"pc2"});
        EXPECT_EQ(ended.text(0, 0), "1");
        EXPECT_TRUE(store->close());
    }
    // A new store on the same database knows the open uses: the processes are still registered.
    auto again = makeStore();
    EXPECT_EQ(again->listOpenUses(),
              (std::vector<std::string>{"pc1::cad::10::1", std::string(kHostile) + "::" + kHostileModule + "::11::1"}));
    EXPECT_FALSE(again->connect("pc1", 10, "cad"));
    EXPECT_EQ(again->confirm(kHostile, 11), License::Confirmation::Confirmed);
    // An ended process is renewed from its first record's module.
    EXPECT_EQ(again->confirm("pc2", 12), License::Confirmation::Renewed);
    EXPECT_EQ(again->disconnect("pc1", 10), 1u);
    EXPECT_EQ(openRows(), (std::vector<std::string>{std::string(kHostile) + "|11|" + kHostileModule, "pc2|12|cam"}));
    EXPECT_TRUE(again->close());
    for (const std::string& line : reports.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

}  // namespace
