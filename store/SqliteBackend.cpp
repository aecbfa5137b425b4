#include "store/SqliteBackend.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "db/UsageTable.h"
#include "platform/LocalTime.h"
#include "store/OpenUses.h"
#include "store/ProcessId.h"

namespace {

// A foreign lock is waited out in short steps, so that a reader holding its lock for a few milliseconds
// delays a commit by about that: steps of 2 ms for the first 50 ms, then each twice as long, up to 50 ms.
constexpr auto kShortLockRetry = std::chrono::milliseconds(2);
constexpr int kShortLockRetries = 25;
constexpr auto kLongestLockRetry = std::chrono::milliseconds(50);
// A snapshot copies this many pages a step (4 MB of 4 KB pages, a few milliseconds).
constexpr int kPagesPerStep = 1024;
// Past this many frames (about 4 MB of pages) committed since the last checkpoint one is due at once, so
// that the log stays small and a reader's snapshot cheap.
constexpr int kCheckpointFrames = 1000;
// A log this large means a reader has held its snapshot for long: said once, until it is small again.
constexpr std::int64_t kLongLogBytes = std::int64_t{64} << 20;

// The rows of client ?1's process ?2, which is bound as the signed 32-bit value the store writes. A PID
// names the process of its low 32 bits, read as SQLite reads an integer (storedProcessId), as the
// requests name it; so a PID that another program wrote beyond 32 bits, as a fraction or as text is found
// too. Each branch is a search of the client-and-process index: the store's own value by the one pid,
// the others only where such values lie (beyond the signed 32-bit range; text sorts after every number).
constexpr const char* kOfProcess =
    "(PID & 4294967295) = (?2 & 4294967295) AND (CLIENT = ?1 AND PID > ?2 - 1 AND PID < ?2 + 1 OR CLIENT = ?1 "
    "AND PID > 2147483647 OR CLIENT = ?1 AND PID < -2147483648)";
// The same rows while every open record holds the value the store writes: one search, for the requests
// that come all the time (the union of branches costs twice as much).
constexpr const char* kOfProcessAsStored = "CLIENT = ?1 AND PID = ?2";

// Every write binds the time it stands for, so that the records and the open uses in memory hold the same
// times, and a write that waited in memory keeps its own.
constexpr const char* kInsert =
    "INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, START, TIMESTAMP) VALUES (?1, ?2, ?3, 1, ?4, ?4);";
std::string confirmOf(const char* process) {
    return std::string("UPDATE LICENSE SET TIMESTAMP = ?3 WHERE ") + process + " AND END IS NULL;";
}
// No use ends before it started, nor after the moment it is ended: a START later than that moment (a
// clock stepped back, another program) is brought back to it and is also its END. A START that is no
// time is left as it is and never chosen.
std::string endOf(const char* process) {
    return std::string(
               "UPDATE LICENSE SET END = ?3, START = CASE WHEN datetime(START) IS NOT NULL AND START > ?3 THEN ?3 "
               "ELSE START END WHERE ") +
           process + " AND END IS NULL;";
}

// What a purge at moment m sets: END where the evidence of the use ends, at its last confirmation, but
// never before its START nor after the moment; a TIMESTAMP that is no time or lies ahead is no evidence.
std::string endAtLastConfirmation(const std::string& m) {
    const std::string startAhead = "datetime(START) IS NOT NULL AND START > " + m;
    return "END = CASE WHEN " + startAhead + " THEN " + m + " WHEN datetime(TIMESTAMP) IS NULL OR TIMESTAMP > " + m +
           " THEN " + m + " WHEN datetime(START) IS NOT NULL AND START > TIMESTAMP THEN START ELSE TIMESTAMP " +
           "END, START = CASE WHEN " + startAhead + " THEN " + m + " ELSE START END";
}

// ?1 the cutoff, ?2 the moment of the purge.
const std::string kClose =
    "UPDATE LICENSE SET " + endAtLastConfirmation("?2") + " WHERE TIMESTAMP < ?1 AND END IS NULL;";
const std::string kExpire =
    "UPDATE LICENSE SET " + endAtLastConfirmation("?3") + " WHERE " + kOfProcess + " AND END IS NULL;";
const std::string kRestore =
    std::string(
        "INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, START, TIMESTAMP) SELECT ?1, ?2, ?3, 1, ?4, ?5 "
        "WHERE NOT EXISTS (SELECT 1 FROM LICENSE WHERE ") +
    kOfProcess + " AND END IS NULL);";
const std::string kFindModule = std::string("SELECT Module FROM LICENSE WHERE ") + kOfProcess;
constexpr const char* kListOpen = "SELECT * FROM LICENSE WHERE END IS NULL;";

// Failures that concern one statement only: SQLite undid it alone and the transaction goes on.
bool failsAlone(int result) {
    switch (result & 0xFF) {
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
        case SQLITE_TOOBIG:
        case SQLITE_RANGE:
            return true;
        default:
            return false;
    }
}

// Steps a write statement once and makes it ready for the next run.
int runOnce(sqlite::Statement& statement) {
    sqlite::ResetOnExit reset(statement);
    return statement.step();
}

}  // namespace

SqliteBackend::SqliteBackend(std::string path, const base::Clock& clock)
    : path_(std::move(path)), clock_(clock), history_(History::pathBeside(path_)) {}

int SqliteBackend::busyHandler(void* database, int retries) {
    auto* self = static_cast<SqliteBackend*>(database);
    if (self->stopWaiting_) return 0;
    ++self->lockWaits_;
    const int doublings = std::clamp(retries - kShortLockRetries, 0, 5);
    std::this_thread::sleep_for(
        std::min<std::chrono::milliseconds>(kShortLockRetry * (1 << doublings), kLongestLockRetry));
    return self->stopWaiting_ ? 0 : 1;
}

base::Status SqliteBackend::open() {
    close();
    unusable_ = false;
    connection_ = sqlite::Connection(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!connection_.open()) return failToOpen(false);
    sqlite3_busy_handler(connection_.get(), &SqliteBackend::busyHandler, this);
    useTheLog();
    // A second start finds the table and issues no CREATE; a file that is no database fails right here.
    bool exists = false;
    {
        sqlite::Statement check(connection_.get(), usagetable::kTableProbe);
        exists = check.prepared() && check.step() == SQLITE_ROW;
        if (!check.prepared()) return failToOpen(true);
    }
    if (!exists && !connection_.execute(usagetable::kCreateTable)) return failToOpen(true);
    // Without the indexes the store still works, only slower; the caller hears of it through the writes.
    connection_.execute(usagetable::kCreateIndexes);
    sqlite3* db = connection_.get();
    insert_ = sqlite::Statement(db, kInsert);
    confirm_ = sqlite::Statement(db, confirmOf(kOfProcessAsStored).c_str());
    end_ = sqlite::Statement(db, endOf(kOfProcessAsStored).c_str());
    confirmForeign_ = sqlite::Statement(db, confirmOf(kOfProcess).c_str());
    endForeign_ = sqlite::Statement(db, endOf(kOfProcess).c_str());
    close_ = sqlite::Statement(db, kClose.c_str());
    expire_ = sqlite::Statement(db, kExpire.c_str());
    restore_ = sqlite::Statement(db, kRestore.c_str());
    findModule_ = sqlite::Statement(db, kFindModule.c_str());
    listOpen_ = sqlite::Statement(db, kListOpen);
    for (const sqlite::Statement* statement : {&insert_, &confirm_, &end_, &confirmForeign_, &endForeign_, &close_,
                                               &expire_, &restore_, &findModule_, &listOpen_}) {
        if (!statement->prepared()) return failToOpen(true);
    }
    identity_ = platform::fileIdentity(path_);
    error_.clear();
    return {};
}

void SqliteBackend::useTheLog() {
    sqlite3* db = connection_.get();
    // A database of an earlier version is switched once: the mode stays in the file. Where no log can be
    // used (a file system without shared memory) it stays in rollback mode, which still works.
    connection_.execute("PRAGMA journal_mode=WAL;");
    // Acknowledged means on disk: the log is synced at every commit.
    connection_.execute("PRAGMA synchronous=FULL;");
    // Kept at the exit, emptied: a reader without the right to make files in the folder needs them there.
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    // Also turns SQLite's own checkpoints off, which would run inside a commit a request waits for.
    sqlite3_wal_hook(db, &SqliteBackend::logCommitted, this);
    {
        sqlite::Statement pageSize(db, "PRAGMA page_size;");
        if (pageSize.prepared() && pageSize.step() == SQLITE_ROW) {
            frameBytes_ = 24 + std::max(512, std::atoi(std::string(pageSize.text(0)).c_str()));
        }
    }
    logFrames_ = 0;
    checkpointedFrames_ = 0;
    framesSinceCheckpoint_ = 0;
}

int SqliteBackend::logCommitted(void* database, sqlite3*, const char*, int frames) {
    auto* self = static_cast<SqliteBackend*>(database);
    const bool restarted = frames < self->logFrames_;
    if (restarted) self->checkpointedFrames_ = 0;
    self->framesSinceCheckpoint_ += restarted ? frames : frames - self->logFrames_;
    self->logFrames_ = frames;
    return SQLITE_OK;
}

base::Status SqliteBackend::checkpoint(Checkpoint kind) {
    if (!connection_.open()) return base::Status::failure(lastError());
    int frames = 0;
    int copied = 0;
    const int mode = kind == Checkpoint::Passive ? SQLITE_CHECKPOINT_PASSIVE : SQLITE_CHECKPOINT_TRUNCATE;
    const int result = sqlite3_wal_checkpoint_v2(connection_.get(), nullptr, mode, &frames, &copied);
    framesSinceCheckpoint_ = 0;
    if (result != SQLITE_OK && result != SQLITE_BUSY) return base::Status::failure(lastError());
    if (frames >= 0) {  // -1 in rollback mode
        logFrames_ = frames;
        checkpointedFrames_ = copied;
    }
    if (result == SQLITE_BUSY) return base::Status::failure(lastError());
    return {};
}

base::Status SqliteBackend::failToOpen(bool unusable) {
    error_ = connection_.error();
    unusable_ = unusable;
    close();
    return base::Status::failure(error_);
}

void SqliteBackend::close() {
    for (sqlite::Statement* statement : {&insert_, &confirm_, &end_, &confirmForeign_, &endForeign_, &close_, &expire_,
                                         &restore_, &findModule_, &listOpen_}) {
        *statement = sqlite::Statement();
    }
    connection_ = sqlite::Connection();
    identity_.reset();
}

void SqliteBackend::forgetTheLost() {
    if (connection_.open()) return;
    platform::removeFile(path_ + "-wal");
    platform::removeFile(path_ + "-shm");
}

bool SqliteBackend::stillTheSame() const { return identity_ && platform::fileIdentity(path_) == identity_; }

int SqliteBackend::run(const UsageWrite& write) {
    switch (write.kind) {
        case UsageWrite::Kind::Insert:
            if (!(insert_.bind(1, write.client) && insert_.bind(2, write.pid) && insert_.bind(3, write.module) &&
                  insert_.bind(4, write.time)))
                return SQLITE_RANGE;
            return runOnce(insert_);
        case UsageWrite::Kind::Expire:
        case UsageWrite::Kind::Close:
            return purge(write);
        case UsageWrite::Kind::Confirm:
        case UsageWrite::Kind::End: {
            sqlite::Statement& statement = write.kind == UsageWrite::Kind::Confirm
                                               ? (foreignPids_ ? confirmForeign_ : confirm_)
                                               : (foreignPids_ ? endForeign_ : end_);
            if (!(statement.bind(1, write.client) && statement.bind(2, write.pid) && statement.bind(3, write.time)))
                return SQLITE_RANGE;
            return runOnce(statement);
        }
    }
    return SQLITE_MISUSE;
}

int SqliteBackend::purge(const UsageWrite& write) {
    if (write.kind == UsageWrite::Kind::Expire) {
        if (!(expire_.bind(1, write.client) && expire_.bind(2, write.pid) && expire_.bind(3, write.time)))
            return SQLITE_RANGE;
        return runOnce(expire_);
    }
    // The cutoff was decided with the purge; what the purge ends, it ends by the moment it is written.
    if (!(close_.bind(1, write.time) &&
          close_.bind(2, platform::utcText(std::chrono::system_clock::to_time_t(clock_.wallNow())))))
        return SQLITE_RANGE;
    return runOnce(close_);
}

BackendResult SqliteBackend::resultOf(int code) const {
    switch (code & 0xFF) {
        case SQLITE_OK:
        case SQLITE_DONE:
        case SQLITE_ROW:
            return {};
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return BackendResult::failure(BackendResult::Code::Busy, lastError());
        default:
            return BackendResult::failure(failsAlone(code) ? BackendResult::Code::Alone : BackendResult::Code::Failed,
                                          lastError());
    }
}

SqliteBackend::Commit SqliteBackend::commit(std::span<const UsageWrite> writes, HeldBack& held) {
    Commit outcome{{}, std::vector<bool>(writes.size(), false), {}};
    auto lose = [&](BackendResult result) {
        rollback();
        return Commit::nothingWritten(writes.size(), std::move(result));
    };
    if (!isOpen()) return lose(BackendResult::failure(BackendResult::Code::Failed, lastError()));
    if (const base::Status begun = begin(); !begun) return lose(resultOf(begun.code()));
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (held.holds(writes[i])) {
            outcome.kept[i] = true;
            continue;
        }
        const int code = run(writes[i]);
        if (code == SQLITE_DONE) continue;
        BackendResult result = resultOf(code);
        // SQLite may end the transaction on its own even after a statement's own failure.
        if (result.code != BackendResult::Code::Alone || connection_.autocommit()) return lose(std::move(result));
        outcome.failures.push_back(std::move(result.message));
        outcome.kept[i] = true;
        held.hold(writes[i]);
    }
    if (const base::Status committed = commitTransaction(); !committed) return lose(resultOf(committed.code()));
    return outcome;
}

BackendResult SqliteBackend::restore(std::span<const OpenUses::Use> uses) {
    if (const base::Status begun = begin(); !begun) return resultOf(begun.code());
    for (const OpenUses::Use& use : uses) {
        if (!(restore_.bind(1, use.client) && restore_.bind(2, use.pid) && restore_.bind(3, use.module) &&
              restore_.bind(4, use.start) && restore_.bind(5, use.confirmed)))
            continue;  // fails alone
        const int code = runOnce(restore_);
        if (code != SQLITE_DONE && !failsAlone(code)) {
            BackendResult result = resultOf(code);
            rollback();
            return result;
        }
    }
    if (const base::Status committed = commitTransaction(); !committed) {
        BackendResult result = resultOf(committed.code());
        rollback();
        return result;
    }
    return {};
}

SqliteBackend::Module SqliteBackend::findModule(const std::string& client, std::uint32_t pid) {
    sqlite::ResetOnExit reset(findModule_);
    findModule_.bind(1, client);
    findModule_.bind(2, pid);
    const int result = findModule_.step();
    if (result == SQLITE_ROW) return {{}, std::string(findModule_.text(0))};
    if (result == SQLITE_DONE) return {};
    return {resultOf(result), std::nullopt};
}

BackendResult SqliteBackend::loadOpenUses(OpenUses& uses, UntrustedTimes& untrusted) {
    using namespace usagetable;
    const std::time_t now = std::chrono::system_clock::to_time_t(clock_.wallNow());
    const auto steadyNow = clock_.steadyNow();
    const std::time_t latest = now + UntrustedTimes::kFutureSlack;
    auto trusted = [&](const std::optional<std::time_t>& time) { return time && *time <= latest; };
    sqlite::ResetOnExit reset(listOpen_);
    int result;
    while ((result = listOpen_.step()) == SQLITE_ROW) {
        const std::string_view id = listOpen_.text(kId);
        std::int64_t order = 0;
        for (char c : id) order = order * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
        const std::optional<std::time_t> started = platform::parseUtcText(listOpen_.text(kStart));
        const std::optional<std::time_t> confirmed = platform::parseUtcText(listOpen_.text(kTimestamp));
        const bool confirmedTrusted = trusted(confirmed);
        const std::chrono::seconds silentFor(confirmedTrusted ? std::max<std::time_t>(now - *confirmed, 0) : 0);
        // The process a request names, also for a PID that another program wrote beyond 32 bits.
        const std::uint32_t pid = storedProcessId(listOpen_.integer(kPid));
        if (listOpen_.text(kPid) != std::to_string(static_cast<std::int32_t>(pid))) foreignPids_ = true;
        uses.addRecord(order, listOpen_.text(kClient), pid, listOpen_.text(kPid), listOpen_.text(kModule),
                       listOpen_.text(kCores), listOpen_.text(kStart), listOpen_.text(kTimestamp),
                       steadyNow - silentFor);
        if (confirmedTrusted && trusted(started)) continue;
        if (++untrusted.records <= UntrustedTimes::kShownIds) untrusted.firstIds.emplace_back(id);
        if (!confirmedTrusted) {
            untrusted.unconfirmed.emplace_back(listOpen_.text(kClient), pid);
        }
    }
    return resultOf(result);
}

base::Status SqliteBackend::begin() { return execute("BEGIN IMMEDIATE;"); }

base::Status SqliteBackend::commitTransaction() { return execute("COMMIT;"); }

base::Status SqliteBackend::execute(const char* sql) {
    if (connection_.execute(sql)) return {};
    const int code = connection_.open() ? sqlite3_extended_errcode(connection_.get()) : SQLITE_CANTOPEN;
    return base::Status::coded(code, lastError());
}

void SqliteBackend::rollback() {
    // Harmless when SQLite rolled the transaction back on its own already.
    if (!connection_.autocommit()) connection_.execute("ROLLBACK;");
}

std::string SqliteBackend::lastError() const { return connection_.open() ? connection_.error() : error_; }

bool SqliteBackend::needsMaintenanceNow() const { return framesSinceCheckpoint_ >= kCheckpointFrames; }

UsageBackend::HistoryStep SqliteBackend::moveToHistory(const std::string& cutoff, const std::string& keepCutoff,
                                                       std::size_t limit) {
    HistoryStep done;
    if (!isOpen()) {
        done.result = BackendResult::failure(BackendResult::Code::Failed, path_ + ": not open");
        return done;
    }
    const std::uint64_t changes = history_.changes();
    const auto step = history_.step(connection_.get(), path_, {cutoff, keepCutoff}, limit);
    if (!step.ok()) {
        done.result = BackendResult::failure(BackendResult::Code::Failed, step.status().text());
    } else {
        done.moved = step.value().moved.copied;
        done.more = step.value().more;
    }
    done.changed = history_.changes() != changes;
    done.held = history_.uses();
    return done;
}

base::Status SqliteBackend::maintain() {
    // A reader still on an old snapshot keeps what it reads in the log; the next checkpoint copies it.
    (void)checkpoint(Checkpoint::Passive);
    const std::int64_t bytes = std::int64_t{logFrames_} * frameBytes_;
    const bool wasSaid = longLogSaid_;
    longLogSaid_ = bytes >= kLongLogBytes;
    if (!longLogSaid_ || wasSaid) return {};
    return base::Status::failure(path_ + "-wal has grown to " + std::to_string(bytes >> 20) +
                                 " MB: a reader holds an old snapshot, so it cannot be checkpointed; it is once the "
                                 "reader lets go");
}

void SqliteBackend::maintainForExit() {
    if (isOpen()) (void)checkpoint(Checkpoint::Truncate);
}

// The online backup of the backend's connection into the target's. The backup object reads the
// backend's connection, so it is made and let go of on the writer's thread, in step().
class SqliteBackend::Snapshot final : public UsageSnapshot {
public:
    Snapshot(SqliteBackend& source, sqlite::Connection copy) : source_(source), copy_(std::move(copy)) {}
    ~Snapshot() override { release(); }
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    BackendResult step() override {
        if (complete_) return {};
        if (!source_.isOpen()) return fail(BackendResult::Code::Failed, "the usage database is not open");
        if (backup_ == nullptr) {
            backup_ = sqlite3_backup_init(copy_.get(), "main", source_.connection_.get(), "main");
            if (backup_ == nullptr) return fail(BackendResult::Code::Failed, sqlite3_errmsg(copy_.get()));
        }
        const int result = sqlite3_backup_step(backup_, kPagesPerStep);
        if (result == SQLITE_OK) return {};
        if (result == SQLITE_DONE) {
            complete_ = true;
            release();
            return {};
        }
        if (result == SQLITE_BUSY || result == SQLITE_LOCKED) {
            return BackendResult::failure(BackendResult::Code::Busy, sqlite3_errstr(result));
        }
        return fail(BackendResult::Code::Failed, sqlite3_errstr(result));
    }
    bool complete() const override { return complete_; }
    void release() override {
        if (backup_ != nullptr) sqlite3_backup_finish(backup_);
        backup_ = nullptr;
    }
    base::Status finish() override {
        // The copy took the database's WAL mode along; a snapshot is one plain file that opens anywhere.
        if (!copy_.execute("PRAGMA journal_mode=DELETE;")) return base::Status::failure(copy_.error());
        return {};
    }

private:
    BackendResult fail(BackendResult::Code code, std::string message) {
        release();
        return BackendResult::failure(code, std::move(message));
    }

    SqliteBackend& source_;
    sqlite::Connection copy_;
    sqlite3_backup* backup_ = nullptr;
    bool complete_ = false;
};

base::Result<std::unique_ptr<UsageSnapshot>> SqliteBackend::snapshotInto(const std::string& target) {
    sqlite::Connection copy(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!copy.open()) return base::Status::failure(target + ": " + copy.error());
    // The copy is checked and synced as a whole once written: its own journal and syncs would only slow it.
    if (!copy.execute("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"))
        return base::Status::failure(target + ": " + copy.error());
    return std::unique_ptr<UsageSnapshot>(std::make_unique<Snapshot>(*this, std::move(copy)));
}
