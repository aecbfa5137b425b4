#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Status.h"
#include "db/Sqlite.h"
#include "platform/FileSystem.h"
#include "store/UsageWrite.h"

class OpenUses;

// Open records whose times cannot be trusted: a START or TIMESTAMP that is no time in SQLite's form, or
// lies more than kFutureSlack ahead. Found while the open records are read.
struct UntrustedTimes {
    static constexpr std::time_t kFutureSlack = 60;
    static constexpr std::size_t kShownIds = 5;
    std::size_t records = 0;
    std::vector<std::string> firstIds;  // the first kShownIds of them
    // The processes with such a TIMESTAMP (NULL, no time, in the future): they count as confirmed now.
    std::vector<std::pair<std::string, std::uint32_t>> unconfirmed;
};

// The usage database file with one connection kept open and its statements prepared once. The file stays
// an ordinary SQLite file (rollback journal, no side files while idle): other processes may read or
// write it at any time, and a lock they hold makes statements wait, retrying in steps of at most 50 ms,
// for as long as it is held, until stopWaiting is set.
//
// Owned by License and used by one thread at a time (its writer thread, or start-up and exit).
class UsageDatabase {
public:
    UsageDatabase(std::string path, const std::atomic<bool>& stopWaiting);
    UsageDatabase(const UsageDatabase&) = delete;
    UsageDatabase& operator=(const UsageDatabase&) = delete;

    // Opens the file (creating it, but never its folder), makes sure table LICENSE and its indexes exist
    // and prepares the statements. A failure carries SQLite's message; unusable() then tells whether the
    // file is there but is no usable database (as opposed to a file that cannot be opened at all, such as
    // a missing folder).
    base::Status open();
    void close();
    bool isOpen() const { return insert_.prepared(); }
    bool unusable() const { return unusable_; }
    const std::string& path() const { return path_; }
    // False when the file at the path is no longer the one opened (deleted, or replaced by another).
    bool stillTheFile() const;

    // Runs one write; SQLite's result code (SQLITE_DONE when it worked).
    int run(const UsageWrite& write);
    // Inserts the open record use unless its process has an open record already.
    int restore(const UsageWrite& insert, const std::string& confirmed);
    // The module of the first record of client and pid, open or ended; empty with the step's result code
    // (SQLITE_DONE when there is no such record) otherwise.
    std::optional<std::string> findModule(const std::string& client, std::uint32_t pid, int& result);
    // Adds every open record to uses, in table order, with how long ago it was confirmed as of now, and
    // tells untrusted of the records whose times cannot be trusted; false when the reading failed part way.
    bool readOpenRecords(OpenUses& uses, std::time_t now, UntrustedTimes& untrusted);

    base::Status begin();
    base::Status commit();
    void rollback();
    // True outside a transaction, also when SQLite ended one on its own after a failure.
    bool autocommit() const { return connection_.autocommit(); }
    // SQLite's message for the last failure, also of the last open.
    std::string lastError() const;
    // The connection itself, for an online backup on it; null while closed.
    sqlite3* handle() const { return connection_.get(); }
    // Retries so far while another process held a lock. Any thread.
    std::uint64_t lockWaits() const { return lockWaits_; }

private:
    static int busyHandler(void* database, int retries);
    base::Status failToOpen(bool unusable);
    base::Status execute(const char* sql);

    const std::string path_;
    const std::atomic<bool>& stopWaiting_;
    std::atomic<std::uint64_t> lockWaits_{0};
    std::optional<platform::FileIdentity> identity_;
    bool unusable_ = false;
    std::string error_;
    // An open record read had a PID written otherwise than the store writes it (beyond 32 bits, say): from
    // then on confirmations and ends find a process by its pattern, not by the store's own value.
    bool foreignPids_ = false;
    // Declared after the connection: statements are finalized before it closes.
    sqlite::Connection connection_;
    sqlite::Statement insert_;
    sqlite::Statement confirm_;
    sqlite::Statement end_;
    sqlite::Statement confirmForeign_;  // confirm_ and end_ for PIDs written otherwise than the store does
    sqlite::Statement endForeign_;
    sqlite::Statement close_;
    sqlite::Statement expire_;
    sqlite::Statement restore_;
    sqlite::Statement findModule_;
    sqlite::Statement listOpen_;
};
