#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/Clock.h"
#include "base/Status.h"
#include "store/OpenUses.h"
#include "store/StoreReports.h"
#include "store/UsageBackend.h"
#include "store/UsageWrite.h"
#include "util/ThrottledReport.h"

// The usage store's writer thread: it takes every write that queued up while it was busy and commits
// them through the backend in one transaction, in arrival order; a request waits until the transaction
// holding its write has been tried, so that many clients share one sync of the disk. A moment's
// gathering lets the clients it just answered join the next commit.
//
// On a backend that answers after the commit (a database server, UsageBackend::answersAfterCommit) a
// request waits until the transaction holding its write committed: while the database cannot be reached
// its requests wait, the writer trying again at the backend's pace, and one line a minute says so. A write
// that fails alone (a constraint) is no outage: its transaction committed, its request is answered, and it
// stays pending as below. A purge waits only for the try, as on a file. At the exit the requests still
// waiting are given up, unanswered, and their writes are not kept: their clients ask again.
//
// Nothing acknowledged is lost: a write that fails (full disk, no descriptors, a lock that is not let go)
// is kept in memory with its time, and written, in order, before the next ones; a write that fails alone
// (a constraint) never fails the others of its transaction. At exit what still cannot be written is saved
// to the pending-writes file beside the database, which the next start writes first. Failed writes are
// reported at most once a minute.
//
// Owned by License. It shares the store's state lock and its open uses: the store decides a command and
// queues its write in one step under that lock; the writer applies a renewal's registration under it too.
// Its members may be called from any thread unless they say otherwise.
class UsageWriter {
public:
    // Pending writes kept at most; each failure past it is counted and reported.
    static constexpr std::size_t kPendingLimit = 100000;
    // How long the exit keeps trying to write what is pending before it saves it to the file.
    static constexpr auto kExitFlushTime = std::chrono::seconds(3);

    // databasePath names the backend's database, beside which the pending-writes file lies; shownName,
    // when given, names it in what is reported instead (a database that is no file). stateLock guards
    // uses; both, clock and reports must outlive the writer. holdWriterFor is the test setting of that
    // name: empty in production.
    UsageWriter(const std::string& databasePath, std::unique_ptr<UsageBackend> backend, std::mutex& stateLock,
                OpenUses& uses, const base::Clock& clock, StoreReports& reports, std::string holdWriterFor,
                std::string shownName = {});
    // Closes the writer unless close() did.
    ~UsageWriter();
    UsageWriter(const UsageWriter&) = delete;
    UsageWriter& operator=(const UsageWriter&) = delete;

    // Opens the database, writes what an earlier run left in the pending-writes file, loads the open
    // records into the open uses with the pending writes on top, and starts the thread. The open's
    // outcome: a database that cannot be opened leaves a writer that keeps its writes pending; unusable
    // tells a database that is there but is no usable one. Once, before anything else, without the lock.
    struct Opened {
        base::Status status;
        bool unusable = false;
    };
    Opened start();

    // Queues writes, which the caller decided and applied to the open uses under lock (the state lock),
    // and waits until the writer has tried them (committed them, on a backend that answers after the
    // commit). False when the wait was given up at the exit (stopAnswering): the caller answers nobody.
    bool submit(std::unique_lock<std::mutex>& lock, UsageWrite write);
    bool submit(std::unique_lock<std::mutex>& lock, std::vector<UsageWrite> writes);
    // What the renewal of a process that an isconnect found unregistered came to.
    struct Renewal {
        enum class Outcome {
            NotLooked,  // no database to look in
            Confirmed,  // another request registered it meanwhile
            Renewed,    // registered again with a new open record of the module of its first record
            NoRecord,   // never recorded
            Failed,     // the lookup failed: message says why
            GivenUp,    // at the exit, while it waited for the database
        };
        Outcome outcome = Outcome::NotLooked;
        std::string message;
    };
    // Looks up the module of client's pid after every write queued before it, and registers the process
    // again with a new open record of it, written at once. With lock (the state lock) held; waits.
    Renewal renew(std::unique_lock<std::mutex>& lock, const std::string& client, std::uint32_t pid);
    // Reads the open records again and rebuilds uses from them, with the pending writes on top; uses stay
    // as they are when the reading fails part way. Waits until the writer is idle.
    void reloadOpenUses();
    // A snapshot into target, taken a step at a time on the writer's thread, with the writes queued
    // meanwhile committed between the steps; waits until done. A failure says why.
    base::Status snapshot(const std::string& target);

    // The retention's move into the backend's history (UsageBackend::moveToHistory), with the cutoffs
    // given: after the batch it joins is answered, in steps of about 20 ms with the work queued meanwhile
    // run between them, as a snapshot's steps are. With lock (the state lock) held; waits until done. One
    // that queues up while a move or a snapshot runs is answered without one.
    void moveToHistory(std::unique_lock<std::mutex>& lock, const std::string& cutoff, const std::string& keepCutoff);
    // A move under way stops after its step, and none starts: the exit goes first. The next start takes up
    // what it left.
    void stopMoving() { stopMoving_ = true; }
    // The uses in the history (0 until a move first ran), and those moved there since start. Any thread.
    std::int64_t historyUses() const { return historyUses_; }
    std::uint64_t historyMoved() const { return historyMoved_; }
    // Goes up whenever a move changed the history, before the snapshot after it. Any thread.
    std::uint64_t historyChanges() const { return historyChanges_; }

    // From now on neither the backend nor a snapshot waits for another process's lock.
    void stopWaitingForLocks();
    // From now on no request waits for a database that cannot be reached: those waiting now and those
    // whose commit fails from now on are given up (their submit() gives false). For the exit, before the
    // threads that may wait are joined.
    void stopAnswering();
    // Whether requests are answered only after their commit (the backend's answersAfterCommit).
    bool answersAfterCommit() const { return afterCommit_; }
    // Requests waiting for the writer now. Any thread.
    std::size_t waitingRequests() const { return waitingRequests_; }
    // Stops the thread, writes what is pending (trying for at most kExitFlushTime) and saves what is left
    // to the pending-writes file. False when acknowledged writes were lost: dropped past kPendingLimit, or
    // not saved. Nothing may be called after it, nor while it runs; a second call only answers again.
    bool close();

    // Writes queued, being written or pending after a failure.
    std::size_t pendingWrites();
    std::uint64_t writeFailures() const { return writeFailures_.total() + unreachable_.total(); }
    // Goes up whenever the writer takes a batch, copies a snapshot step or retries a foreign lock.
    std::uint64_t turns() const { return turns_ + backend_->lockWaits(); }
    // True while the writer waits for work, with nothing queued.
    bool idle();
    // Requests queued for the next batch, one per waiting caller.
    std::size_t queuedRequests();
    // The clock's epoch before the first commit.
    // Whether the database was open at the writer's last try (its last open or commit): false from the
    // moment one finds it unreachable until one reaches it again. Any thread.
    bool databaseUp() const { return databaseUp_; }
    // UsageBackend::supplanted. Any thread.
    bool supplanted() const { return backend_->supplanted(); }
    std::chrono::system_clock::time_point lastCommitTime() const {
        return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(lastCommit_.load()));
    }
    // Zero when every write is stored.
    std::chrono::nanoseconds oldestPendingWriteAge() const;
    const std::string& pendingFilePath() const { return pendingFilePath_; }

private:
    // A caller's view of its queued work, on its stack until done is set.
    struct Waiter {
        explicit Waiter(bool isRequest = true) : request(isRequest) {}
        const bool request;         // a client's, not a purge's or a backup's
        bool done = false;          // Guarded by lock_.
        bool givenUp = false;       // Guarded by lock_: done without an answer
        std::uint64_t through = 0;  // the writes admitted up to its own; set by the writer
        Renewal renewal;
    };
    struct Lookup {
        std::string client;
        std::uint32_t pid;
        bool looked =
            false;  // the database was read (before the batch's commit, or after it): its renewal holds the outcome
    };
    struct Snapshot {
        UsageSnapshot* copy;
        base::Status* outcome;
    };
    struct HistoryMove {
        std::string cutoff;
        std::string keepCutoff;
    };
    struct Job {
        std::variant<UsageWrite, Lookup, Snapshot, HistoryMove> work;
        Waiter* waiter = nullptr;
    };

    // Waits until the waiter is done; false when it was given up.
    bool wait(std::unique_lock<std::mutex>& lock, Waiter& waiter);
    // With lock_ held, on the writer's thread, once job ran: answers its caller, or, while the writes it
    // waits for are not committed, keeps it in parked_ (gives it up once stopAnswering was called).
    void answer(const Job& job);
    // Answers job's caller, or gives it up once stopAnswering was called; false, with nothing done, while the
    // writes it waits for are not committed. With lock_ held.
    bool answerOrGiveUp(const Job& job);
    // Whether job's caller may be answered now.
    bool settled(const Job& job) const;
    // Answers the parked jobs that are settled now and queues again the lookups that can be made now.
    // With lock_ held, on the writer's thread.
    void answerParked();
    // Marks the waiter done without an answer; with lock_ held.
    void giveUp(Waiter& waiter);
    // Gives up every parked job; with lock_ held.
    void giveUpParked();
    // Tries the database again for the parked jobs; lock_ held by lock on entry and on return.
    void retryParked(std::unique_lock<std::mutex>& lock);
    // The writes of pending_ up to end were committed (the transaction holding them did), written or not.
    void settle(std::size_t end);
    // Counts a failed open or commit: an outage (no database reached) on a backend that answers after the
    // commit is reported as one, every other failure as the write failure it is.
    void countFailure(const std::string& message);
    // At the exit: drops the writes nobody was answered for, saying how many requests went unanswered.
    void dropUnanswered();
    // Adds job to the queue, counting its write; with lock_ held.
    void enqueue(Job job);
    // Takes every queued job for the writer, its writes now counted as the writer's; with lock_ held.
    std::vector<Job> takeQueue();
    void loop();
    // Runs the backend's idle maintenance with lock_ released (held by lock on entry and on return), the
    // writer counted busy meanwhile. Writer thread only.
    void maintain(std::unique_lock<std::mutex>& lock);
    // Writes the pending writes and then batch's, and renews the batch's lookups; on the writer thread.
    void runBatch(std::vector<Job>& batch);
    void keepPending(UsageWrite write);
    // Renews the batch's lookups: before the batch's commit those whose process has no write pending
    // (their inserts join the commit), after it the others, in a commit of their own.
    enum class RenewalStep { BeforeCommit, AfterCommit };
    void renewAll(std::vector<Job>& batch, RenewalStep step);
    // Writes pending_ in one transaction; what fails stays in pending_. The first carried of them failed
    // before: that oldest one is tried alone first, so that a full disk costs one statement, not all.
    void writePending(std::size_t carried);
    // Drops the written writes from pending_, keeping those marked in kept.
    void finish(const std::vector<bool>& kept);
    // Reopens the database when it was deleted or replaced, putting the open uses back into it.
    void checkTheDatabase(const std::vector<Job>& batch);
    void restoreOpenUses(const std::vector<Job>& batch);
    // Reports the records whose times cannot be trusted, and takes their processes as confirmed now, in
    // uses and in the pending writes. Needs the thread absent, or idle with lock_ held.
    void confirmUntrusted(const UntrustedTimes& untrusted, OpenUses& uses);
    void replayPendingFile();
    void savePendingFile();
    // The copy's steps, with the writes queued meanwhile run between them.
    base::Status copyInSteps(UsageSnapshot& copy);
    // Takes what queued up and runs it as a batch; false when the writer is stopping. ran, when given, tells
    // whether there was anything. Writer thread only.
    bool runQueuedDuringSnapshot(bool* ran = nullptr);
    // Between two steps of a move: runs the batches that queue up for kRequestsPerMoveStep times the step's
    // time, or until none is queued; false when the writer is stopping. Writer thread only.
    bool giveWayToRequests(std::chrono::steady_clock::duration stepTook);
    // The batch's history moves, step by step with the queued work between; lock_ released meanwhile (held
    // by lock on entry and on return), the writer counted busy. Writer thread only.
    void moveInSteps(std::unique_lock<std::mutex>& lock, const std::vector<Job>& batch);

    const std::string databasePath_;
    const std::string pendingFilePath_;
    const std::string rejectedFilePath_;  // lines of the pending file that are no write, with the reason
    const std::unique_ptr<UsageBackend> backend_;
    std::mutex& lock_;
    OpenUses& uses_;  // Guarded by lock_.
    const base::Clock& clock_;
    StoreReports& reports_;
    std::atomic<bool> stopWaiting_{false};
    const std::string testHoldClient_;  // TestSettings::holdWriterFor

    std::vector<Job> queue_;              // Guarded by lock_.
    std::size_t queuedWrites_ = 0;        // the writes in queue_. Guarded by lock_.
    std::size_t queuedRequests_ = 0;      // the waiters in queue_. Guarded by lock_.
    bool busy_ = false;                   // Guarded by lock_.
    bool stopping_ = false;               // Guarded by lock_.
    std::condition_variable workQueued_;  // the thread waits for work
    std::condition_variable workDone_;    // callers wait for their jobs
    bool closed_ = false;                 // close() ran; only the closing thread touches it
    std::atomic<bool> lostWrites_{false};

    // Requests that wait for their commit, on a backend that answers after it.
    const bool afterCommit_;
    bool stopAnswering_ = false;  // Guarded by lock_.
    // Jobs that ran but whose writes are not committed yet. Guarded by lock_.
    std::vector<Job> parked_;
    std::size_t unanswered_ = 0;  // requests given up. Guarded by lock_.
    std::atomic<std::size_t> waitingRequests_{0};

    // Used by the writer thread, or by a thread holding lock_ while the writer is idle (or absent).
    std::vector<UsageWrite> pending_;
    // The writes ever admitted to pending_, and how many of the first of them are settled: their
    // transaction committed (or they were acknowledged before, as the pending-writes file's). The settled
    // ones always come first, so the unsettled are the last admitted_ - settled_ of pending_.
    std::uint64_t admitted_ = 0;
    std::uint64_t settled_ = 0;
    bool pendingFileLive_ = false;                  // the file holds writes that are not in the database yet
    bool replaying_ = false;                        // the start-up reads the file: it stays until it is read whole
    std::optional<std::uint64_t> pendingFileRest_;  // where the lines start that a start left unread
    bool databaseLost_ = false;                     // the database in use was deleted or replaced
    bool copying_ = false;  // inside a snapshot: no second one, and the database is not reopened
    // The writes the writer holds: taken from the queue and not stored yet, or pending after a failure.
    // Changed by the writer (or the thread standing in for it); added to under lock_ as writes leave the
    // queue.
    std::atomic<std::size_t> pendingCount_{0};
    // Set by the writer: the ticks of lastCommitTime() and of the oldest unstored write's made (0: none).
    std::atomic<std::chrono::system_clock::rep> lastCommit_{0};
    // Set by the writer after every open and every commit it tried: whether the database was open then.
    std::atomic<bool> databaseUp_{false};
    std::atomic<std::chrono::steady_clock::rep> oldestPending_{0};
    std::atomic<std::uint64_t> turns_{0};
    std::atomic<bool> stopMoving_{false};
    std::atomic<std::int64_t> historyUses_{0};
    std::atomic<std::uint64_t> historyMoved_{0};
    std::atomic<std::uint64_t> historyChanges_{0};
    util::ThrottledReport writeFailures_;
    util::ThrottledReport unreachable_;  // on a backend that answers after the commit
    util::ThrottledReport droppedWrites_;
    util::ThrottledReport pendingFileKept_;  // the stored lines of the pending file could not be removed
    util::ThrottledReport moveFailures_;

    std::thread thread_;
};
