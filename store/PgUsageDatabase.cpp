/*
 * Keeps usage records in the PostgreSQL table license through one connection. The SQL texts are
 * built once as namespace constants, and open() prepares each statement of kAll by name; run(),
 * restore(), findModule() and readOpenRecords() then only send a statement's name and its
 * parameters as text, so open() must succeed before any of them. readOpenRecords() sets
 * foreignPids_, which switches confirmations and ends to the low-32-bit pattern statements until
 * the next open() resets it. begin(), commit() and rollback() frame a transaction, while
 * takeSiteLock() and siteHolder() work with the session advisory lock and the one-row table
 * site_holder.
 */
#include "store/PgUsageDatabase.h"

#include <algorithm>
#include <chrono>
#include <ctime>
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

// The WHERE text is spliced in whole, so this gives one UPDATE for either process pattern; only
// records with no end are confirmed.
std::string confirmOf(const char* process) {
    return std::string("UPDATE license SET timestamp = $3::timestamp WHERE ") + process + " AND \"end\" IS NULL";
}
// No use ends before it started nor after the moment it is ended: a start later than that moment is brought
// back to it (as in UsageDatabase).
std::string endOf(const char* process) {
    // LEAST keeps start at or before the end: a start of 10:05 ended at 10:00 becomes 10:00.
    return std::string("UPDATE license SET \"end\" = $3::timestamp, start = LEAST(start, $3::timestamp) WHERE ") +
           process + " AND \"end\" IS NULL";
}
// What a purge at moment m sets: the end at the last confirmation, never before the start nor after the
// moment; a confirmation ahead of the moment is no evidence.
std::string endAtLastConfirmation(const std::string& m) {
    // With m at 10:00: start 9:00 and timestamp 9:30 end at 9:30; timestamp 10:05 ends at 10:00;
    // start 9:40 and timestamp 9:30 end at 9:40.
    return "\"end\" = CASE WHEN start > " + m + " OR timestamp > " + m + " THEN " + m +
           " WHEN start > timestamp THEN start ELSE timestamp END, start = LEAST(start, " + m + ")";
}

// name is the prepared statement's name on the connection, and sql is its text, prepared once by
// open().
struct Prepared {
    const char* name;
    std::string sql;
};
// $1 client, $2 pid, $3 module or time, $4 and $5 times, as each statement says.
const Prepared kInsert{"insert",
                       "INSERT INTO license (client, pid, module, ncores, start, timestamp) VALUES ($1::text, "
                       "$2::bigint, $3::text, 1, $4::timestamp, $4::timestamp)"};
// The fast pair needs pid to equal the bound value exactly, which is used only while foreignPids_
// is false.
const Prepared kConfirm{"confirm", confirmOf(kOfProcessAsStored)};
const Prepared kEnd{"end", endOf(kOfProcessAsStored)};
// The pattern pair, chosen by run() once a PID outside the signed 32-bit range has been seen.
const Prepared kConfirmForeign{"confirm_foreign", confirmOf(kOfProcess)};
const Prepared kEndForeign{"end_foreign", endOf(kOfProcess)};
// $1 the cutoff, $2 the moment of the purge.
const Prepared kClose{"close", "UPDATE license SET " + endAtLastConfirmation("$2::timestamp") +
                                   " WHERE timestamp < $1::timestamp AND \"end\" IS NULL"};
// Expiry always matches by the pattern, whatever foreignPids_ holds.
const Prepared kExpire{"expire", "UPDATE license SET " + endAtLastConfirmation("$3::timestamp") + " WHERE " +
                                     kOfProcess + " AND \"end\" IS NULL"};
// The INSERT ... SELECT adds the record only when that process has no open record, so restoring
// the same use twice inserts one row.
const Prepared kRestore{"restore",
                        std::string("INSERT INTO license (client, pid, module, ncores, start, timestamp) SELECT "
                                    "$1::text, $2::bigint, $3::text, 1, $4::timestamp, $5::timestamp WHERE NOT "
                                    "EXISTS (SELECT 1 FROM license WHERE ") +
                            kOfProcess + " AND \"end\" IS NULL)"};
// Takes the module of the lowest id of the process, whether ended or not.
const Prepared kFindModule{"find_module",
                           std::string("SELECT module FROM license WHERE ") + kOfProcess + " ORDER BY id LIMIT 1"};
// Every column comes as text, with times formatted by timeText so that parseUtcText can read them.
const Prepared kListOpen{"list_open", "SELECT id::text, client, pid::text, module, ncores::text, " +
                                          pgusagetable::timeText("start") + ", " + pgusagetable::timeText("timestamp") +
                                          " FROM license WHERE \"end\" IS NULL ORDER BY id"};
const Prepared* const kAll[] = {&kInsert, &kConfirm, &kEnd,     &kConfirmForeign, &kEndForeign,
                                &kClose,  &kExpire,  &kRestore, &kFindModule,     &kListOpen};

// The CHECK allows only id 1, so the table holds at most one holder.
constexpr const char* kCreateHolder =
    "CREATE TABLE IF NOT EXISTS site_holder (id int PRIMARY KEY CHECK (id = 1), host text NOT NULL, pid bigint NOT "
    "NULL, since timestamp NOT NULL)";
// pg_try_advisory_lock never waits and returns t or f; a session that already holds the lock gets
// t again.
constexpr const char* kTryLock = "SELECT pg_try_advisory_lock($1::bigint)";
// The time the lock was taken is the server's: a waiting server compares it with the server's clock too.
constexpr const char* kWriteHolder =
    "INSERT INTO site_holder (id, host, pid, since) VALUES (1, $1::text, $2::bigint, timezone('UTC', now())) ON "
    "CONFLICT (id) DO UPDATE SET host = EXCLUDED.host, pid = EXCLUDED.pid, since = EXCLUDED.since";
const std::string kReadHolder =
    "SELECT host, pid::text, " + pgusagetable::timeText("since") + " FROM site_holder WHERE id = 1";

// The pid is written as its signed 32-bit value: 4294967295 becomes "-1", and -1 & 4294967295 then
// matches a row stored as 4294967295 in the pattern statements.
std::string pidText(std::uint32_t pid) { return std::to_string(static_cast<std::int32_t>(pid)); }

}  // namespace

PgUsageDatabase::PgUsageDatabase(std::string uri) : uri_(std::move(uri)), shownUri_(pg::redactedUri(uri_)) {}

base::Status PgUsageDatabase::failure(const pg::Result& result) const {
    // A lost connection gives kConnectionLost with the redacted URI; any other refusal gives
    // kWriteFailed with the server's message.
    if (connection_.lost()) return base::Status::coded(kConnectionLost, shownUri_ + ": " + connection_.error());
    return base::Status::coded(kWriteFailed, result.error());
}

base::Status PgUsageDatabase::open() {
    // Drops any earlier connection and clears prepared_ before connecting anew.
    close();
    connection_ = pg::Connection(uri_);
    if (!connection_.open()) {
        base::Status failed = base::Status::coded(kConnectionLost, shownUri_ + ": " + connection_.error());
        close();
        return failed;
    }
    // A second start finds the table and issues no CREATE, which would need the right to create.
    const pg::Result probe = connection_.execute(pgusagetable::kTableProbe);
    // A probe that returns no rows means the table is absent.
    if (!probe.ok()) return failure(probe);
    if (probe.rows() == 0) {
        if (base::Status created = connection_.executeScript(pgusagetable::kCreateTable); !created)
            return base::Status::coded(connection_.lost() ? kConnectionLost : kWriteFailed, created.message());
    }
    // Without the indexes the store still works, only slower.
    (void)connection_.executeScript(pgusagetable::kCreateIndexes);
    // Each statement in kAll is prepared in turn, and the first failure ends open() with prepared_
    // still false.
    for (const Prepared* statement : kAll) {
        if (base::Status prepared = connection_.prepare(statement->name, statement->sql.c_str()); !prepared)
            return base::Status::coded(connection_.lost() ? kConnectionLost : kWriteFailed, prepared.message());
    }
    prepared_ = true;
    // The next readOpenRecords() decides again whether foreign PIDs exist.
    foreignPids_ = false;
    return {};
}

void PgUsageDatabase::close() {
    // Assigning an empty Connection drops the old one.
    connection_ = pg::Connection();
    prepared_ = false;
}

base::Status PgUsageDatabase::run(const UsageWrite& write) {
    switch (write.kind) {
        case UsageWrite::Kind::Insert:
            return check(connection_.run(kInsert.name, {write.client, pidText(write.pid), write.module, write.time}));
        case UsageWrite::Kind::Expire:
            return check(connection_.run(kExpire.name, {write.client, pidText(write.pid), write.time}));
        case UsageWrite::Kind::Confirm:
        case UsageWrite::Kind::End: {
            // foreignPids_ chooses between the index search and the pattern.
            const Prepared& statement = write.kind == UsageWrite::Kind::Confirm
                                            ? (foreignPids_ ? kConfirmForeign : kConfirm)
                                            : (foreignPids_ ? kEndForeign : kEnd);
            return check(connection_.run(statement.name, {write.client, pidText(write.pid), write.time}));
        }
        case UsageWrite::Kind::Close:
            // The cutoff was decided with the purge; what the purge ends, it ends by the moment it is written.
            return check(connection_.run(kClose.name, {write.time, platform::utcText(std::time(nullptr))}));
    }
    // Reached only for a kind value outside the enum's cases.
    return base::Status::coded(kWriteFailed, "unknown write");
}

// confirmed becomes the restored record's timestamp, and insert.time its start.
base::Status PgUsageDatabase::restore(const UsageWrite& insert, const std::string& confirmed) {
    return check(
        connection_.run(kRestore.name, {insert.client, pidText(insert.pid), insert.module, insert.time, confirmed}));
}

std::optional<std::string> PgUsageDatabase::findModule(const std::string& client, std::uint32_t pid,
                                                       base::Status& result) {
    const pg::Result found = connection_.run(kFindModule.name, {client, pidText(pid)});
    result = check(found);
    // Both a failure and no rows give nullopt, and result tells them apart.
    if (!result || found.rows() == 0) return std::nullopt;
    return std::string(found.text(0, 0));
}

base::Status PgUsageDatabase::readOpenRecords(OpenUses& uses, std::time_t now, UntrustedTimes& untrusted) {
    enum { kId, kClient, kPid, kModule, kCores, kStart, kTimestamp };
    const pg::Result rows = connection_.run(kListOpen.name, {});
    if (!rows.ok()) return failure(rows);
    // Times more than kFutureSlack ahead of now are not trusted.
    const std::time_t latest = now + UntrustedTimes::kFutureSlack;
    auto trusted = [&](const std::optional<std::time_t>& time) { return time && *time <= latest; };
    for (int row = 0; row < rows.rows(); ++row) {
        auto text = [&](int column) { return rows.text(row, column); };
        const std::string_view id = text(kId);
        std::int64_t order = 0;
        // Reads id as decimal, where any character that is not a digit counts as a 0 digit: "42"
        // gives 42.
        for (char c : id) order = order * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
        const std::optional<std::time_t> started = platform::parseUtcText(text(kStart));
        const std::optional<std::time_t> confirmed = platform::parseUtcText(text(kTimestamp));
        const bool confirmedTrusted = trusted(confirmed);
        // A trusted confirmation gives how long the record has been silent, never below zero; an
        // untrusted one counts as silent for 0 seconds.
        const std::chrono::seconds silentFor(confirmedTrusted ? std::max<std::time_t>(now - *confirmed, 0) : 0);
        const std::uint32_t pid = storedProcessId(std::stoll(std::string(text(kPid))));
        // A stored text that differs from what pidText writes for the mapped pid marks PIDs
        // another program wrote.
        if (text(kPid) != pidText(pid)) foreignPids_ = true;
        uses.addRecord(order, text(kClient), pid, text(kPid), text(kModule), text(kCores), text(kStart),
                       text(kTimestamp), std::chrono::steady_clock::now() - silentFor);
        // A record whose start and confirmation both parse and neither is too far ahead is
        // trusted; every other record is counted, its id is kept among the first kShownIds, and an
        // untrusted confirmation also lists its client and pid.
        if (confirmedTrusted && trusted(started)) continue;
        if (++untrusted.records <= UntrustedTimes::kShownIds) untrusted.firstIds.emplace_back(id);
        if (!confirmedTrusted) untrusted.unconfirmed.emplace_back(text(kClient), pid);
    }
    return {};
}

base::Status PgUsageDatabase::begin() { return check(connection_.execute("BEGIN")); }

base::Status PgUsageDatabase::commit() { return check(connection_.execute("COMMIT")); }

void PgUsageDatabase::rollback() {
    // ROLLBACK is sent only when the connection is neither idle nor lost.
    if (!connection_.idle() && !connection_.lost()) (void)connection_.execute("ROLLBACK");
}

base::Result<bool> PgUsageDatabase::takeSiteLock(const std::string& host, std::int64_t pid) {
    // The table is created first, so the holder can be written on a fresh database.
    if (const pg::Result created = connection_.execute(kCreateHolder); !created.ok()) return failure(created);
    const pg::Result locked = connection_.execute(kTryLock, {std::to_string(kSiteLockKey)});
    if (!locked.ok()) return failure(locked);
    // When the lock is refused, the holder row is left as the other server wrote it.
    if (locked.text(0, 0) != "t") return false;
    const pg::Result written = connection_.execute(kWriteHolder, {host, std::to_string(pid)});
    if (!written.ok()) return failure(written);
    return true;
}

base::Result<std::optional<PgUsageDatabase::Holder>> PgUsageDatabase::siteHolder() {
    // to_regclass gives null for a missing table instead of an error, so a database where no
    // server ever locked reads as no holder.
    const pg::Result exists = connection_.execute("SELECT to_regclass('site_holder') IS NOT NULL");
    if (!exists.ok()) return failure(exists);
    if (exists.text(0, 0) != "t") return std::optional<Holder>();
    const pg::Result read = connection_.execute(kReadHolder.c_str());
    if (!read.ok()) return failure(read);
    if (read.rows() == 0) return std::optional<Holder>();
    // pid comes back as text and is parsed, and since is the server's UTC time text.
    return std::optional<Holder>(
        Holder{std::string(read.text(0, 0)), std::stoll(std::string(read.text(0, 1))), std::string(read.text(0, 2))});
}
