#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Clock.h"
#include "base/Status.h"
#include "db/UsageTable.h"
#include "platform/Env.h"
#include "store/History.h"
#include "store/OpenUses.h"
#include "store/RepeatTimer.h"
#include "store/StoreReports.h"
#include "store/UsageBackend.h"
#include "store/UsageWrite.h"
#include "store/UsageWriter.h"

// The usage store: every use of a module by a client process is a row of table LICENSE in
// <installation folder>/License/license.db, and the client registry holds, per client name, the process
// ids that are registered now.
//
// Owned by the usage service (one per process), which hands it to the server and the status listener and
// destroys it after their threads have ended. Every operation may be called from any thread: connection
// threads, the UI thread, the status listener and the purge worker.
//
// Decisions and writes. Each operation decides under the state lock (already registered, not registered)
// and applies its write at once to the open uses in memory, which the listing shows; the write then joins
// the queue of the writer (UsageWriter), which commits it through the backend (UsageBackend) and keeps
// what fails pending. So the registry, the open uses in memory and the records never disagree. The store
// prints nothing: what no caller waits for goes to the StoreReports it is given.
class License {
public:
    using Registry = OpenUses::Registry;

    static constexpr std::size_t kPendingLimit = UsageWriter::kPendingLimit;
    // Open records not confirmed for this long are stale; no purge closes a record confirmed since.
    static constexpr int kStaleMinutes = usagetable::kStaleMinutes;
    static constexpr auto kExitFlushTime = UsageWriter::kExitFlushTime;

    // The installation's database, on env's clock, with its test setting; env.clock and reports must
    // outlive the store.
    License(const platform::Env& env, StoreReports& reports);
    // Opens or creates the database at databasePath (never its folder), makes sure table LICENSE exists,
    // writes what an earlier run left in the pending-writes file and loads the open records. A database
    // that cannot be opened leaves a store that keeps its writes pending; a file that is no usable
    // database also sets startupStatus(). Every time the store writes or measures comes from clock; what it
    // reports goes to reports; both must outlive it. holdWriterFor is the test setting of that name
    // (TestSettings): empty in production.
    License(std::string databasePath, const base::Clock& clock, StoreReports& reports, std::string holdWriterFor = {});
    // The same on another backend: databasePath then only places the pending-writes file and, unless
    // shownName is given, names the database in what is reported.
    License(std::string databasePath, std::unique_ptr<UsageBackend> backend, const base::Clock& clock,
            StoreReports& reports, std::string holdWriterFor = {}, std::string shownName = {});
    // Closes the store unless close() did.
    virtual ~License();
    License(const License&) = delete;
    License& operator=(const License&) = delete;

    // Each command is one decision under the state lock and one trip through the writer's queue, so that
    // no other request acts between the parts of a command's rule.

    // connect: registers pid under client and inserts an open usage record. False, with nothing changed,
    // when the client has this pid registered already. A failed insert still gives true: the registration
    // stands, and the record is written, with its START, at the next chance. answered, when given, is set
    // to false when the exit gave the request up while it waited for the database (stopWaitingForDatabase):
    // nobody may be told of it. The same for disconnect; confirm says Unanswered.
    bool connect(const std::string& client, std::uint32_t pid, const std::string& module, bool* answered = nullptr);
    // What an isconnect came to.
    enum class Confirmation {
        Confirmed,   // registered: its open records got a new TIMESTAMP (or another request registered it)
        Renewed,     // not registered: registered again with a new open record of its last known module
        Unknown,     // neither registered nor ever recorded (or the database cannot be read)
        Unanswered,  // given up at the exit while it waited for the database
    };
    // Why an isconnect came to Unknown, for the caller that tells it: the lookup found no record of the
    // process, or it failed (message says why); None when there was no database to look in.
    struct Lookup {
        enum class Outcome { None, NoRecord, Failed };
        Outcome outcome = Outcome::None;
        std::string message;
    };
    // isconnect: confirms a registered process; otherwise renews it from the module of its first record,
    // open or ended, looked up on the writer thread after every write queued before it. lookup, when
    // given, tells why it came to Unknown.
    Confirmation confirm(const std::string& client, std::uint32_t pid, Lookup* lookup = nullptr);
    // Who ended a use through disconnect, for the counts of closed uses.
    enum class Closer { Client, Admin };
    // disconnect: takes pid out of the registry and sets END of the process's open records, together. The
    // number of records ended; 0, with nothing written, when the process was not registered.
    std::size_t disconnect(const std::string& client, std::uint32_t pid, Closer by = Closer::Client,
                           bool* answered = nullptr);

    // One line "CLIENT::MODULE::PID::NCORES" per open record, in table order, the records not written yet
    // included. From memory: never waits for the database.
    std::vector<std::string> listOpenUses();
    // The same lines' changes since version (OpenUses::linesSince), for a view that keeps the lines itself.
    OpenUses::LineChanges openUseChangesSince(std::optional<std::uint64_t> version);
    // The registered client names in ascending byte order. No database access.
    std::vector<std::string> listClients();
    std::size_t clientCount();
    // Reads the open records of the table again and rebuilds the open uses and the registry from them,
    // with the pending writes on top. Waits until the writer is idle.
    void loadOpenUses();

    // Ends open records not confirmed for 11 minutes at their last confirmation. The silence is measured on
    // the wall clock (TIMESTAMP) and on a clock that never jumps, so that a wall clock stepped back keeps no
    // use alive longer than 11 minutes of real silence. The number of records it ended.
    std::size_t purgeStale();
    // The same for the retention day count, but never for records confirmed within 11 minutes; then moves
    // the ended uses older than the retention days into the history (see History), on the writer thread in
    // short steps between the request batches, and purges the history. Waits until done.
    void purgeOld();
    // Stores days, or 0 when days is negative.
    void setRetentionDays(std::int32_t days);
    std::int32_t retentionDays() const { return retentionDays_; }
    // How long the history keeps a use, in days after its last confirmation; 0 when days is negative.
    void setHistoryDays(std::int32_t days);
    std::int32_t historyDays() const { return historyDays_; }
    // The history's file beside the database (a backend without one never makes it).
    const std::string& historyPath() const { return historyPath_; }
    // The uses in the history (0 until the retention first opened it), and those moved there since start.
    std::int64_t historyUses() const { return writer_.historyUses(); }
    std::uint64_t historyMoved() const { return writer_.historyMoved(); }
    // Goes up whenever the retention changed the history. Any thread.
    std::uint64_t historyChanges() const { return writer_.historyChanges(); }

    // Starts the worker that runs purgeOld once per period, unless this store started it already.
    // Throws what RepeatTimer::start throws.
    void startPurgeWorker(std::chrono::nanoseconds period = std::chrono::minutes(1));
    bool purgeStarted() const { return purgeStarted_; }

    // From now on statements give up instead of waiting for another process's lock, so that the
    // program's exit never waits on a foreign lock holder. Called when the server shuts down.
    void stopWaitingForLocks();
    // From now on no request waits for a database that cannot be reached: those waiting are given up,
    // unanswered, and so is each whose commit fails from now on. Called when the program stops, before
    // the threads that may wait (connections, purges) are joined.
    void stopWaitingForDatabase() { writer_.stopAnswering(); }
    // Whether a request is answered only after its write committed (a database server); while it cannot
    // be reached requests wait.
    bool answersAfterCommit() const { return writer_.answersAfterCommit(); }
    // Requests waiting for their writes now. Any thread.
    std::size_t waitingRequests() const { return writer_.waitingRequests(); }

    // Stops the purge worker when this store started it, stops the writer, writes what is pending (trying
    // for at most kExitFlushTime) and saves what is left to the pending-writes file. False when
    // acknowledged writes were lost: dropped past kPendingLimit, or not saved. No operation may be called
    // after it, nor while it runs; a second call only answers again.
    bool close();
    // Copies the database into the file at target (made, or emptied first) through the backend's snapshot,
    // on the writer's thread, a few pages a step; writes queued meanwhile are committed
    // between the steps and copied along, so a request waits at most one step and the copy never starts
    // over for them. The copy is the database as it stands when the copy ends: it holds every write
    // acknowledged before the call. Waits until done; a failure says why (target is then incomplete).
    base::Status backup(const std::string& target);
    // Goes up whenever the writer takes a batch, copies a backup step or retries a foreign lock: a writer
    // whose count stands still while it is not idle is stuck. Any thread.
    std::uint64_t writerTurns() const { return writer_.turns(); }
    // True while the writer waits for work, with nothing queued.
    bool writerIdle() { return writer_.idle(); }
    // Requests (commands, lookups, purges) queued for the writer's next batch.
    std::size_t queuedRequests() { return writer_.queuedRequests(); }

    const std::string& databasePath() const { return databasePath_; }
    // Where writes that could not be stored by the exit wait for the next start.
    const std::string& pendingFilePath() const { return writer_.pendingFilePath(); }
    // A failure naming the database file and why it cannot be used; success when it can (or when only its
    // folder is missing).
    const base::Status& startupStatus() const { return startupStatus_; }
    // The first open's outcome: also a failure when the file could not be opened at all (no folder, no
    // rights), which leaves every write pending until it can.
    const base::Status& openStatus() const { return openStatus_; }
    // A copy of the client registry, for callers that show or check it.
    Registry registry();
    // Writes not stored yet: queued for the writer, being written (also while another process's lock holds
    // them up), or pending after a failure. What the metrics and the daemon's status line show.
    std::size_t pendingWrites() { return writer_.pendingWrites(); }
    // Failed attempts to write, since construction.
    std::uint64_t writeFailures() const { return writer_.writeFailures(); }
    // When the writer last committed a transaction; the clock's epoch when it has committed none yet.
    std::chrono::system_clock::time_point lastCommitTime() const { return writer_.lastCommitTime(); }
    // Whether the database could be used at the writer's last try. Any thread.
    bool databaseUp() const { return writer_.databaseUp(); }
    // True once the database is served by another server, which took it over while this one was away from
    // it: nothing more can be stored here. Any thread.
    bool supplanted() const { return writer_.supplanted(); }
    // How long the oldest write not stored yet (being written, or pending after a failure) has waited since
    // it was decided; zero when every write is stored. No lock: the writer publishes it.
    std::chrono::nanoseconds oldestPendingWriteAge() const { return writer_.oldestPendingWriteAge(); }
    // A copy of every open record, in table order (the listing's order). No database access.
    std::vector<OpenUses::Use> openUses();
    // How many records of module are open now. No database access.
    std::size_t openUsesOf(std::string_view module);
    // The open records per module and the clients with an open record, without copying the records.
    struct OpenCounts {
        OpenUses::ModuleCounts perModule;
        std::size_t clients = 0;
    };
    OpenCounts openCounts();

    // Uses ended so far, by what ended them.
    struct Closed {
        std::uint64_t disconnect = 0;
        std::uint64_t stale = 0;
        std::uint64_t retention = 0;
        std::uint64_t admin = 0;
    };
    Closed closed();

private:
    std::time_t wallSeconds() const;
    // A write decided now: at the wall clock's second, made at the steady clock's now.
    UsageWrite writeNow(UsageWrite::Kind kind, const std::string& client, std::uint32_t pid,
                        const std::string& module = {}) const;
    // Ends the records confirmed before cutoff; the number it ended.
    std::size_t closeRecordsBefore(const std::string& cutoff);
    // Ends the records of processes last heard of before cutoff (steady clock); the number it ended.
    std::size_t expireSilent(std::chrono::steady_clock::time_point cutoff);

    const base::Clock& clock_;
    const std::string databasePath_;
    const std::string historyPath_;
    base::Status startupStatus_;
    base::Status openStatus_;
    std::atomic<std::int32_t> retentionDays_{100};
    std::atomic<std::int32_t> historyDays_{History::kDefaultDays};
    bool purgeStarted_ = false;
    bool closedDown_ = false;  // close() ran; only the closing thread touches it

    std::mutex stateLock_;
    OpenUses uses_;  // Guarded by stateLock_.
    Closed closed_;  // Guarded by stateLock_.
    UsageWriter writer_;
    RepeatTimer purgeTimer_;
};
