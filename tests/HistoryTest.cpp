/*
 * Tests of History, which moves ended uses older than a retention cutoff from the live LICENSE
 * table into a history database beside it, and later purges history rows older than a second
 * cutoff. The fixture creates the live table, its indexes and WAL mode; addUses then fills it with
 * 298 ended uses, one per age from 3 to 300 days, and two open ones. The Sql helper reads either
 * file independently of the fixture's connection. The last test drives the same moves through
 * License::purgeOld and checks that Snapshots copies the history only after a change.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "TestSupport.h"
#include "base/Clock.h"
#include "db/UsageTable.h"
#include "platform/LocalTime.h"
#include "service/ConsoleReports.h"
#include "store/History.h"
#include "store/License.h"
#include "store/Snapshots.h"

using testsupport::Sql;
using testsupport::TempInstall;

namespace {

// Each row with its values' types, so that a moved row is seen to be unchanged.
constexpr const char* kAllRows =
    "SELECT ID, CLIENT, PID, typeof(PID), MODULE, NCORES, START, END, TIMESTAMP FROM LICENSE ORDER BY ID";

// Half a day less, so that a use written this second lies clearly on one side of the cutoff.
std::string daysAgo(int days) { return platform::utcText(std::time(nullptr) - std::time_t{days} * 86400 + 43200); }

class HistoryTest : public ::testing::Test {
protected:
    TempInstall install;
    std::string historyPath = History::pathBeside(install.database());
    // The fixture's own handle on the live database, opened with SQLITE_OPEN_CREATE so that the
    // table can be made in SetUp; retain() hands this handle to History.
    sqlite::Connection live{install.database(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE};

    void SetUp() override {
        ASSERT_TRUE(live.execute(usagetable::kCreateTable));
        ASSERT_TRUE(live.execute(usagetable::kCreateIndexes));
        ASSERT_TRUE(live.execute("PRAGMA journal_mode=WAL;"));
    }
    // Ended uses of 3 to 300 days ago, one a day, each an hour long; two open ones, one silent for 200 days.
    void addUses() {
        ASSERT_TRUE(live.execute("BEGIN;"));
        // Ages 3 to 300 give 298 ended rows; age % 7 spreads them over seven clients. Rows are
        // inserted youngest first, so lower IDs belong to younger uses.
        for (int age = 3; age <= 300; ++age) {
            const std::string sql =
                "INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, START, END, TIMESTAMP) "
                "VALUES ('host" +
                std::to_string(age % 7) + "', " + std::to_string(age) + ", 'mod', 1, datetime('now', '-" +
                std::to_string(age) + " days', '-1 hour'), datetime('now', '-" + std::to_string(age) +
                " days'), datetime('now', '-" + std::to_string(age) + " days'));";
            ASSERT_TRUE(live.execute(sql.c_str()));
        }
        // open1 started 200 days ago and has no END, so retention must keep it despite its age;
        // open2 was stamped now.
        ASSERT_TRUE(
            live.execute("INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, START, TIMESTAMP) VALUES "
                         "('open1', 1, 'mod', 1, datetime('now', '-200 days'), datetime('now', '-200 days')),"
                         "('open2', 2, 'mod', 1, datetime('now', '-1 days'), datetime('now'));"));
        ASSERT_TRUE(live.execute("COMMIT;"));
    }
    History::Cutoffs cutoffs(int retentionDays, int historyDays) {
        return {daysAgo(retentionDays), daysAgo(historyDays)};
    }
    History::Totals retain(History& history, const History::Cutoffs& limits) {
        // The database is passed both as a handle getter and as a path; the final callback always
        // answers true.
        return history.retain([&] { return live.get(); }, install.database(), limits, [] { return true; });
    }
};

TEST_F(HistoryTest, MovesEveryOldEndedUseOnceWithItsRowUnchanged) {
    addUses();
    const auto before = Sql(install.database()).rows(kAllRows);
    History history(historyPath);
    ASSERT_TRUE(history.open(install.database()).ok());
    const History::Totals totals = retain(history, cutoffs(100, 1825));
    ASSERT_TRUE(totals.status.ok()) << totals.status.text();

    const auto kept = Sql(install.database()).rows(kAllRows);
    const auto moved = Sql(historyPath).rows(kAllRows);
    // Ages 100 to 300 lie before daysAgo(100): 201 rows. With 1825 history days none of them is
    // old enough to be purged, so all 201 must arrive.
    EXPECT_EQ(moved.size(), 201u);  // the uses of 100 to 300 days ago
    EXPECT_EQ(totals.moved.copied, moved.size());
    EXPECT_EQ(history.uses(), static_cast<std::int64_t>(moved.size()));
    // Together exactly the rows of before, none in both.
    std::vector<std::string> together(kept);
    together.insert(together.end(), moved.begin(), moved.end());
    std::sort(together.begin(), together.end());
    auto sortedBefore = before;
    std::sort(sortedBefore.begin(), sortedBefore.end());
    EXPECT_EQ(together, sortedBefore);
    // Only ended uses older than the retention moved; the open ones stayed, however old.
    Sql sql(historyPath);
    EXPECT_EQ(sql.value("SELECT count(*) FROM LICENSE WHERE END IS NULL OR TIMESTAMP >= '" + daysAgo(100) + "'"), "0");
    EXPECT_EQ(Sql(install.database())
                  .value("SELECT count(*) FROM LICENSE WHERE END IS NOT NULL AND TIMESTAMP < '" + daysAgo(100) + "'"),
              "0");
    EXPECT_EQ(Sql(install.database()).value("SELECT group_concat(CLIENT) FROM LICENSE WHERE END IS NULL"),
              "open1,open2");
    EXPECT_EQ(sql.value("PRAGMA journal_mode"), "wal");
    // The history must have the same LICENSE_END index as the live table.
    EXPECT_EQ(sql.value("SELECT count(*) FROM sqlite_master WHERE name = 'LICENSE_END'"), "1");

    // A second pass finds nothing more to move.
    const History::Totals again = retain(history, cutoffs(100, 1825));
    // taken is 0 because the first pass left no ended row older than the cutoff in the live table.
    EXPECT_EQ(again.moved.taken, 0u);
    EXPECT_EQ(Sql(historyPath).rows(kAllRows), moved);
}

TEST_F(HistoryTest, KeepsOnlyWhatIsYoungerThanItsDays) {
    struct Case {
        int historyDays;
        std::size_t inHistory;  // uses of 100 days ago to less than historyDays
    } cases[] = {{0, 0}, {50, 0}, {150, 50}, {1825, 201}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.historyDays);
        // Each case starts from an empty live table and no history file or WAL sidecars, so counts
        // do not carry over between cases.
        ASSERT_TRUE(live.execute("DELETE FROM LICENSE;"));
        std::filesystem::remove(historyPath);
        std::filesystem::remove(historyPath + "-wal");
        std::filesystem::remove(historyPath + "-shm");
        addUses();
        History history(historyPath);
        ASSERT_TRUE(history.open(install.database()).ok());
        const History::Totals totals = retain(history, cutoffs(100, c.historyDays));
        ASSERT_TRUE(totals.status.ok()) << totals.status.text();
        EXPECT_EQ(Sql(historyPath).value("SELECT count(*) FROM LICENSE"), std::to_string(c.inHistory));
        EXPECT_EQ(totals.moved.copied, c.inHistory);
        EXPECT_EQ(totals.moved.erased, 201 - c.inHistory);
        // The live table always keeps ages 3 to 99 (97 ended) plus the two open uses, whatever
        // historyDays is.
        EXPECT_EQ(Sql(install.database()).value("SELECT count(*) FROM LICENSE"), "99");  // 97 ended, 2 open
        if (c.inHistory > 0) {
            EXPECT_EQ(Sql(historyPath).value("SELECT min(TIMESTAMP) >= '" + daysAgo(c.historyDays) + "' FROM LICENSE"),
                      "1");
        }
    }
}

TEST_F(HistoryTest, PurgeRemovesWhatHasGrownTooOld) {
    addUses();
    History history(historyPath);
    ASSERT_TRUE(history.open(install.database()).ok());
    ASSERT_TRUE(retain(history, cutoffs(100, 1825)).status.ok());
    // The days shortened later: the next pass purges the history too.
    const History::Totals totals = retain(history, cutoffs(100, 150));
    ASSERT_TRUE(totals.status.ok());
    EXPECT_EQ(totals.purged, 151u);
    EXPECT_EQ(history.uses(), 50);
    EXPECT_EQ(Sql(historyPath).value("SELECT count(*) FROM LICENSE"), "50");
}

TEST_F(HistoryTest, AStepStoppedBetweenItsCopyAndItsDeleteIsTakenUpAgain) {
    addUses();
    const auto before = Sql(install.database()).rows(kAllRows);
    {
        History history(historyPath);
        ASSERT_TRUE(history.open(install.database()).ok());
        // Moves 30 rows completely, so the history already holds 30 before the interrupted step.
        ASSERT_TRUE(history.moveStep(live.get(), cutoffs(100, 1825), 30).ok());
        // As a crash would leave it: copied and committed, not deleted from the live table.
        History::Moved copied;
        // copyStep copies 40 more into the history but leaves them in the live table. The live
        // count is still before.size() - 30, showing that nothing was deleted.
        const auto ids = history.copyStep(live.get(), cutoffs(100, 1825), 40, copied);
        ASSERT_TRUE(ids.ok());
        EXPECT_EQ(copied.copied, 40u);
        EXPECT_EQ(Sql(install.database()).value("SELECT count(*) FROM LICENSE"), std::to_string(before.size() - 30));
    }
    History reopened(historyPath);
    ASSERT_TRUE(reopened.open(install.database()).ok());
    // A reopened History counts 70 rows: the 30 moved plus the 40 copied but left behind.
    EXPECT_EQ(reopened.uses(), 70);
    const History::Totals totals = retain(reopened, cutoffs(100, 1825));
    ASSERT_TRUE(totals.status.ok());
    // Only the 131 rows never copied are copied again. The 40 rows present in both files are
    // removed from the live table without a second copy, which the sorted comparison below
    // confirms.
    EXPECT_EQ(totals.moved.copied, 201u - 70u);  // the 40 in both were not copied twice
    EXPECT_EQ(totals.moved.erased, 0u);

    auto together = Sql(install.database()).rows(kAllRows);
    const auto moved = Sql(historyPath).rows(kAllRows);
    EXPECT_EQ(moved.size(), 201u);
    together.insert(together.end(), moved.begin(), moved.end());
    std::sort(together.begin(), together.end());
    auto sortedBefore = before;
    std::sort(sortedBefore.begin(), sortedBefore.end());
    EXPECT_EQ(together, sortedBefore);
}

TEST_F(HistoryTest, TakesThePermissionsOfTheLiveDatabase) {
    // Sets mode 0640 on the live file before the history exists; the history created by open()
    // must end up with the same bits.
    std::filesystem::permissions(
        install.database(),
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read,
        std::filesystem::perm_options::replace);
    History history(historyPath);
    ASSERT_TRUE(history.open(install.database()).ok());
    EXPECT_EQ(std::filesystem::status(historyPath).permissions(),
              std::filesystem::status(install.database()).permissions());
}

// The daemon's backups take the history beside the database, with its first snapshot and after each change
// the retention made to it, and keep the newest of each kind.
TEST(HistorySnapshotTest, BackupsTakeTheHistoryAfterEachChange) {
    TempInstall install;
    const std::filesystem::path folder = install.root() / "backup";
    ConsoleReports reports;
    // A License on the real system clock, with retention at 100 days so that a use dated 200 days
    // back is moved by purgeOld().
    License store(install.database(), base::Clock::system(), reports);
    store.setRetentionDays(100);
    const auto addOldUse = [&](const std::string& client) {
        Sql(install.database())
            .exec("INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, START, END, TIMESTAMP) VALUES ('" + client +
                  "', 1, 'm', 1, datetime('now', '-200 days'), datetime('now', '-200 days'), "
                  "datetime('now', '-200 days'))");
    };
    Snapshots snapshots(store, reports, folder.string(), 1);
    // No retention has run yet, so no history file exists and the snapshot takes none.
    ASSERT_TRUE(snapshots.take(1700000000).ok());
    EXPECT_FALSE(std::filesystem::exists(folder / Snapshots::nameFor(1700000000, true)));  // no history yet

    addOldUse("first");
    store.purgeOld();
    // Captures the output the takes print, so that it stays out of the test log; the captured text
    // is discarded.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(snapshots.take(1700000100).ok());
    // The history did not change between the two takes, so the second take must not write a
    // history copy of its own.
    ASSERT_TRUE(snapshots.take(1700000200).ok());  // unchanged: no second copy of the history
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    const std::filesystem::path first = folder / Snapshots::nameFor(1700000100, true);
    EXPECT_EQ(Sql(first.string()).value("SELECT group_concat(CLIENT) FROM LICENSE"), "first");
    // The copied history is in rollback journal mode, not WAL, so it is a single file that needs
    // no -wal or -shm sidecar.
    EXPECT_EQ(Sql(first.string()).value("PRAGMA journal_mode"), "delete");
    EXPECT_FALSE(std::filesystem::exists(folder / Snapshots::nameFor(1700000200, true)));

    addOldUse("second");
    store.purgeOld();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(snapshots.take(1700000300).ok());
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    const std::filesystem::path second = folder / Snapshots::nameFor(1700000300, true);
    EXPECT_EQ(Sql(second.string()).value("SELECT group_concat(CLIENT) FROM (SELECT CLIENT FROM LICENSE ORDER BY ID)"),
              "first,second");
    // The newest one of each kind stays.
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) kept.push_back(entry.path().filename());
    std::sort(kept.begin(), kept.end());
    // The earlier snapshots were removed: only the list file, the newest database snapshot and the
    // newest history snapshot remain.
    EXPECT_EQ(kept, (std::vector<std::string>{Snapshots::kListName, Snapshots::nameFor(1700000300),
                                              Snapshots::nameFor(1700000300, true)}));
    EXPECT_EQ(snapshots.failures(), 0u);
}

}  // namespace
