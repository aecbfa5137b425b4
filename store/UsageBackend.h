#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/Status.h"
#include "store/OpenUses.h"
#include "store/UsageWrite.h"

// What a backend operation came to, in the store's own terms: no engine's result codes cross the backend.
struct BackendResult {
    enum class Code {
        Done,    // it worked
        Alone,   // this write alone failed (a constraint, say); the transaction around it goes on
        Busy,    // another process holds the database's lock, and waiting for it was given up
        Failed,  // the database cannot be used now (full disk, no descriptors, no file, no database)
    };
    Code code = Code::Done;
    std::string message;  // why, unless Done

    bool done() const { return code == Code::Done; }
    static BackendResult failure(Code code, std::string message) { return {code, std::move(message)}; }
};

// Open records whose times cannot be trusted: a START or TIMESTAMP that is no time, or lies more than
// kFutureSlack ahead. Found while the open records are loaded.
struct UntrustedTimes {
    static constexpr std::time_t kFutureSlack = 60;
    static constexpr std::size_t kShownIds = 5;
    std::size_t records = 0;
    std::vector<std::string> firstIds;  // the first kShownIds of them
    // The processes with such a TIMESTAMP (NULL, no time, in the future): they count as confirmed now.
    std::vector<std::pair<std::string, std::uint32_t>> unconfirmed;
};

// The processes whose writes wait behind one of theirs that failed alone: their later writes must not
// overtake it. A Close belongs to no process and is never held back. Lives for one pass over the writes.
class HeldBack {
public:
    bool holds(const UsageWrite& write) const {
        return write.kind != UsageWrite::Kind::Close && processes_.count({write.client, write.pid}) > 0;
    }
    void hold(const UsageWrite& write) {
        if (write.kind != UsageWrite::Kind::Close) processes_.insert({write.client, write.pid});
    }

private:
    std::set<std::pair<std::string, std::uint32_t>> processes_;
};

// A copy of the usage database into a file, taken a few pages a step so that the writes queued meanwhile
// can be committed between the steps. Made by UsageBackend::snapshotInto on any thread; stepped on the
// writer's thread only, while the backend that made it stays open; finished by the thread that made it.
class UsageSnapshot {
public:
    virtual ~UsageSnapshot() = default;

    // Copies the next step. Done: copied, and complete() once the copy is whole (it then holds every
    // write committed before that step); Busy: another process holds the database, step again later;
    // Failed: the copy is given up.
    virtual BackendResult step() = 0;
    virtual bool complete() const = 0;
    // Lets go of the database, on the writer's thread, once the copy ends, whatever it came to; a step
    // after it starts the copy over.
    virtual void release() = 0;
    // Makes the whole copy a file that opens by itself anywhere. A failure says why.
    virtual base::Status finish() = 0;
};

// Where the usage records live: the store decides, the writer batches, and a backend commits the batch,
// loads the open uses and takes snapshots. A backend knows nothing of the protocol; the writer knows
// nothing of its engine. Owned by the writer and used by one thread at a time (the writer's, or the
// start-up and the exit while the writer is absent), except where a member says otherwise.
class UsageBackend {
public:
    virtual ~UsageBackend() = default;

    // Opens the database (making what it needs: the table and its indexes). A failure carries the
    // engine's message; unusable() then tells whether the database is there but cannot be used (as
    // opposed to one that cannot be reached at all, such as a missing folder).
    virtual base::Status open() = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    virtual bool unusable() const = 0;
    // Whether a request is answered only once the transaction holding its write committed: while the
    // database cannot be reached its requests wait, unanswered. Otherwise (a file on this machine) a
    // request is answered once its write was tried, what failed kept pending in memory.
    virtual bool answersAfterCommit() const { return false; }
    // How long after a failed open() the next one would try again, so that the writer of waiting requests
    // comes back when it does.
    virtual std::chrono::milliseconds reconnectDelay() const { return std::chrono::milliseconds(250); }
    // True once an open, after this backend had served the database, found that another server serves it
    // now: this one must never write to it again. Any thread.
    virtual bool supplanted() const { return false; }
    // False when the database in use is no longer the one opened (its file deleted, or replaced).
    virtual bool stillTheSame() const = 0;
    // Forgets what belonged to a database that was lost, before one is opened in its place; only while
    // closed.
    virtual void forgetTheLost() = 0;

    // Adds every open record to uses, in table order, with how long ago it was confirmed, and tells
    // untrusted of the records whose times cannot be trusted. Failed when the reading stopped part way.
    virtual BackendResult loadOpenUses(OpenUses& uses, UntrustedTimes& untrusted) = 0;

    // Commits writes in one transaction, in order. The Close and Expire writes are the purges: the first
    // ends the records confirmed before its time (the retention and stale cutoffs), the second a silent
    // process's records, each at its last confirmation. A write that fails alone is undone by itself and
    // its process held back in held; a write of a process held is not run. Done: the transaction
    // committed, and kept tells which writes were not written, failures why each that failed alone
    // failed. Busy or Failed: nothing was written.
    struct Commit {
        BackendResult result;
        std::vector<bool> kept;             // per write
        std::vector<std::string> failures;  // one per write that failed alone

        // Nothing of count writes was written, for why: every one is kept.
        static Commit nothingWritten(std::size_t count, BackendResult why) {
            return {std::move(why), std::vector<bool>(count, true), {}};
        }
    };
    virtual Commit commit(std::span<const UsageWrite> writes, HeldBack& held) = 0;
    // Puts uses back as open records in one transaction, each unless its process has an open record:
    // after the database was lost, so that the open uses are in the new one. One that fails alone is
    // left out.
    virtual BackendResult restore(std::span<const OpenUses::Use> uses) = 0;
    // The module of the first record of client and pid, open or ended: Done without a module when there
    // is no such record.
    struct Module {
        BackendResult result;
        std::optional<std::string> module;
    };
    virtual Module findModule(const std::string& client, std::uint32_t pid) = 0;

    // A snapshot into the file at target (made, or emptied first). Any thread: it only opens the target;
    // its steps read this backend's database. A failure names target and why.
    virtual base::Result<std::unique_ptr<UsageSnapshot>> snapshotInto(const std::string& target) = 0;

    // One step of the retention's move: up to limit ended uses confirmed and ended before cutoff leave the
    // live table for a history of the backend's own, which keeps none confirmed before keepCutoff (and
    // loses those it held); UTC times as the store writes them. Each step leaves every use in at least one
    // of the two, and a step after a failure or a crash takes up what was left. more: call again. A
    // backend without a history says so in supported; the retention then only ends uses.
    struct HistoryStep {
        bool supported = true;
        BackendResult result;
        std::size_t moved = 0;  // copied into the history by this step
        bool changed = false;   // the history changed
        bool more = false;      // uses to move or purge are left
        std::int64_t held = 0;  // the uses the history holds after it
    };
    virtual HistoryStep moveToHistory(const std::string& cutoff, const std::string& keepCutoff, std::size_t limit) {
        (void)cutoff, (void)keepCutoff, (void)limit;
        HistoryStep none;
        none.supported = false;
        return none;
    }

    // Whether idle maintenance has work: commits since the last one, or what it could not finish.
    virtual bool wantsMaintenance() const = 0;
    // Whether so much was committed since the last maintenance that it is due at once, idle or not.
    virtual bool needsMaintenanceNow() const = 0;
    // The maintenance of an idle moment, which never waits for anyone. A failure is something to tell an
    // administrator (said once, until it is over); success otherwise.
    virtual base::Status maintain() = 0;
    // The maintenance at the exit, which may wait like a statement.
    virtual void maintainForExit() = 0;
    // Retries so far while another process held a lock. Any thread.
    virtual std::uint64_t lockWaits() const = 0;
    // From now on operations give up at once instead of waiting for another process's lock, so that the
    // exit never waits on a foreign lock holder. Any thread, also while an operation waits.
    virtual void stopWaitingForLocks() = 0;
};
