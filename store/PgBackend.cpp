#include "store/PgBackend.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "db/PgUsageTable.h"
#include "platform/LocalTime.h"
#include "store/OpenUses.h"
#include "store/ProcessId.h"

namespace {

// The rows of client $1's process $2, bound as the signed 32-bit value the store writes, found by the low 32
// bits as UsageDatabase finds them: the store's own value, or one another program wrote beyond that range.
constexpr const char* kOfProcess =
    "client = $1::text AND (pid & 4294967295) = ($2::bigint & 4294967295) AND (pid = $2::bigint OR pid > "
    "2147483647 OR pid < -2147483648)";
// The same rows while every open record holds the value the store writes: one search of the index.
constexpr const char* kOfProcessAsStored = "client = $1::text AND pid = $2::bigint";

std::string confirmOf(const char* process) {
    return std::string("UPDATE license SET timestamp = $3::timestamp WHERE ") + process + " AND \"end\" IS NULL";
}
// No use ends before it started nor after the moment it is ended: a start later than that moment is brought
// back to it (as in UsageDatabase).
std::string endOf(const char* process) {
    return std::string("UPDATE license SET \"end\" = $3::timestamp, start = LEAST(start, $3::timestamp) WHERE ") +
           process + " AND \"end\" IS NULL";
}
// What a purge at moment m sets: the end at the last confirmation, never before the start nor after the
// moment; a confirmation ahead of the moment is no evidence.
std::string endAtLastConfirmation(const std::string& m) {
    return "\"end\" = CASE WHEN start > " + m + " OR timestamp > " + m + " THEN " + m +
           " WHEN start > timestamp THEN start ELSE timestamp END, start = LEAST(start, " + m + ")";
}

struct Prepared {
    const char* name;
    std::string sql;
};
// $1 client, $2 pid, $3 module or time, $4 and $5 times, as each statement says.
// A batch whose COMMIT went through but whose answer was lost with the connection is sent again after the
// reconnect: its insert is then there already, as the process's open record of that module and start (a
// registered process gets no second one), and is not made twice.
const Prepared kInsert{"insert",
                       "INSERT INTO license (client, pid, module, ncores, start, timestamp) SELECT $1::text, "
                       "$2::bigint, $3::text, 1, $4::timestamp, $4::timestamp WHERE NOT EXISTS (SELECT 1 FROM license "
                       "WHERE client = $1::text AND pid = $2::bigint AND module = $3::text AND start = $4::timestamp "
                       "AND \"end\" IS NULL)"};
const Prepared kConfirm{"confirm", confirmOf(kOfProcessAsStored)};
const Prepared kEnd{"end", endOf(kOfProcessAsStored)};
const Prepared kConfirmForeign{"confirm_foreign", confirmOf(kOfProcess)};
const Prepared kEndForeign{"end_foreign", endOf(kOfProcess)};
// $1 the cutoff, $2 the moment of the purge.
const Prepared kClose{"close", "UPDATE license SET " + endAtLastConfirmation("$2::timestamp") +
                                   " WHERE timestamp < $1::timestamp AND \"end\" IS NULL"};
const Prepared kExpire{"expire", "UPDATE license SET " + endAtLastConfirmation("$3::timestamp") + " WHERE " +
                                     kOfProcess + " AND \"end\" IS NULL"};
const Prepared kRestore{"restore",
                        std::string("INSERT INTO license (client, pid, module, ncores, start, timestamp) SELECT "
                                    "$1::text, $2::bigint, $3::text, 1, $4::timestamp, $5::timestamp WHERE NOT "
                                    "EXISTS (SELECT 1 FROM license WHERE ") +
                            kOfProcess + " AND \"end\" IS NULL)"};
const Prepared kFindModule{"find_module",
                           std::string("SELECT module FROM license WHERE ") + kOfProcess + " ORDER BY id LIMIT 1"};
const Prepared kListOpen{"list_open", "SELECT id::text, client, pid::text, module, ncores::text, " +
                                          pgusagetable::timeText("start") + ", " + pgusagetable::timeText("timestamp") +
                                          " FROM license WHERE \"end\" IS NULL ORDER BY id"};
const Prepared* const kAll[] = {&kInsert, &kConfirm, &kEnd,     &kConfirmForeign, &kEndForeign,
                                &kClose,  &kExpire,  &kRestore, &kFindModule,     &kListOpen};

constexpr const char* kCreateHolder =
    "CREATE TABLE IF NOT EXISTS site_holder (id int PRIMARY KEY CHECK (id = 1), host text NOT NULL, pid bigint NOT "
    "NULL, since timestamp NOT NULL)";
constexpr const char* kTryLock = "SELECT pg_try_advisory_lock($1::bigint)";
// The time the lock was taken is the server's: a waiting server compares it with the server's clock too.
constexpr const char* kWriteHolder =
    "INSERT INTO site_holder (id, host, pid, since) VALUES (1, $1::text, $2::bigint, timezone('UTC', now())) ON "
    "CONFLICT (id) DO UPDATE SET host = EXCLUDED.host, pid = EXCLUDED.pid, since = EXCLUDED.since";
const std::string kReadHolder =
    "SELECT host, pid::text, " + pgusagetable::timeText("since") + " FROM site_holder WHERE id = 1";

std::string pidText(std::uint32_t pid) { return std::to_string(static_cast<std::int32_t>(pid)); }

// The savepoint around each write, so that a write the server refuses is undone by itself.
constexpr const char* kSavepoint = "SAVEPOINT write";
constexpr const char* kUndoWrite = "ROLLBACK TO SAVEPOINT write";
constexpr const char* kKeepWrite = "RELEASE SAVEPOINT write";

// Failures that concern one write only: its values (a time that is none, a text too long) or a
// constraint. Every other class is the database's: no right, no space, a server that takes no writes.
bool failsAlone(const std::string& sqlState) { return sqlState.rfind("22", 0) == 0 || sqlState.rfind("23", 0) == 0; }
// Another session's lock, or a conflict with one: the next try may well work.
bool isBusy(const std::string& sqlState) { return sqlState == "55P03" || sqlState == "40001" || sqlState == "40P01"; }
// A server that takes no writes (a standby, also one that was the primary before a failover): the next
// connection looks for the one that does.
constexpr const char* kReadOnly = "25006";
constexpr const char* kNotConnected = "not connected to the database";
constexpr const char* kServedElsewhere = "another server holds the usage database's site lock";

}  // namespace

PgBackend::PgBackend(std::string uri, const base::Clock& clock, std::optional<Identity> site)
    : uri_(std::move(uri)), shownUri_(pg::redactedUri(uri_)), site_(std::move(site)), clock_(clock) {}

BackendResult PgBackend::failure(const pg::Result& result) {
    if (connection_.lost()) {
        BackendResult lost = BackendResult::failure(BackendResult::Code::Failed, connection_.error());
        close();
        return lost;
    }
    const std::string state = result.sqlState();
    if (state == kReadOnly) {
        BackendResult readOnly = BackendResult::failure(BackendResult::Code::Failed, result.error());
        close();
        return readOnly;
    }
    const BackendResult::Code code = failsAlone(state) ? BackendResult::Code::Alone
                                     : isBusy(state)   ? BackendResult::Code::Busy
                                                       : BackendResult::Code::Failed;
    return BackendResult::failure(code, result.error());
}

base::Status PgBackend::failToOpen(std::string message, bool unusable, Reached reached) {
    close();
    unusable_ = unusable;
    if (reached == Reached::Yes) {
        lastFailedOpen_.reset();
        retryDelay_ = kFirstRetry;
    } else {
        // The first failure in a row waits kFirstRetry; each further one twice as long as the one before.
        if (lastFailedOpen_) retryDelay_ = std::min(retryDelay_ * 2, kLongestRetry);
        lastFailedOpen_ = clock_.steadyNow();
    }
    lastOpenFailure_ = base::Status::failure(std::move(message));
    return lastOpenFailure_;
}

base::Status PgBackend::open() {
    // Reconnecting would let go of the lock that makes this server the active one.
    if (siteLocked_ && isOpen()) return {};
    if (lastFailedOpen_ && clock_.steadyNow() - *lastFailedOpen_ < retryDelay_) return lastOpenFailure_;
    close();
    unusable_ = false;
    heldElsewhere_ = false;
    connection_ = pg::Connection(uri_);
    if (!connection_.open()) return failToOpen(connection_.error(), false);
    if (site_) {
        if (base::Status locked = lockTheSite(); !locked) return locked;
    }
    auto refused = [&](const std::string& message) {
        return failToOpen(connection_.lost() ? connection_.error() : message, !connection_.lost());
    };
    // A second start finds the table and issues no CREATE, which would need the right to create.
    const pg::Result probe = connection_.execute(pgusagetable::kTableProbe);
    if (!probe.ok()) return refused(probe.error());
    if (probe.rows() == 0) {
        if (base::Status created = connection_.executeScript(pgusagetable::kCreateTable); !created)
            return refused(created.message());
    }
    // Without the indexes the store still works, only slower.
    (void)connection_.executeScript(pgusagetable::kCreateIndexes);
    for (const Prepared* statement : kAll) {
        if (base::Status prepared = connection_.prepare(statement->name, statement->sql.c_str()); !prepared)
            return refused(prepared.message());
    }
    prepared_ = true;
    foreignPids_ = false;
    lastFailedOpen_.reset();
    // Only a backend that could have written counts as having served the database.
    everLocked_ = siteLocked_;
    retryDelay_ = kFirstRetry;
    return {};
}

base::Status PgBackend::lockTheSite() {
    base::Result<bool> taken = takeSiteLock(site_->host, site_->pid);
    // Reached but refused (no right to make the holder's table): not a server that goes away.
    if (!taken.ok()) return failToOpen(taken.status().message(), connection_.open() && !connection_.lost());
    holder_.reset();
    if (taken.value()) {
        siteLocked_ = true;
        return {};
    }
    heldElsewhere_ = true;
    if (everLocked_) supplanted_ = true;
    // Which server serves it now (as its table says: one that took the lock a moment ago may not be there
    // yet). Its name stays out of the message, which is reported as it is.
    if (base::Result<std::optional<Holder>> holder = siteHolder(); holder.ok()) holder_ = std::move(holder.value());
    // The database answers: no outage to back off from. A standby asks again at its own pace, so that it
    // takes over within a moment of the lock coming free.
    return failToOpen(kServedElsewhere, false, Reached::Yes);
}

base::Status PgBackend::maintain() {
    if (!connection_.stillUp()) close();
    return {};
}

void PgBackend::close() {
    connection_ = pg::Connection();
    prepared_ = false;
    siteLocked_ = false;
}

BackendResult PgBackend::execute(const char* sql) { return check(connection_.execute(sql)); }

void PgBackend::rollback() {
    if (!connection_.idle() && !connection_.lost()) (void)connection_.execute("ROLLBACK");
}

pg::Connection::Statement PgBackend::statementOf(const UsageWrite& write) const {
    auto prepared = [](const Prepared& statement, std::vector<std::string> parameters) {
        return pg::Connection::Statement{statement.name, true, std::move(parameters)};
    };
    switch (write.kind) {
        case UsageWrite::Kind::Insert:
            return prepared(kInsert, {write.client, pidText(write.pid), write.module, write.time});
        case UsageWrite::Kind::Expire:
            return prepared(kExpire, {write.client, pidText(write.pid), write.time});
        case UsageWrite::Kind::Confirm:
        case UsageWrite::Kind::End: {
            const Prepared& statement = write.kind == UsageWrite::Kind::Confirm
                                            ? (foreignPids_ ? kConfirmForeign : kConfirm)
                                            : (foreignPids_ ? kEndForeign : kEnd);
            return prepared(statement, {write.client, pidText(write.pid), write.time});
        }
        case UsageWrite::Kind::Close:
            // The cutoff was decided with the purge; what the purge ends, it ends by the moment it is written.
            return prepared(kClose,
                            {write.time, platform::utcText(std::chrono::system_clock::to_time_t(clock_.wallNow()))});
    }
    return {};
}

BackendResult PgBackend::run(const UsageWrite& write) {
    const pg::Connection::Statement statement = statementOf(write);
    if (statement.name == nullptr) return BackendResult::failure(BackendResult::Code::Alone, "unknown write");
    return check(connection_.run(statement.name, statement.parameters));
}

PgBackend::Commit PgBackend::commit(std::span<const UsageWrite> writes, HeldBack& held) {
    if (!isOpen())
        return Commit::nothingWritten(writes.size(),
                                      BackendResult::failure(BackendResult::Code::Failed, kNotConnected));
    std::optional<Commit> atOnce = commitAtOnce(writes, held);
    return atOnce ? std::move(*atOnce) : commitEachAlone(writes, held);
}

std::optional<PgBackend::Commit> PgBackend::commitAtOnce(std::span<const UsageWrite> writes, const HeldBack& held) {
    Commit outcome{{}, std::vector<bool>(writes.size(), false), {}};
    std::vector<pg::Connection::Statement> statements;
    statements.reserve(writes.size() + 2);
    statements.push_back({"BEGIN", false, {}});
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (held.holds(writes[i])) {
            outcome.kept[i] = true;
            continue;
        }
        statements.push_back(statementOf(writes[i]));
        if (statements.back().name == nullptr) return std::nullopt;
    }
    statements.push_back({"COMMIT", false, {}});
    // In exchanges of at most kMostInOneExchange statements, each read back before the next is sent: libpq
    // sends a pipeline without reading, and one larger than the sockets' buffers (the writes pending after an
    // outage) would leave both sides waiting for the other to read. A sync inside the transaction commits
    // nothing; the transaction ends with the COMMIT of the last exchange.
    std::vector<pg::Result> results;
    results.reserve(statements.size());
    const auto isOk = [](const pg::Result& r) { return r.ok(); };
    for (std::size_t first = 0; first < statements.size(); first += kMostInOneExchange) {
        const std::size_t count = std::min(kMostInOneExchange, statements.size() - first);
        std::vector<pg::Result> part = connection_.pipeline(std::span(statements).subspan(first, count));
        const bool allOk = std::all_of(part.begin(), part.end(), isOk);
        std::move(part.begin(), part.end(), std::back_inserter(results));
        if (!allOk) break;
    }
    // The first result that is not ok is the statement that failed: the server ran none after it.
    const auto failed = std::find_if_not(results.begin(), results.end(), isOk);
    if (failed == results.end()) return outcome;
    const auto at = static_cast<std::size_t>(failed - results.begin());
    const bool aWrite = at != 0 && at != statements.size() - 1;
    BackendResult result = failure(*failed);
    rollback();
    // One write the server refused: the batch again, each write on its own, so that only that one is undone.
    if (aWrite && result.code == BackendResult::Code::Alone && isOpen()) return std::nullopt;
    return Commit::nothingWritten(writes.size(), std::move(result));
}

PgBackend::Commit PgBackend::commitEachAlone(std::span<const UsageWrite> writes, HeldBack& held) {
    Commit outcome{{}, std::vector<bool>(writes.size(), false), {}};
    auto lose = [&](BackendResult result) {
        rollback();
        return Commit::nothingWritten(writes.size(), std::move(result));
    };
    if (!isOpen()) return lose(BackendResult::failure(BackendResult::Code::Failed, kNotConnected));
    if (BackendResult begun = execute("BEGIN"); !begun.done()) return lose(std::move(begun));
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (held.holds(writes[i])) {
            outcome.kept[i] = true;
            continue;
        }
        if (BackendResult saved = execute(kSavepoint); !saved.done()) return lose(std::move(saved));
        BackendResult result = run(writes[i]);
        if (result.done()) {
            if (BackendResult kept = execute(kKeepWrite); !kept.done()) return lose(std::move(kept));
            continue;
        }
        if (result.code != BackendResult::Code::Alone) return lose(std::move(result));
        if (BackendResult undone = execute(kUndoWrite); !undone.done()) return lose(std::move(undone));
        outcome.failures.push_back(std::move(result.message));
        outcome.kept[i] = true;
        held.hold(writes[i]);
    }
    if (BackendResult committed = execute("COMMIT"); !committed.done()) return lose(std::move(committed));
    return outcome;
}

BackendResult PgBackend::restore(std::span<const OpenUses::Use> uses) {
    if (!isOpen()) return BackendResult::failure(BackendResult::Code::Failed, kNotConnected);
    auto lose = [&](BackendResult result) {
        rollback();
        return result;
    };
    if (BackendResult begun = execute("BEGIN"); !begun.done()) return lose(std::move(begun));
    for (const OpenUses::Use& use : uses) {
        if (BackendResult saved = execute(kSavepoint); !saved.done()) return lose(std::move(saved));
        const BackendResult result =
            check(connection_.run(kRestore.name, {use.client, pidText(use.pid), use.module, use.start, use.confirmed}));
        if (result.code != BackendResult::Code::Done && result.code != BackendResult::Code::Alone) return lose(result);
        // One that fails alone is left out.
        if (BackendResult ended = execute(result.done() ? kKeepWrite : kUndoWrite); !ended.done())
            return lose(std::move(ended));
    }
    if (BackendResult committed = execute("COMMIT"); !committed.done()) return lose(std::move(committed));
    return {};
}

PgBackend::Module PgBackend::findModule(const std::string& client, std::uint32_t pid) {
    if (!isOpen()) return {BackendResult::failure(BackendResult::Code::Failed, kNotConnected), {}};
    const pg::Result found = connection_.run(kFindModule.name, {client, pidText(pid)});
    if (!found.ok()) return {failure(found), std::nullopt};
    if (found.rows() == 0) return {};
    return {{}, std::string(found.text(0, 0))};
}

BackendResult PgBackend::loadOpenUses(OpenUses& uses, UntrustedTimes& untrusted) {
    enum { kId, kClient, kPid, kModule, kCores, kStart, kTimestamp };
    if (!isOpen()) return BackendResult::failure(BackendResult::Code::Failed, kNotConnected);
    const pg::Result rows = connection_.run(kListOpen.name, {});
    if (!rows.ok()) return failure(rows);
    const std::time_t now = std::chrono::system_clock::to_time_t(clock_.wallNow());
    const auto steadyNow = clock_.steadyNow();
    const std::time_t latest = now + UntrustedTimes::kFutureSlack;
    auto trusted = [&](const std::optional<std::time_t>& time) { return time && *time <= latest; };
    for (int row = 0; row < rows.rows(); ++row) {
        auto text = [&](int column) { return rows.text(row, column); };
        const std::string_view id = text(kId);
        std::int64_t order = 0;
        for (char c : id) order = order * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
        const std::optional<std::time_t> started = platform::parseUtcText(text(kStart));
        const std::optional<std::time_t> confirmed = platform::parseUtcText(text(kTimestamp));
        const bool confirmedTrusted = trusted(confirmed);
        const std::chrono::seconds silentFor(confirmedTrusted ? std::max<std::time_t>(now - *confirmed, 0) : 0);
        const std::uint32_t pid = storedProcessId(std::stoll(std::string(text(kPid))));
        if (text(kPid) != pidText(pid)) foreignPids_ = true;
        uses.addRecord(order, text(kClient), pid, text(kPid), text(kModule), text(kCores), text(kStart),
                       text(kTimestamp), steadyNow - silentFor);
        if (confirmedTrusted && trusted(started)) continue;
        if (++untrusted.records <= UntrustedTimes::kShownIds) untrusted.firstIds.emplace_back(id);
        if (!confirmedTrusted) untrusted.unconfirmed.emplace_back(text(kClient), pid);
    }
    return {};
}

base::Result<std::unique_ptr<UsageSnapshot>> PgBackend::snapshotInto(const std::string&) {
    return base::Status::failure(kNoSnapshots);
}

base::Result<bool> PgBackend::takeSiteLock(const std::string& host, std::int64_t pid) {
    auto failed = [&](const pg::Result& result) { return base::Status::failure(failure(result).message); };
    if (const pg::Result created = connection_.execute(kCreateHolder); !created.ok()) return failed(created);
    const pg::Result locked = connection_.execute(kTryLock, {std::to_string(kSiteLockKey)});
    if (!locked.ok()) return failed(locked);
    if (locked.text(0, 0) != "t") return false;
    const pg::Result written = connection_.execute(kWriteHolder, {host, std::to_string(pid)});
    if (!written.ok()) return failed(written);
    return true;
}

base::Result<std::optional<PgBackend::Holder>> PgBackend::siteHolder() {
    auto failed = [&](const pg::Result& result) { return base::Status::failure(failure(result).message); };
    const pg::Result exists = connection_.execute("SELECT to_regclass('site_holder') IS NOT NULL");
    if (!exists.ok()) return failed(exists);
    if (exists.text(0, 0) != "t") return std::optional<Holder>();
    const pg::Result read = connection_.execute(kReadHolder.c_str());
    if (!read.ok()) return failed(read);
    if (read.rows() == 0) return std::optional<Holder>();
    return std::optional<Holder>(
        Holder{std::string(read.text(0, 0)), std::stoll(std::string(read.text(0, 1))), std::string(read.text(0, 2))});
}
