#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/Status.h"
#include "db/Sqlite.h"
#include "db/UsageTable.h"

struct sqlite3;

// The usage history: ended uses the retention took out of the live database, in a SQLite file of its own
// (License/license-history.db beside License/license.db) with the same table LICENSE, the same columns and
// the same IDs, and the index on END the statistics read it through.
//
// A use is moved in an order that can be repeated after a crash at any point: it is copied into the
// history with its ID and committed there, then deleted from the live table. A move interrupted between the
// two leaves the use in both; the next move skips the copy (the ID is there) and deletes it. Readers that
// read both count a use once, by its ID, and read the live table first.
//
// Owned by the usage store and used by its writer thread only; tests use it on their own.
class History {
public:
    static constexpr const char* kFileName = usagetable::kHistoryFileName;
    // How long the history keeps a use by default, in days after its last confirmation.
    static constexpr std::int32_t kDefaultDays = 1825;

    // The history file beside the live database at databasePath.
    static std::string pathBeside(const std::string& databasePath);

    explicit History(std::string path) : path_(std::move(path)) {}
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // Opens the file, creating it with the permissions of the file at `like` (the live database) when it is
    // missing, in WAL mode with table LICENSE and its indexes. A failure names the file.
    base::Status open(const std::string& like);
    bool isOpen() const { return connection_.open(); }
    const std::string& path() const { return path_; }

    // Which uses leave the live table, and which of them the history keeps: UTC times as SQLite writes them.
    struct Cutoffs {
        std::string move;  // ended uses confirmed and ended before it leave the live table
        std::string keep;  // of those, the ones confirmed before it are erased, not copied
    };
    struct Moved {
        std::size_t taken = 0;   // out of the live table (or about to be)
        std::size_t copied = 0;  // of those, copied into the history now (the others were there already)
        std::size_t erased = 0;  // of those, gone: older than the history keeps
    };
    // One step: up to `limit` such uses of `live` (the writer's connection to the live database), the
    // oldest END first, copied and committed, then deleted from live in a transaction of its own. Fewer
    // than `limit` taken means none are left. A failure leaves each use in at least one of the two.
    base::Result<Moved> moveStep(sqlite3* live, const Cutoffs& cutoffs, std::size_t limit);
    // The first half of a step: the IDs of the uses a step would take, each copied into the history unless
    // too old for it. A step that follows deletes them from live; until then they are in both.
    base::Result<std::vector<std::int64_t>> copyStep(sqlite3* live, const Cutoffs& cutoffs, std::size_t limit,
                                                     Moved& counts);
    // Removes up to `limit` uses confirmed and ended before `keep` from the history; the number removed.
    base::Result<std::size_t> purgeStep(const std::string& keep, std::size_t limit);

    // One step of retain(): moves up to `most` uses (fewer when the last steps took long), or, once none
    // are left to move, purges as many from the history. A history not open yet is opened first (see
    // retain()). more: a step after it has work.
    struct Step {
        Moved moved;
        std::size_t purged = 0;
        bool more = false;
    };
    base::Result<Step> step(sqlite3* live, const std::string& like, const Cutoffs& cutoffs, std::size_t most);
    // The most rows a step takes.
    static constexpr std::size_t kMostRows = 20000;

    // Moves and purges in steps until nothing is left, running `between` after each step: false from it
    // stops the work, which the next call takes up again. `live` gives the live connection for each step,
    // null when there is none. A history not open yet is opened first (see open(); `like` is the live
    // database's path), but a missing file is only created once there is something to move into it. Each
    // step takes about kStepTime at most: its row limit follows the time the last one took.
    struct Totals {
        Moved moved;
        std::size_t purged = 0;
        base::Status status;  // the first failure, which ended the work
    };
    Totals retain(const std::function<sqlite3*()>& live, const std::string& like, const Cutoffs& cutoffs,
                  const std::function<bool()>& between);
    // Whether live has a use that a step would take.
    static bool anyLeaving(sqlite3* live, const Cutoffs& cutoffs);

    // Copies the history file at path into the SQLite file at target (made, or emptied first) through its
    // own read-only connection, as one consistent snapshot in rollback mode. The writer goes on meanwhile:
    // a reader of a WAL file holds nobody up. A failure says why.
    static base::Status snapshot(const std::string& path, const std::string& target);

    // Goes up with every commit that changed the history, before the live table lets go of what it copied:
    // a snapshot of the live database taken after that sees it changed. Any thread.
    std::uint64_t changes() const { return changes_; }

    // The uses the history holds, as counted at open and kept up to date by the steps.
    std::int64_t uses() const { return uses_; }

private:
    base::Status fail(const std::string& what) const;
    base::Status execute(const char* sql);

    const std::string path_;
    std::int64_t uses_ = 0;
    std::size_t limit_ = 1000;  // rows per step, adapted to the step time
    std::atomic<std::uint64_t> changes_{0};
    // Declared after the connection: statements are finalized before it closes.
    sqlite::Connection connection_;
    sqlite::Statement insert_;
    sqlite::Statement purge_;
};
