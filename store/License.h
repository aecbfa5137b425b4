#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ThrottledReport.h"
#include "store/RepeatTimer.h"

struct sqlite3;

// The usage store: every use of a module by a client process is a row of table LICENSE in
// <installation folder>/License/license.db, and the client registry holds, per client name, the process
// ids that are registered now.
//
// Owned by the Server (one per process). Every operation may be called from any thread: connection
// threads, the UI thread and the purge worker. Database operations run one at a time under the busy
// flag, each opening and closing its own connection, so the file is free for other processes in between.
// Lock order: busy flag first, registry lock second.
//
// Nothing acknowledged is lost: a write that fails (full disk, no descriptors, I/O error) is kept in memory
// as a pending write, with the time it was meant for, and written, in order, before the next write; a
// pending use counts as open in the listing and in the registry. Failed writes are reported on standard
// error at most once a minute.
class License {
public:
    // std::less<> lets the listing look names up without making a string of each.
    using Registry = std::map<std::string, std::vector<std::uint32_t>, std::less<>>;

    // Pending writes kept at most; each failure past it is counted and reported.
    static constexpr std::size_t kPendingLimit = 100000;

    // Computes the database path from the environment and makes sure table LICENSE exists. A database
    // that cannot be opened leaves a store whose operations end quietly.
    License();
    // Stops the purge worker when this store started it, then empties the registry. Touches no file.
    virtual ~License();
    License(const License&) = delete;
    License& operator=(const License&) = delete;

    // Registers pid under client and inserts an open usage record. False, with nothing changed, when the
    // client has this pid registered already. A failed insert still gives true: the registration stands
    // in memory, and the record is written, with its START, at the next chance.
    bool registerUse(const std::string& client, std::uint32_t pid, const std::string& module);
    // True when pid is registered under client; its open records then get a new TIMESTAMP.
    bool confirmUse(const std::string& client, std::uint32_t pid);
    // Removes pid (and the client once its list is empty) from the registry. False when it was not
    // registered. No database access.
    bool removeRegistered(const std::string& client, std::uint32_t pid);
    // Sets END of the client process's open records.
    void endUse(const std::string& client, std::uint32_t pid);
    // The module of the first record of client and pid, open or ended; "" when none or on failure.
    std::string findModule(const std::string& client, std::uint32_t pid);
    // One line "CLIENT::MODULE::PID::NCORES" per open record, in table order, then the pending uses not
    // written yet. A complete listing also replaces the registry with the pairs it found; a listing that
    // fails part way returns the lines it read and leaves the registry as it was.
    std::vector<std::string> listOpenUses();
    // The registered client names in ascending byte order. No database access.
    std::vector<std::string> listClients();

    // Deletes open records not confirmed for 11 minutes.
    void purgeStale();
    // Deletes open records not confirmed for the retention day count.
    void purgeOld();
    // Stores days, or 0 when days is negative.
    void setRetentionDays(std::int32_t days);
    std::int32_t retentionDays() const { return retentionDays_; }

    // Starts the worker that runs purgeOld once per period, unless this store started it already.
    // Throws what RepeatTimer::start throws.
    void startPurgeWorker(std::chrono::nanoseconds period = std::chrono::minutes(1));
    bool purgeStarted() const { return purgeStarted_; }

    // From now on statements give up instead of waiting for another process's lock, so that the
    // program's exit never waits on a foreign lock holder. Called when the server shuts down.
    void stopWaitingForLocks();

    const std::string& databasePath() const { return databasePath_; }
    // A copy of the client registry, for callers that show or check it.
    Registry registry();
    // Writes that failed and wait for the next chance.
    std::size_t pendingWrites() const { return pendingCount_; }

private:
    class Operation;
    friend class Operation;

    // One write of a use, with the time (UTC, as SQLite writes it) it stands for.
    struct Write {
        enum class Kind { Insert, Confirm, End } kind;
        std::string client;
        std::uint32_t pid;
        std::string module;  // Insert only
        std::string time;
    };

    // Writes the pending writes and then change in operation; when that fails, change joins them.
    void write(Operation& operation, Write change);
    // Writes every pending write in one transaction; false, with all kept, when that failed.
    bool flushPending(Operation& operation);
    void keepPending(Write change);
    // The write's statement: with the time bound for a pending write, with SQLite's own time otherwise.
    static const char* statementFor(Write::Kind kind, bool withTime);

    void takeBusyFlag();
    void releaseBusyFlag();
    void createTableIfMissing();
    void purge(const char* format, std::int32_t amount);
    static int busyHandler(void* store, int retries);

    std::atomic<std::int32_t> retentionDays_{100};
    Registry registry_;  // Guarded by registryLock_.
    std::mutex registryLock_;
    const std::string databasePath_;
    sqlite3* connection_ = nullptr;  // Set only while an Operation holds the busy flag.
    std::atomic_flag busy_;
    // A caller that finds busy_ set sleeps here until it is released (or a second has passed).
    std::mutex busyWaitMutex_;
    std::condition_variable busyReleased_;
    std::atomic<bool> stopWaiting_{false};
    bool purgeStarted_ = false;
    std::deque<Write> pending_;  // Guarded by the busy flag.
    std::atomic<std::size_t> pendingCount_{0};
    platform::ThrottledReport writeFailures_;
    platform::ThrottledReport droppedWrites_;
    RepeatTimer purgeTimer_;
};
