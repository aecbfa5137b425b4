#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/Clock.h"
#include "base/Status.h"
#include "db/Postgres.h"
#include "store/UsageBackend.h"
#include "store/UsageWrite.h"

// The usage records in a PostgreSQL database, table license: the counterpart of SqliteBackend, with the
// same writes, the same time texts, the same PID handling and the same restore rule. One connection is
// kept open with its statements prepared once. A batch of writes is one transaction, sent with its BEGIN
// and COMMIT in one exchange; when the server refuses one write, the transaction is rolled back and the
// batch run again with each write inside its own savepoint, so that the refused one is undone by itself.
// A commit is acknowledged once the server (and a synchronous standby, where the server has one) has it
// on disk: COMMIT's own result says so.
//
// A connection that is lost (or that lands on a server that takes no writes, a standby after a failover)
// is closed and the operation is Failed with its message; the writer's next open() connects again at once,
// and after a failed try waits kFirstRetry before the next, twice as long after each further failure up to
// kLongestRetry, so that a server that is down is not hammered by every commit. A request is answered only
// once its write is committed (answersAfterCommit). Snapshots are
// the database's own business (pg_dump, pg_basebackup), there is no maintenance, and nothing waits for a
// lock of another process.
//
// The site lock: one active server per database. takeSiteLock() takes a session advisory lock, held for as
// long as the connection lives, and writes host and pid into table site_holder so that a server that waits
// can name the one that holds it. A backend made with a site identity takes it in every open(), on the
// connection it writes through, before anything is written: a server that lost its connection must win the
// lock again before it writes, so two servers never both commit.
//
// Owned by the writer and used by one thread at a time, as UsageBackend says.
class PgBackend final : public UsageBackend {
public:
    // The advisory lock's key, the same for every server of the usage records.
    static constexpr std::int64_t kSiteLockKey = 0x54616C6C796B6565;  // "Tallykee"
    static constexpr std::chrono::milliseconds kFirstRetry{250};
    static constexpr std::chrono::milliseconds kLongestRetry{5000};
    static constexpr const char* kNoSnapshots =
        "snapshots of a PostgreSQL database are the database's own: pg_dump or pg_basebackup";

    // The server the site lock names as its holder.
    struct Identity {
        std::string host;
        std::int64_t pid = 0;
    };

    // uri in libpq's URI form (or key=value); it is shown only as pg::redactedUri() makes it. clock, which
    // must outlive the backend, gives the purges' moments, the now open records are read against and the
    // pace of reconnecting. site, when given, is the server every open takes the site lock as.
    PgBackend(std::string uri, const base::Clock& clock, std::optional<Identity> site = std::nullopt);
    PgBackend(const PgBackend&) = delete;
    PgBackend& operator=(const PgBackend&) = delete;

    // Connects, makes sure table license and its indexes exist and prepares the statements. A failure
    // carries the server's (or libpq's) message, which never holds the password (the store names the
    // database as shownUri() does); unusable() when the server was reached but the table or
    // the statements could not be made (no right to, say). Within the retry delay of a failed attempt
    // (kFirstRetry, doubling with each failure in a row up to kLongestRetry; on the clock given) it tries
    // nothing and gives that failure again. With a site identity it first takes the site lock, never
    // waiting for it: when another server holds it, the open fails, heldElsewhere() is true, holder() names
    // that server and the connection is closed. Open and holding the lock, it does nothing.
    base::Status open() override;
    void close() override;
    bool isOpen() const override { return prepared_ && connection_.open() && !connection_.lost(); }
    bool unusable() const override { return unusable_; }
    bool answersAfterCommit() const override { return true; }
    std::chrono::milliseconds reconnectDelay() const override { return retryDelay_; }
    // The database is the one opened for as long as the connection is up.
    bool stillTheSame() const override { return isOpen(); }
    void forgetTheLost() override {}

    BackendResult loadOpenUses(OpenUses& uses, UntrustedTimes& untrusted) override;
    Commit commit(std::span<const UsageWrite> writes, HeldBack& held) override;
    BackendResult restore(std::span<const OpenUses::Use> uses) override;
    Module findModule(const std::string& client, std::uint32_t pid) override;
    // Always refused with kNoSnapshots.
    base::Result<std::unique_ptr<UsageSnapshot>> snapshotInto(const std::string& target) override;

    // While connected, the idle writer looks at the connection now and then: a session the server ended, or
    // a server the keepalives gave up on, then shows as a database that is down (the state, the metrics and
    // their alert) without waiting for a request. It connects again only for a write, as ever.
    bool wantsMaintenance() const override { return isOpen(); }
    bool needsMaintenanceNow() const override { return false; }
    base::Status maintain() override;
    void maintainForExit() override {}
    std::uint64_t lockWaits() const override { return 0; }
    void stopWaitingForLocks() override {}

    // The URI without its password, for messages.
    const std::string& shownUri() const { return shownUri_; }

    // The holder of the site lock as site_holder names it.
    struct Holder {
        std::string host;
        std::int64_t pid = 0;
        std::string since;  // UTC, as the store writes times
    };
    // True when this connection holds the site lock now (also when it held it already), with host and pid
    // written as the holder's; false when another session holds it. Never waits.
    base::Result<bool> takeSiteLock(const std::string& host, std::int64_t pid);
    // Who holds the lock as far as the table tells (nullopt when no server ever wrote itself there).
    base::Result<std::optional<Holder>> siteHolder();
    // Whether the last open found the site lock held by another server.
    bool heldElsewhere() const { return heldElsewhere_; }
    bool supplanted() const override { return supplanted_; }
    // The holder that open found then, as site_holder names it (nullopt when no server wrote itself there).
    // Only on the thread that opens.
    const std::optional<Holder>& holder() const { return holder_; }

private:
    // The statement of one write (without a name for a write it does not know).
    pg::Connection::Statement statementOf(const UsageWrite& write) const;
    // Runs one write; its result in the store's terms.
    BackendResult run(const UsageWrite& write);
    // The batch in one exchange: BEGIN, the writes, COMMIT. Nothing when one write failed alone: the
    // transaction was rolled back, and commitEachAlone must run the batch.
    std::optional<Commit> commitAtOnce(std::span<const UsageWrite> writes, const HeldBack& held);
    static constexpr std::size_t kMostInOneExchange = 512;
    // The batch with each write in a savepoint of its own, so that one the server refuses is undone alone.
    Commit commitEachAlone(std::span<const UsageWrite> writes, HeldBack& held);
    // Runs a statement of the transaction's own (BEGIN, SAVEPOINT, COMMIT...).
    BackendResult execute(const char* sql);
    // The failure of a statement in the store's terms. A lost connection, or one to a server that takes
    // no writes, is closed here: the next open() looks for the server again.
    BackendResult failure(const pg::Result& result);
    BackendResult check(const pg::Result& result) { return result.ok() ? BackendResult() : failure(result); }
    // Closes and gives message as the open's failure. The next open waits the retry delay, which doubles
    // with each failure in a row, unless reached: the database answered (its lock is another server's),
    // so the next open may try at once and the delay starts over.
    enum class Reached { No, Yes };
    base::Status failToOpen(std::string message, bool unusable, Reached reached = Reached::No);
    void rollback();

    // Takes the site lock for open(); a failure closes the connection.
    base::Status lockTheSite();

    const std::string uri_;
    const std::string shownUri_;
    const std::optional<Identity> site_;
    const base::Clock& clock_;
    pg::Connection connection_;
    bool prepared_ = false;
    bool unusable_ = false;
    std::optional<std::chrono::steady_clock::time_point> lastFailedOpen_;
    // How long after lastFailedOpen_ the next try waits.
    std::chrono::milliseconds retryDelay_ = kFirstRetry;
    base::Status lastOpenFailure_;
    bool siteLocked_ = false;  // this connection holds the site lock
    bool heldElsewhere_ = false;
    bool everLocked_ = false;  // an open succeeded holding the lock
    std::atomic<bool> supplanted_{false};
    std::optional<Holder> holder_;
    // As in SqliteBackend: once an open record holds a PID the store does not write (beyond 32 bits),
    // confirmations and ends find a process by its pattern.
    bool foreignPids_ = false;
};
