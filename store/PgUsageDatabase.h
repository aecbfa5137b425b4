#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "base/Status.h"
#include "db/Postgres.h"
#include "store/UsageBackend.h"
#include "store/UsageWrite.h"

class OpenUses;

// The usage records in a PostgreSQL database, table license: the counterpart of UsageDatabase, with the
// same writes, the same time texts, the same PID handling and the same restore rule. One connection is
// kept open with its statements prepared once. A batch of writes is one transaction; a commit is
// acknowledged once the server (and a synchronous standby, where the server has one) has it on disk.
//
// Failures are of two kinds, told by Status::code(): kWriteFailed, when the server refused this write (the
// connection is still usable), and kConnectionLost, when the connection is gone and nothing more can be
// done on it. Reconnecting, and waiting between attempts, is the caller's: open() again.
//
// The site lock: one active server per database. takeSiteLock() takes a session advisory lock, held for as
// long as the connection lives, and writes host and pid into table site_holder so that a server that waits
// can name the one that holds it.
//
// Used by one thread at a time.
class PgUsageDatabase {
public:
    static constexpr int kWriteFailed = 1;
    static constexpr int kConnectionLost = 2;
    // The advisory lock's key, the same for every server of the usage records.
    static constexpr std::int64_t kSiteLockKey = 0x54616C6C796B6565;  // "Tallykee"

    // uri in libpq's URI form (or key=value); it is shown only as pg::redactedUri() makes it.
    explicit PgUsageDatabase(std::string uri);
    PgUsageDatabase(const PgUsageDatabase&) = delete;
    PgUsageDatabase& operator=(const PgUsageDatabase&) = delete;

    // Connects, makes sure table license and its indexes exist and prepares the statements. A failure
    // carries the server's (or libpq's) message, coded kConnectionLost when no connection could be made.
    base::Status open();
    void close();
    bool isOpen() const { return prepared_ && connection_.open(); }
    // The URI without its password, for messages.
    const std::string& shownUri() const { return shownUri_; }

    base::Status run(const UsageWrite& write);
    // Inserts the open record of insert unless its process has an open record already.
    base::Status restore(const UsageWrite& insert, const std::string& confirmed);
    // The module of the first record of client and pid, open or ended; nullopt with result ok when there
    // is no such record, or with result the failure.
    std::optional<std::string> findModule(const std::string& client, std::uint32_t pid, base::Status& result);
    // Adds every open record to uses in table order, as UsageDatabase::readOpenRecords does.
    base::Status readOpenRecords(OpenUses& uses, std::time_t now, UntrustedTimes& untrusted);

    base::Status begin();
    base::Status commit();
    // Harmless outside a transaction and on a lost connection.
    void rollback();
    bool autocommit() const { return connection_.idle(); }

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

private:
    // The failure of a statement: lost when the connection is gone, else the write's own.
    base::Status failure(const pg::Result& result) const;
    base::Status check(const pg::Result& result) const { return result.ok() ? base::Status() : failure(result); }

    const std::string uri_;
    const std::string shownUri_;
    pg::Connection connection_;
    bool prepared_ = false;
    // As in UsageDatabase: once an open record holds a PID the store does not write (beyond 32 bits),
    // confirmations and ends find a process by its pattern.
    bool foreignPids_ = false;
};
