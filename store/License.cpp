#include "store/License.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <set>
#include <utility>

#include "platform/Console.h"
#include "platform/FileSystem.h"
#include "platform/InstallFolder.h"
#include "platform/LocalTime.h"
#include "store/PendingFile.h"

namespace {

constexpr auto kExitRetry = std::chrono::milliseconds(200);
// How long the writer waits at most for the clients it just answered, and at most which share of its last
// batch's time.
constexpr auto kGatherLimit = std::chrono::microseconds(1500);
constexpr int kGatherShare = 8;
// A backup copies this many pages a step (4 MB of 4 KB pages, a few milliseconds), then runs the writes
// that queued meanwhile.
constexpr int kBackupPagesPerStep = 1024;
// The writer checkpoints the log once it has been idle for a second, and at once past kCheckpointFrames
// (about 4 MB of pages), so that the log stays small and a reader's snapshot cheap.
constexpr auto kCheckpointIdle = std::chrono::seconds(1);
constexpr auto kCheckpointRetry = std::chrono::seconds(1);
constexpr int kCheckpointFrames = 1000;
// A log this large means a reader has held its snapshot for long: said once, until it is small again.
constexpr std::int64_t kLongLogBytes = std::int64_t{64} << 20;
constexpr auto kBackupLockRetry = std::chrono::milliseconds(5);
constexpr const char* kPendingFileName = "license-pending.txt";
constexpr const char* kRejectedFileName = "license-pending.rejected";
// Writes of the pending-writes file taken into memory at a time at start-up.
constexpr std::size_t kReplayChunk = 10000;

constexpr const char* kWriteFailed = "SQL error";
constexpr const char* kNoModule = "No matching module found.";
constexpr const char* kQueryFailed = "Failed to execute query: ";

std::string utcSecondsAgo(std::int64_t seconds) {
    const std::int64_t now = std::time(nullptr);
    if (seconds > now) return {};  // before the epoch: nothing is that old
    return platform::utcText(static_cast<std::time_t>(now - seconds));
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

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

using ProcessKey = std::pair<std::string, std::uint32_t>;

ProcessKey keyOf(const UsageWrite& write) { return {write.client, write.pid}; }

}  // namespace

License::License() : License(platform::installationPath("License/license.db")) {}

License::License(std::string databasePath)
    : databasePath_(std::move(databasePath)),
      pendingFilePath_(folderOf(databasePath_) + kPendingFileName),
      rejectedFilePath_(folderOf(databasePath_) + kRejectedFileName),
      database_(databasePath_, stopWaiting_),
      writeFailures_(kWriteFailed),
      droppedWrites_("Pending usage writes past the limit of " + std::to_string(kPendingLimit) + ", dropped"),
      pendingFileKept_(pendingFilePath_ +
                       ": its stored lines could not be removed; the next start would write "
                       "them again"),
      history_(History::pathBeside(databasePath_)),
      historyFailures_("The retention could not move old uses into the history") {
    if (const char* hold = std::getenv(kTestHoldVariable); hold != nullptr) testHoldClient_ = hold;
    if (const base::Status opened = database_.open(); !opened) {
        openStatus_ = base::Status::failure(databasePath_ + ": " + opened.message());
        if (database_.unusable()) startupStatus_ = openStatus_;
    }
    replayPendingFile();
    UntrustedTimes untrusted;
    if (database_.isOpen()) database_.readOpenRecords(uses_, std::time(nullptr), untrusted);
    for (const UsageWrite& write : pending_) uses_.apply(write);
    confirmUntrusted(untrusted, uses_);
    writePending(pending_.size());
    writer_ = std::thread([this] { writerLoop(); });
}

License::~License() { close(); }

bool License::close() {
    if (closedDown_) return !lostWrites_;
    closedDown_ = true;
    closing_ = true;
    if (purgeStarted_) purgeTimer_.stop();
    {
        std::lock_guard lock(stateLock_);
        stopWriter_ = true;
    }
    workQueued_.notify_one();
    writer_.join();
    // The writer has gone: the database and the pending writes are this thread's. A foreign lock no
    // longer makes anything wait; the exit tries again for a bounded time instead.
    stopWaiting_ = true;
    const auto deadline = std::chrono::steady_clock::now() + kExitFlushTime;
    while (!pending_.empty()) {
        writePending(pending_.size());
        if (pending_.empty() || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kExitRetry);
    }
    if (!pending_.empty()) savePendingFile();
    // The log emptied into the database, unless a reader holds it: the next start recovers it then.
    if (database_.isOpen()) (void)database_.checkpoint(UsageDatabase::Checkpoint::Truncate);
    return !lostWrites_;
}

License::Confirmation License::submit(std::unique_lock<std::mutex>& lock, Job job) {
    Waiter waiter;
    job.waiter = &waiter;
    enqueue(std::move(job));
    workQueued_.notify_one();
    workDone_.wait(lock, [&] { return waiter.done; });
    return waiter.renewal;
}

void License::writerLoop() {
    std::unique_lock lock(stateLock_);
    // The clients of the last batch and those that queued while it ran, and how long that batch took.
    std::size_t inFlight = 0;
    std::chrono::steady_clock::duration lastRun{};
    const auto workOrStop = [&] { return !queue_.empty() || stopWriter_; };
    for (;;) {
        // Idle: a moment after the last commit, or now and then while a reader kept frames in the log.
        if (database_.uncheckpointedFrames() > 0 && !workOrStop() &&
            !workQueued_.wait_for(lock, database_.framesSinceCheckpoint() > 0 ? kCheckpointIdle : kCheckpointRetry,
                                  workOrStop)) {
            checkpoint(lock);
            continue;
        }
        workQueued_.wait(lock, workOrStop);
        if (queue_.empty()) return;  // stopping, and everything queued is done
        if (inFlight > 1 && queue_.size() < inFlight) {
            // The clients just answered mostly ask again at once: a moment's wait lets one commit serve them
            // all, instead of batches that alternate at half the clients each. Never long against a commit.
            const auto gather = std::min<std::chrono::steady_clock::duration>(kGatherLimit, lastRun / kGatherShare);
            workQueued_.wait_for(lock, gather, [&] { return queue_.size() >= inFlight || stopWriter_; });
        }
        std::vector<Job> batch = takeQueue();
        writerBusy_ = true;
        lock.unlock();
        const auto began = std::chrono::steady_clock::now();
        runBatch(batch);
        lastRun = std::chrono::steady_clock::now() - began;
        lock.lock();
        writerBusy_ = false;
        inFlight = batch.size() + queue_.size();
        std::vector<Waiter*> retentions;
        for (Job& job : batch) {
            if (std::holds_alternative<Retention>(job.work))
                retentions.push_back(job.waiter);
            else
                job.waiter->done = true;
        }
        workDone_.notify_all();
        // After the answers, in steps with the requests that come meanwhile between them.
        if (!retentions.empty()) {
            writerBusy_ = true;
            lock.unlock();
            moveToHistory();
            lock.lock();
            writerBusy_ = false;
            for (Waiter* waiter : retentions) waiter->done = true;
            workDone_.notify_all();
        }
        // After the answers: no request waits for this one.
        if (database_.framesSinceCheckpoint() >= kCheckpointFrames) checkpoint(lock);
    }
}

void License::checkpoint(std::unique_lock<std::mutex>& lock) {
    writerBusy_ = true;  // the database stays the writer's meanwhile
    lock.unlock();
    ++writerTurns_;
    // A reader still on an old snapshot keeps what it reads in the log; the next checkpoint copies it.
    (void)database_.checkpoint(UsageDatabase::Checkpoint::Passive);
    const std::int64_t bytes = database_.logBytes();
    if (bytes >= kLongLogBytes && !longLogSaid_) {
        platform::printWarningLine(databasePath_ + "-wal has grown to " + std::to_string(bytes >> 20) +
                                   " MB: a reader holds an old snapshot, so it cannot be checkpointed; it is "
                                   "once the reader lets go");
    }
    longLogSaid_ = bytes >= kLongLogBytes;
    lock.lock();
    writerBusy_ = false;
}

void License::enqueue(Job job) {
    if (std::holds_alternative<UsageWrite>(job.work)) ++queuedWrites_;
    queue_.push_back(std::move(job));
}

std::vector<License::Job> License::takeQueue() {
    std::vector<Job> batch;
    batch.swap(queue_);
    // From now on the writes are the writer's: counted as it holds them, in one step with the queue's count
    // so that pendingWrites() never misses them on the way; a write pending from before is older.
    pendingCount_ += queuedWrites_;
    queuedWrites_ = 0;
    auto write = std::find_if(batch.begin(), batch.end(),
                              [](const Job& job) { return std::holds_alternative<UsageWrite>(job.work); });
    if (write != batch.end() && oldestPending_ == 0) {
        oldestPending_ = std::get<UsageWrite>(write->work).made.time_since_epoch().count();
    }
    return batch;
}

std::size_t License::pendingWrites() {
    std::lock_guard lock(stateLock_);
    return queuedWrites_ + pendingCount_;
}

void License::runBatch(std::vector<Job>& batch) {
    ++writerTurns_;
    if (!testHoldClient_.empty()) {
        for (const Job& job : batch) {
            const auto* write = std::get_if<UsageWrite>(&job.work);
            if (write != nullptr && write->client == testHoldClient_)
                std::this_thread::sleep_for(std::chrono::minutes(1));
        }
    }
    // The backup under way copies from the connection open now: it stays.
    if (!backingUp_) checkTheFile(batch);
    const std::size_t carried = pending_.size();
    for (Job& job : batch) {
        if (auto* write = std::get_if<UsageWrite>(&job.work)) keepPending(std::move(*write));
    }
    writePending(carried);
    renew(batch);
    // A backup sees every write queued before it.
    for (Job& job : batch) {
        if (const auto* backup = std::get_if<Backup>(&job.work)) {
            *backup->outcome =
                backingUp_ ? base::Status::failure("another backup is under way") : copyInSteps(backup->target);
        }
    }
}

void License::keepPending(UsageWrite write) {
    if (pending_.size() >= kPendingLimit) {
        lostWrites_ = true;
        return droppedWrites_.count(write.client);
    }
    pending_.push_back(std::move(write));
}

void License::renew(std::vector<Job>& batch) {
    std::vector<UsageWrite> inserts;
    for (Job& job : batch) {
        const auto* renewal = std::get_if<Renewal>(&job.work);
        if (renewal == nullptr || !database_.isOpen()) continue;
        // The lookup sees every write queued before it: they were written just now.
        int result = SQLITE_OK;
        const std::optional<std::string> module = database_.findModule(renewal->client, renewal->pid, result);
        if (!module) {
            if (result == SQLITE_DONE) {
                platform::printLine(kNoModule);
            } else {
                platform::printErrorLine(kQueryFailed + database_.lastError());
            }
            continue;
        }
        std::lock_guard lock(stateLock_);
        // Another request may have registered it since the isconnect looked.
        if (!uses_.registerPid(renewal->client, renewal->pid)) {
            job.waiter->renewal = Confirmation::Confirmed;
            continue;
        }
        UsageWrite insert{UsageWrite::Kind::Insert, renewal->client, renewal->pid, *module,
                          platform::utcText(std::time(nullptr))};
        uses_.apply(insert);
        ++pendingCount_;  // decided: it waits from now on, as a queued write does
        inserts.push_back(std::move(insert));
        job.waiter->renewal = Confirmation::Renewed;
    }
    if (inserts.empty()) return;
    const std::size_t carried = pending_.size();
    for (UsageWrite& insert : inserts) keepPending(std::move(insert));
    writePending(carried);
}

void License::writePending(std::size_t carried) {
    if (pending_.empty()) return;
    struct Count {
        License& store;
        ~Count() {
            store.pendingCount_ = store.pending_.size();
            store.oldestPending_ = store.pending_.empty() ? 0 : store.pending_.front().made.time_since_epoch().count();
        }
    } count{*this};
    if (!database_.isOpen()) {
        if (const base::Status opened = database_.open(); !opened) return writeFailures_.count(opened.message());
    }
    bool oldestFailedAlone = false;
    if (carried > 0) {
        const int result = database_.run(pending_.front());
        if (result == SQLITE_DONE) {
            pending_.pop_front();
            lastCommit_ = std::chrono::system_clock::now().time_since_epoch().count();
        } else if (failsAlone(result)) {
            writeFailures_.count(database_.lastError());
            oldestFailedAlone = true;
        } else {
            return writeFailures_.count(database_.lastError());
        }
        if (pending_.empty()) return finish({});
    }
    // Writes that failed alone stay; so do later ones of the same process, which must wait behind them.
    std::vector<bool> kept(pending_.size(), false);
    std::set<ProcessKey> blocked;
    auto keep = [&](std::size_t i) {
        kept[i] = true;
        if (pending_[i].kind != UsageWrite::Kind::Close) blocked.insert(keyOf(pending_[i]));
    };
    auto lose = [&](const std::string& error) {
        writeFailures_.count(error);
        database_.rollback();
    };
    std::size_t first = 0;
    if (oldestFailedAlone) keep(first++);
    if (first == pending_.size()) return finish(kept);
    if (const base::Status begun = database_.begin(); !begun) return lose(begun.message());
    for (std::size_t i = first; i < pending_.size(); ++i) {
        if (pending_[i].kind != UsageWrite::Kind::Close && blocked.count(keyOf(pending_[i]))) {
            kept[i] = true;
            continue;
        }
        const int result = database_.run(pending_[i]);
        if (result == SQLITE_DONE) continue;
        const std::string error = database_.lastError();
        if (!failsAlone(result) || database_.autocommit()) return lose(error);
        writeFailures_.count(error);
        keep(i);
    }
    if (const base::Status committed = database_.commit(); !committed) return lose(committed.message());
    lastCommit_ = std::chrono::system_clock::now().time_since_epoch().count();
    finish(kept);
}

void License::finish(const std::vector<bool>& kept) {
    std::deque<UsageWrite> left;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (kept[i]) left.push_back(std::move(pending_[i]));
    }
    pending_.swap(left);
    // The file goes once everything in it is written; while a start reads it, or part of it is unread, it stays.
    if (!pending_.empty() || !pendingFileLive_ || replaying_) return;
    if (!pendingFileRest_) {
        platform::removeFile(pendingFilePath_);
        pendingFileLive_ = false;
    } else if (*pendingFileRest_ > 0) {
        // What the start read is stored now: only the unread lines stay, or the next start would apply the
        // stored ones again.
        if (const base::Status kept = platform::replaceFileDurably(pendingFilePath_, "", *pendingFileRest_))
            pendingFileRest_ = 0;
        else
            pendingFileKept_.count(kept.text());
    }
}

void License::checkTheFile(const std::vector<Job>& batch) {
    if (database_.isOpen()) {
        if (database_.stillTheFile()) return;
        platform::printErrorLine("The usage database " + databasePath_ +
                                 " was deleted or replaced; opening it again with the open uses");
        fileLost_ = true;
        database_.close();
        // The log beside it is the old file's: read with the new one, its pages would corrupt it.
        database_.removeTheLog();
    }
    if (!database_.open().ok()) return;  // the writes stay pending
    if (fileLost_) {
        restoreOpenUses(batch);
        fileLost_ = false;
    }
}

void License::restoreOpenUses(const std::vector<Job>& batch) {
    std::vector<OpenUses::Use> uses;
    std::set<ProcessKey> inserting;  // their own insert is still to come
    auto noteInsert = [&](const UsageWrite& write) {
        if (write.kind == UsageWrite::Kind::Insert) inserting.insert(keyOf(write));
    };
    {
        std::lock_guard lock(stateLock_);
        uses = uses_.uses();
        for (const Job& job : queue_) {
            if (const auto* write = std::get_if<UsageWrite>(&job.work)) noteInsert(*write);
        }
    }
    for (const Job& job : batch) {
        if (const auto* write = std::get_if<UsageWrite>(&job.work)) noteInsert(*write);
    }
    for (const UsageWrite& write : pending_) noteInsert(write);

    if (const base::Status begun = database_.begin(); !begun) return writeFailures_.count(begun.message());
    for (const OpenUses::Use& use : uses) {
        if (inserting.count({use.client, use.pid})) continue;
        const int result =
            database_.restore({UsageWrite::Kind::Insert, use.client, use.pid, use.module, use.start}, use.confirmed);
        if (result != SQLITE_DONE && !failsAlone(result)) {
            writeFailures_.count(database_.lastError());
            return database_.rollback();
        }
    }
    if (const base::Status committed = database_.commit(); !committed) {
        writeFailures_.count(committed.message());
        database_.rollback();
    }
}

bool License::connect(const std::string& client, std::uint32_t pid, const std::string& module) {
    std::unique_lock lock(stateLock_);
    if (!uses_.registerPid(client, pid)) return false;
    UsageWrite write{UsageWrite::Kind::Insert, client, pid, module, platform::utcText(std::time(nullptr))};
    uses_.apply(write);
    submit(lock, {std::move(write)});
    return true;
}

License::Confirmation License::confirm(const std::string& client, std::uint32_t pid) {
    std::unique_lock lock(stateLock_);
    if (!uses_.registered(client, pid)) return submit(lock, {Renewal{client, pid}});
    UsageWrite write{UsageWrite::Kind::Confirm, client, pid, {}, platform::utcText(std::time(nullptr))};
    uses_.apply(write);
    submit(lock, {std::move(write)});
    return Confirmation::Confirmed;
}

std::size_t License::disconnect(const std::string& client, std::uint32_t pid, Closer by) {
    std::unique_lock lock(stateLock_);
    if (!uses_.registered(client, pid)) return 0;
    // Ending the records unregisters the process: a registered process always has an open record.
    UsageWrite write{UsageWrite::Kind::End, client, pid, {}, platform::utcText(std::time(nullptr))};
    const std::size_t ended = uses_.apply(write);
    (by == Closer::Admin ? closed_.admin : closed_.disconnect) += ended;
    submit(lock, {std::move(write)});
    return ended;
}

std::vector<std::string> License::listOpenUses() {
    std::lock_guard lock(stateLock_);
    return uses_.lines();
}

std::vector<std::string> License::listClients() {
    std::lock_guard lock(stateLock_);
    return uses_.clients();
}

License::Registry License::registry() {
    std::lock_guard lock(stateLock_);
    return uses_.registry();
}

void License::loadOpenUses() {
    std::unique_lock lock(stateLock_);
    workDone_.wait(lock, [&] { return queue_.empty() && !writerBusy_; });
    // The writer is idle and cannot start while this thread holds the lock.
    if (!database_.isOpen() && !database_.open().ok()) return;
    OpenUses loaded;
    UntrustedTimes untrusted;
    // A partial read must not drop registered processes.
    if (!database_.readOpenRecords(loaded, std::time(nullptr), untrusted)) return;
    for (const UsageWrite& write : pending_) loaded.apply(write);
    const std::size_t carried = pending_.size();
    confirmUntrusted(untrusted, loaded);
    uses_ = std::move(loaded);
    if (pending_.size() > carried) writePending(carried);
}

void License::confirmUntrusted(const UntrustedTimes& untrusted, OpenUses& uses) {
    if (untrusted.records == 0) return;
    std::string ids;
    for (const std::string& id : untrusted.firstIds) ids += (ids.empty() ? "" : ", ") + id;
    if (untrusted.records > untrusted.firstIds.size()) ids += ", ...";
    platform::printErrorLine(std::to_string(untrusted.records) + " open usage records of " + databasePath_ +
                             " have a START or TIMESTAMP that is no time or lies in the future (ID " + ids +
                             "): their TIMESTAMP is taken as confirmed now, their START is kept as stored");
    const std::string now = platform::utcText(std::time(nullptr));
    std::set<ProcessKey> confirmed;
    for (const auto& process : untrusted.unconfirmed) {
        if (!confirmed.insert(process).second) continue;
        UsageWrite write{UsageWrite::Kind::Confirm, process.first, process.second, {}, now};
        uses.apply(write);
        keepPending(std::move(write));
    }
}

std::size_t License::closeRecordsBefore(const std::string& cutoff) {
    // A store whose file is no database serves nobody: nothing to purge, and nothing to keep for later.
    if (cutoff.empty() || !startupStatus_.ok()) return 0;
    std::unique_lock lock(stateLock_);
    UsageWrite write{UsageWrite::Kind::Close, {}, 0, {}, cutoff};
    const std::size_t ended = uses_.apply(write);
    submit(lock, {std::move(write)});
    return ended;
}

std::size_t License::purgeStale() { return purgeStale(std::chrono::steady_clock::now()); }

std::size_t License::purgeStale(std::chrono::steady_clock::time_point now) {
    std::size_t ended = closeRecordsBefore(utcSecondsAgo(std::int64_t{kStaleMinutes} * 60));
    ended += expireSilent(now - std::chrono::minutes(kStaleMinutes));
    std::lock_guard lock(stateLock_);
    closed_.stale += ended;
    return ended;
}

std::size_t License::expireSilent(std::chrono::steady_clock::time_point cutoff) {
    if (!startupStatus_.ok()) return 0;
    std::unique_lock lock(stateLock_);
    // Only when the wall clock was stepped back does the purge by TIMESTAMP leave any of these.
    const auto silent = uses_.silentBefore(cutoff);
    if (silent.empty()) return 0;
    const std::string now = platform::utcText(std::time(nullptr));
    std::size_t ended = 0;
    Waiter waiter;
    for (const auto& [client, pid] : silent) {
        UsageWrite write{UsageWrite::Kind::Expire, client, pid, {}, now};
        ended += uses_.apply(write);
        enqueue({std::move(write), &waiter});
    }
    workQueued_.notify_one();
    workDone_.wait(lock, [&] { return waiter.done; });
    return ended;
}

void License::purgeOld() {
    const std::int64_t retention = std::int64_t{retentionDays_.load()} * 24 * 60 * 60;
    const std::size_t ended =
        closeRecordsBefore(utcSecondsAgo(std::max<std::int64_t>(retention, std::int64_t{kStaleMinutes} * 60)));
    std::unique_lock lock(stateLock_);
    closed_.retention += ended;
    if (startupStatus_.ok()) submit(lock, {Retention{}});
}

void License::moveToHistory() {
    const auto ago = [](std::int32_t days) { return utcSecondsAgo(std::int64_t{days} * 24 * 60 * 60); };
    const History::Totals totals =
        history_.retain([this] { return database_.isOpen() ? database_.handle() : nullptr; }, databasePath_,
                        {ago(retentionDays_), ago(historyDays_)},
                        [this] {
                            // A long move keeps the log small as the batches do.
                            if (database_.framesSinceCheckpoint() >= kCheckpointFrames)
                                (void)database_.checkpoint(UsageDatabase::Checkpoint::Passive);
                            return !closing_ && runQueuedDuringBackup();
                        });
    if (!totals.status.ok()) historyFailures_.count(totals.status.text());
    historyMoved_ += totals.moved.copied;
    historyUses_ = history_.uses();
}

std::vector<OpenUses::Use> License::openUses() {
    std::lock_guard lock(stateLock_);
    return uses_.uses();
}

std::size_t License::openUsesOf(std::string_view module) {
    std::lock_guard lock(stateLock_);
    return uses_.usesOf(module);
}

License::OpenCounts License::openCounts() {
    std::lock_guard lock(stateLock_);
    // A registered process always has an open record, so the registry's clients are those with one.
    return {uses_.perModule(), uses_.registry().size()};
}

License::Closed License::closed() {
    std::lock_guard lock(stateLock_);
    return closed_;
}

void License::setRetentionDays(std::int32_t days) { retentionDays_ = std::max(days, std::int32_t{0}); }

void License::setHistoryDays(std::int32_t days) { historyDays_ = std::max(days, std::int32_t{0}); }

void License::startPurgeWorker(std::chrono::nanoseconds period) {
    if (purgeStarted_) return;
    purgeTimer_.start(period, [this] { purgeOld(); });
    purgeStarted_ = true;
}

void License::stopWaitingForLocks() { stopWaiting_ = true; }

void License::replayPendingFile() {
    pendingfile::Reader reader(pendingFilePath_);
    if (!reader.opened()) return;
    pendingFileLive_ = true;
    replaying_ = true;
    std::optional<platform::AppendFile> rejects;
    std::size_t rejected = 0;
    base::Status kept;  // the first failure to keep a rejected line
    std::size_t carried = 0;
    pendingfile::Reader::Line line;
    bool whole = true;
    while (reader.next(line)) {
        if (!line.write) {
            ++rejected;
            if (!rejects) rejects.emplace(rejectedFilePath_);
            const base::Status appended =
                rejects->opened() ? rejects->append(line.reason + '\t' + line.text + '\n') : rejects->openStatus();
            if (kept && !appended) kept = appended;
            continue;
        }
        pending_.push_back(std::move(*line.write));
        if (pending_.size() - carried < kReplayChunk) continue;
        // Written chunk by chunk, so that memory stays bounded whatever the file's size.
        writePending(carried);
        carried = pending_.size();
        if (carried >= kPendingLimit) {
            // The database takes none of them: the rest waits in the file, which stays.
            pendingFileRest_ = reader.offset();
            whole = false;
            break;
        }
    }
    replaying_ = false;
    pendingCount_ = pending_.size();
    if (rejected > 0) {
        platform::printErrorLine(pendingFilePath_ + ": " + std::to_string(rejected) +
                                 " lines are no usage write and were not applied; " +
                                 (kept ? "they are kept with the reason in " + rejectedFilePath_
                                       : "they could not be kept: " + kept.text()));
    }
    if (whole && pending_.empty()) finish({});  // every line written: the file goes
}

void License::savePendingFile() {
    const std::string count = std::to_string(pending_.size());
    const std::string text = pendingfile::format(pending_);
    // Lines a start could not write yet stay behind the pending writes.
    if (const base::Status saved = pendingFileRest_
                                       ? platform::replaceFileDurably(pendingFilePath_, text, *pendingFileRest_)
                                       : platform::replaceFileDurably(pendingFilePath_, text)) {
        platform::printErrorLine(count + " usage writes could not be stored in " + databasePath_ + "; kept in " +
                                 pendingFilePath_ + " for the next start");
    } else {
        // A purge's writes answered nobody, and the next start's purge makes them again.
        const auto acknowledged = std::count_if(pending_.begin(), pending_.end(), [](const UsageWrite& write) {
            return write.kind != UsageWrite::Kind::Close && write.kind != UsageWrite::Kind::Expire;
        });
        if (acknowledged > 0) {
            lostWrites_ = true;
            platform::printErrorLine(std::to_string(acknowledged) +
                                     " acknowledged usage writes were lost: " + saved.text());
        } else {
            platform::printErrorLine(count + " purge writes could not be stored: " + saved.text() +
                                     "; the next start purges again");
        }
    }
}

bool License::writerIdle() {
    std::lock_guard lock(stateLock_);
    return queue_.empty() && !writerBusy_;
}

base::Status License::backup(const std::string& target) {
    sqlite::Connection copy(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!copy.open()) return base::Status::failure(target + ": " + copy.error());
    // The copy is checked and synced as a whole once written: its own journal and syncs would only slow it.
    if (!copy.execute("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"))
        return base::Status::failure(target + ": " + copy.error());
    base::Status outcome;
    {
        std::unique_lock lock(stateLock_);
        submit(lock, {Backup{copy.get(), &outcome}});
    }
    if (!outcome.ok()) return base::Status::failure(target + ": " + outcome.message());
    // The copy took the database's WAL mode along; a snapshot is one plain file that opens anywhere.
    if (!copy.execute("PRAGMA journal_mode=DELETE;")) return base::Status::failure(target + ": " + copy.error());
    return outcome;
}

base::Status License::copyInSteps(sqlite3* target) {
    if (!database_.isOpen()) return base::Status::failure("the usage database is not open");
    sqlite3_backup* copy = sqlite3_backup_init(target, "main", database_.handle(), "main");
    if (copy == nullptr) return base::Status::failure(sqlite3_errmsg(target));
    backingUp_ = true;
    int result = SQLITE_OK;
    bool stopped = false;
    while (!stopped) {
        result = sqlite3_backup_step(copy, kBackupPagesPerStep);
        ++writerTurns_;
        if (result == SQLITE_DONE) break;
        if (result == SQLITE_BUSY || result == SQLITE_LOCKED) {
            // Another process holds the file: the writes queued meanwhile still go first.
            std::this_thread::sleep_for(kBackupLockRetry);
        } else if (result != SQLITE_OK) {
            break;
        }
        // Once the server stops, the exit goes first.
        stopped = stopWaiting_ || !runQueuedDuringBackup();
    }
    backingUp_ = false;
    sqlite3_backup_finish(copy);
    if (stopped) return base::Status::failure("the server is stopping");
    if (result != SQLITE_DONE) return base::Status::failure(sqlite3_errstr(result));
    return {};
}

bool License::runQueuedDuringBackup() {
    std::vector<Job> batch;
    {
        std::lock_guard lock(stateLock_);
        if (stopWriter_) return false;
        batch = takeQueue();
    }
    if (batch.empty()) return true;
    runBatch(batch);
    {
        std::lock_guard lock(stateLock_);
        for (Job& job : batch) job.waiter->done = true;
    }
    workDone_.notify_all();
    return true;
}
