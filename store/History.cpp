#include "store/History.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "db/UsageTable.h"
#include "platform/FileSystem.h"

namespace {

// A step holds the writer (and the live file's write lock) for about this long at most.
constexpr auto kStepTime = std::chrono::milliseconds(20);
// A step's two syncs cost about the same for few rows as for many: fewer rows than this would only make the
// move longer, not a step shorter.
constexpr std::size_t kFewestRows = 250;
constexpr int kBusyTimeoutMs = 5000;

// The uses that leave the live table, by the index on END, oldest first. Open uses have no END: never moved.
constexpr const char* kLeaving =
    "SELECT * FROM LICENSE WHERE END IS NOT NULL AND END < ?1 AND TIMESTAMP < ?1 ORDER BY END LIMIT ?2;";
constexpr const char* kDeleteLive = "DELETE FROM LICENSE WHERE ID = ?1 AND END IS NOT NULL;";
// A use already there (a step that stopped before its delete) keeps its copy.
constexpr const char* kCopyIn =
    "INSERT OR IGNORE INTO LICENSE (ID, CLIENT, PID, MODULE, NCORES, START, END, TIMESTAMP) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8);";
constexpr const char* kPurge =
    "DELETE FROM LICENSE WHERE ID IN (SELECT ID FROM LICENSE WHERE END IS NOT NULL AND END < ?1 AND "
    "TIMESTAMP < ?1 LIMIT ?2);";

// Runs a statement on the live connection, which has no Connection object of its own here.
bool executeOn(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

void rollbackOn(sqlite3* db) {
    if (sqlite3_get_autocommit(db) == 0) executeOn(db, "ROLLBACK;");
}

}  // namespace

std::string History::pathBeside(const std::string& databasePath) {
    const std::size_t slash = databasePath.rfind('/');
    return (slash == std::string::npos ? std::string() : databasePath.substr(0, slash + 1)) + kFileName;
}

base::Status History::fail(const std::string& what) const { return base::Status::failure(path_ + ": " + what); }

base::Status History::execute(const char* sql) {
    if (connection_.execute(sql)) return {};
    return fail(connection_.error());
}

base::Status History::open(const std::string& like) {
    insert_ = sqlite::Statement();
    purge_ = sqlite::Statement();
    connection_ = sqlite::Connection(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!connection_.open()) return fail(connection_.error());
    // Whoever may read the live uses may read the old ones, and nobody else; the log's files follow the
    // database's mode.
    std::error_code error;
    const auto mode = std::filesystem::status(like, error).permissions();
    if (!error) std::filesystem::permissions(path_, mode, std::filesystem::perm_options::replace, error);
    sqlite3_busy_timeout(connection_.get(), kBusyTimeoutMs);
    // The log's files stay after the exit, as the live database's do: a reader who may not write the folder
    // can still open it.
    int persist = 1;
    sqlite3_file_control(connection_.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    for (const char* sql : {"PRAGMA journal_mode=WAL;", "PRAGMA synchronous=FULL;", usagetable::kCreateTable,
                            usagetable::kCreateIndexes}) {
        if (base::Status done = execute(sql); !done) {
            connection_ = sqlite::Connection();
            return done;
        }
    }
    insert_ = sqlite::Statement(connection_.get(), kCopyIn);
    purge_ = sqlite::Statement(connection_.get(), kPurge);
    sqlite::Statement count(connection_.get(), "SELECT count(*) FROM LICENSE;");
    if (!insert_.prepared() || !purge_.prepared() || count.step() != SQLITE_ROW) {
        const base::Status failed = fail(connection_.error());
        insert_ = sqlite::Statement();
        purge_ = sqlite::Statement();
        connection_ = sqlite::Connection();
        return failed;
    }
    uses_ = count.integer(0);
    return {};
}

base::Result<std::vector<std::int64_t>> History::copyStep(sqlite3* live, const Cutoffs& cutoffs, std::size_t limit,
                                                          Moved& counts) {
    counts = {};
    if (!isOpen()) return fail("not open");
    sqlite::Statement leaving(live, kLeaving);
    if (!leaving.prepared()) return base::Status::failure(sqlite3_errmsg(live));
    leaving.bind(1, cutoffs.move);
    sqlite3_bind_int64(leaving.get(), 2, static_cast<sqlite3_int64>(limit));
    if (base::Status begun = execute("BEGIN IMMEDIATE;"); !begun) return begun;
    std::vector<std::int64_t> ids;
    int result;
    while ((result = leaving.step()) == SQLITE_ROW) {
        ids.push_back(leaving.integer(usagetable::kId));
        if (leaving.text(usagetable::kTimestamp) < cutoffs.keep) {
            ++counts.erased;
            continue;
        }
        // Each value as it is stored, with its type: the row stays unchanged.
        sqlite::ResetOnExit reset(insert_);
        for (int column = usagetable::kId; column <= usagetable::kTimestamp; ++column)
            sqlite3_bind_value(insert_.get(), column + 1, sqlite3_column_value(leaving.get(), column));
        const int inserted = insert_.step();
        if (inserted != SQLITE_DONE) {
            result = inserted;
            break;
        }
        counts.copied += static_cast<std::size_t>(sqlite3_changes(connection_.get()));
    }
    leaving.reset();
    if (result != SQLITE_DONE) {
        const base::Status failed = fail(result == SQLITE_ROW ? connection_.error() : sqlite3_errmsg(live));
        if (!connection_.autocommit()) connection_.execute("ROLLBACK;");
        return failed;
    }
    if (base::Status committed = execute("COMMIT;"); !committed) {
        if (!connection_.autocommit()) connection_.execute("ROLLBACK;");
        return committed;
    }
    uses_ += static_cast<std::int64_t>(counts.copied);
    if (counts.copied > 0) ++changes_;
    counts.taken = ids.size();
    return ids;
}

base::Result<History::Moved> History::moveStep(sqlite3* live, const Cutoffs& cutoffs, std::size_t limit) {
    Moved moved;
    auto ids = copyStep(live, cutoffs, limit, moved);
    if (!ids.ok()) return ids.status();
    if (ids.value().empty()) return moved;
    sqlite::Statement remove(live, kDeleteLive);
    if (!remove.prepared() || !executeOn(live, "BEGIN IMMEDIATE;"))
        return base::Status::failure(std::string("the live uses stay: ") + sqlite3_errmsg(live));
    for (const std::int64_t id : ids.value()) {
        sqlite::ResetOnExit reset(remove);
        sqlite3_bind_int64(remove.get(), 1, id);
        if (remove.step() != SQLITE_DONE) {
            const base::Status failed =
                base::Status::failure(std::string("the live uses stay: ") + sqlite3_errmsg(live));
            rollbackOn(live);
            return failed;
        }
    }
    if (!executeOn(live, "COMMIT;")) {
        const base::Status failed = base::Status::failure(std::string("the live uses stay: ") + sqlite3_errmsg(live));
        rollbackOn(live);
        return failed;
    }
    return moved;
}

base::Result<std::size_t> History::purgeStep(const std::string& keep, std::size_t limit) {
    if (!isOpen()) return fail("not open");
    sqlite::ResetOnExit reset(purge_);
    purge_.bind(1, keep);
    sqlite3_bind_int64(purge_.get(), 2, static_cast<sqlite3_int64>(limit));
    if (purge_.step() != SQLITE_DONE) return fail(connection_.error());
    const auto removed = static_cast<std::size_t>(sqlite3_changes(connection_.get()));
    uses_ -= static_cast<std::int64_t>(removed);
    if (removed > 0) ++changes_;
    return removed;
}

base::Status History::snapshot(const std::string& path, const std::string& target) {
    sqlite::Connection source(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!source.open()) return base::Status::failure(path + ": " + source.error());
    sqlite3_busy_timeout(source.get(), kBusyTimeoutMs);
    sqlite::Connection copy(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!copy.open() || !copy.execute("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"))
        return base::Status::failure(target + ": " + copy.error());
    sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source.get(), "main");
    if (backup == nullptr) return base::Status::failure(target + ": " + copy.error());
    const int result = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (result != SQLITE_DONE) return base::Status::failure(path + ": " + sqlite3_errstr(result));
    if (!copy.execute("PRAGMA journal_mode=DELETE;")) return base::Status::failure(target + ": " + copy.error());
    return {};
}

bool History::anyLeaving(sqlite3* live, const Cutoffs& cutoffs) {
    sqlite::Statement leaving(live, kLeaving);
    leaving.bind(1, cutoffs.move);
    sqlite3_bind_int64(leaving.get(), 2, 1);
    return leaving.step() == SQLITE_ROW;
}

base::Result<History::Step> History::step(sqlite3* live, const std::string& like, const Cutoffs& cutoffs,
                                          std::size_t most) {
    Step done;
    if (!isOpen()) {
        if (!platform::pathExists(path_) && (live == nullptr || !anyLeaving(live, cutoffs))) return done;
        if (base::Status opened = open(like); !opened) return opened;
    }
    const auto began = std::chrono::steady_clock::now();
    const std::size_t limit = std::max<std::size_t>(1, std::min(most, limit_));
    std::size_t taken = 0;
    if (live != nullptr) {
        auto moved = moveStep(live, cutoffs, limit);
        if (!moved.ok()) return moved.status();
        done.moved = moved.value();
        taken = done.moved.taken;
        // Some moved, fewer than asked: the purge is next.
        done.more = taken > 0;
    }
    if (taken == 0) {
        auto purged = purgeStep(cutoffs.keep, limit);
        if (!purged.ok()) return purged.status();
        done.purged = taken = purged.value();
        done.more = taken == limit;
    }
    // The row limit follows the step's time: up while it is short, down while it is long (a sync slowed by
    // others alone is no reason to take fewer rows).
    const auto took = std::chrono::steady_clock::now() - began;
    if (took < kStepTime / 2 && limit_ < kMostRows) limit_ *= 2;
    if (took > kStepTime * 2 && limit_ > kFewestRows) limit_ = std::max(kFewestRows, limit_ / 2);
    return done;
}

History::Totals History::retain(const std::function<sqlite3*()>& live, const std::string& like, const Cutoffs& cutoffs,
                                const std::function<bool()>& between) {
    Totals totals;
    for (;;) {
        auto done = step(live(), like, cutoffs, kMostRows);
        if (!done.ok()) {
            totals.status = done.status();
            break;
        }
        totals.moved.taken += done.value().moved.taken;
        totals.moved.copied += done.value().moved.copied;
        totals.moved.erased += done.value().moved.erased;
        totals.purged += done.value().purged;
        if (!done.value().more || !between()) break;
    }
    return totals;
}
