#include "store/UsageWriter.h"

#include <algorithm>
#include <set>
#include <span>
#include <utility>

#include "platform/FileSystem.h"
#include "platform/LocalTime.h"
#include "store/PendingFile.h"

namespace {

constexpr auto kExitRetry = std::chrono::milliseconds(200);
// How long the writer waits at most for the clients it just answered, and at most which share of its last
// batch's time. Where a request is answered only after its commit (a database server), the clients come
// back within about a commit's time and each commit is a flush the server makes one at a time for the
// writer's connection: a batch that waits for all of them serves twice the clients per flush, where
// batches of half the clients each would alternate.
constexpr auto kGatherLimit = std::chrono::microseconds(1500);
constexpr int kGatherShare = 8;
constexpr int kGatherShareAfterCommit = 1;
// The writer runs the backend's maintenance once it has been idle for a second (and again a second later
// while there is still some to do), and at once when the backend says it is due.
constexpr auto kMaintenanceIdle = std::chrono::seconds(1);
// The most uses a step of a history move takes; the backend takes fewer while its steps run long.
constexpr std::size_t kMoveStepRows = 20000;
// Under load a move gives the requests this many times its step's time before its next step: a request waits
// for at most one step, and the clients keep most of the writer.
constexpr int kRequestsPerMoveStep = 4;
constexpr auto kSnapshotLockRetry = std::chrono::milliseconds(5);
constexpr const char* kPendingFileName = "license-pending.txt";
constexpr const char* kRejectedFileName = "license-pending.rejected";
// Writes of the pending-writes file taken into memory at a time at start-up.
constexpr std::size_t kReplayChunk = 10000;

constexpr const char* kWriteFailed = "SQL error";
constexpr const char* kMoveFailed = "The retention could not move old uses into the history";
// Repeated failures of one kind are reported at most once per period.
constexpr auto kReportPeriod = std::chrono::minutes(1);

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

using ProcessKey = std::pair<std::string, std::uint32_t>;

// A purge's writes answer nobody: the Close and Expire writes.
bool answersAClient(const UsageWrite& write) {
    return write.kind != UsageWrite::Kind::Close && write.kind != UsageWrite::Kind::Expire;
}

ProcessKey keyOf(const UsageWrite& write) { return {write.client, write.pid}; }

}  // namespace

UsageWriter::UsageWriter(const std::string& databasePath, std::unique_ptr<UsageBackend> backend, std::mutex& stateLock,
                         OpenUses& uses, const base::Clock& clock, StoreReports& reports, std::string holdWriterFor,
                         std::string shownName)
    : databasePath_(shownName.empty() ? databasePath : std::move(shownName)),
      pendingFilePath_(folderOf(databasePath) + kPendingFileName),
      rejectedFilePath_(folderOf(databasePath) + kRejectedFileName),
      backend_(std::move(backend)),
      lock_(stateLock),
      uses_(uses),
      clock_(clock),
      reports_(reports),
      testHoldClient_(std::move(holdWriterFor)),
      afterCommit_(backend_->answersAfterCommit()),
      writeFailures_(kWriteFailed, kReportPeriod, clock_, [this](const std::string& line) { reports_.error(line); }),
      unreachable_("The usage database " + databasePath_ + " cannot be reached", kReportPeriod, clock_,
                   [this](const std::string& line) { reports_.error(line); }),
      droppedWrites_("Pending usage writes past the limit of " + std::to_string(kPendingLimit) + ", dropped",
                     kReportPeriod, clock_, [this](const std::string& line) { reports_.error(line); }),
      pendingFileKept_(pendingFilePath_ +
                           ": its stored lines could not be removed; the next start would write "
                           "them again",
                       kReportPeriod, clock_, [this](const std::string& line) { reports_.error(line); }),
      moveFailures_(kMoveFailed, kReportPeriod, clock_, [this](const std::string& line) { reports_.error(line); }) {}

UsageWriter::~UsageWriter() { close(); }

UsageWriter::Opened UsageWriter::start() {
    Opened opened;
    if (const base::Status status = backend_->open(); !status) {
        opened.status = base::Status::failure(databasePath_ + ": " + status.message());
        opened.unusable = backend_->unusable();
    }
    databaseUp_ = backend_->isOpen();
    replayPendingFile();
    UntrustedTimes untrusted;
    if (backend_->isOpen()) (void)backend_->loadOpenUses(uses_, untrusted);
    for (const UsageWrite& write : pending_) uses_.apply(write);
    confirmUntrusted(untrusted, uses_);
    writePending(pending_.size());
    thread_ = std::thread([this] { loop(); });
    return opened;
}

bool UsageWriter::close() {
    if (closed_) return !lostWrites_;
    closed_ = true;
    stopAnswering();
    if (thread_.joinable()) {
        {
            std::lock_guard lock(lock_);
            stopping_ = true;
        }
        workQueued_.notify_one();
        thread_.join();
    }
    // The thread has gone: the database and the pending writes are this thread's. A foreign lock no
    // longer makes anything wait; the exit tries again for a bounded time instead.
    stopWaitingForLocks();
    if (afterCommit_) dropUnanswered();
    // Counted in tries, not read off the clock: a clock a test holds still must not keep the exit here.
    for (int tries = 1; !pending_.empty(); ++tries) {
        writePending(pending_.size());
        if (pending_.empty() || tries >= kExitFlushTime / kExitRetry) break;
        std::this_thread::sleep_for(kExitRetry);
    }
    if (!pending_.empty()) savePendingFile();
    backend_->maintainForExit();
    return !lostWrites_;
}

void UsageWriter::stopWaitingForLocks() {
    stopWaiting_ = true;
    backend_->stopWaitingForLocks();
}

bool UsageWriter::wait(std::unique_lock<std::mutex>& lock, Waiter& waiter) {
    if (waiter.request) ++waitingRequests_;
    workQueued_.notify_one();
    workDone_.wait(lock, [&] { return waiter.done; });
    if (waiter.request) --waitingRequests_;
    return !waiter.givenUp;
}

bool UsageWriter::submit(std::unique_lock<std::mutex>& lock, UsageWrite write) {
    Waiter waiter(answersAClient(write));
    enqueue({std::move(write), &waiter});
    return wait(lock, waiter);
}

bool UsageWriter::submit(std::unique_lock<std::mutex>& lock, std::vector<UsageWrite> writes) {
    if (writes.empty()) return true;
    Waiter waiter(std::any_of(writes.begin(), writes.end(), answersAClient));
    for (UsageWrite& write : writes) enqueue({std::move(write), &waiter});
    return wait(lock, waiter);
}

UsageWriter::Renewal UsageWriter::renew(std::unique_lock<std::mutex>& lock, const std::string& client,
                                        std::uint32_t pid) {
    Waiter waiter;
    enqueue({Lookup{client, pid}, &waiter});
    if (!wait(lock, waiter)) return {Renewal::Outcome::GivenUp, {}};
    return waiter.renewal;
}

void UsageWriter::stopAnswering() {
    {
        std::lock_guard lock(lock_);
        stopAnswering_ = true;
        // Parked jobs are no batch's: their waiters are the lock holder's to touch.
        giveUpParked();
    }
    workDone_.notify_all();
}

void UsageWriter::giveUpParked() {
    for (Job& job : parked_) giveUp(*job.waiter);
    parked_.clear();
}

void UsageWriter::giveUp(Waiter& waiter) {
    if (waiter.done) return;
    waiter.done = true;
    waiter.givenUp = true;
    if (waiter.request) ++unanswered_;
}

bool UsageWriter::settled(const Job& job) const {
    // A purge answers nobody: its caller, the start-up among them, goes on once its writes were tried, and
    // they stay pending ahead of the later ones until a commit takes them.
    if (!afterCommit_ || !job.waiter->request) return true;
    if (const auto* lookup = std::get_if<Lookup>(&job.work); lookup != nullptr && !lookup->looked) return false;
    return job.waiter->through <= settled_;
}

bool UsageWriter::answerOrGiveUp(const Job& job) {
    if (settled(job)) {
        job.waiter->done = true;
    } else if (stopAnswering_) {
        giveUp(*job.waiter);
    } else {
        return false;
    }
    return true;
}

void UsageWriter::answer(const Job& job) {
    if (!answerOrGiveUp(job)) parked_.push_back(job);
}

void UsageWriter::answerParked() {
    std::vector<Job> waiting;
    std::vector<Job> again;  // lookups that can be made now
    for (Job& job : parked_) {
        if (answerOrGiveUp(job)) continue;
        const auto* lookup = std::get_if<Lookup>(&job.work);
        (lookup != nullptr && !lookup->looked && backend_->isOpen() ? again : waiting).push_back(std::move(job));
    }
    parked_.swap(waiting);
    // Ahead of what queued meanwhile: they came first.
    queue_.insert(queue_.begin(), std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));
}

void UsageWriter::retryParked(std::unique_lock<std::mutex>& lock) {
    busy_ = true;
    lock.unlock();
    std::vector<Job> none;
    runBatch(none);  // opens the database again and writes what is pending
    lock.lock();
    busy_ = false;
    answerParked();
    workDone_.notify_all();
}

void UsageWriter::settle(std::size_t end) {
    const std::size_t unsettled = static_cast<std::size_t>(admitted_ - settled_);
    const std::size_t firstUnsettled = pending_.size() - unsettled;
    if (end > firstUnsettled) settled_ += end - firstUnsettled;
}

void UsageWriter::countFailure(const std::string& message) {
    if (afterCommit_ && !backend_->isOpen()) {
        return unreachable_.count(message + "; " + std::to_string(waitingRequests_.load()) + " requests wait");
    }
    writeFailures_.count(message);
}

void UsageWriter::dropUnanswered() {
    const std::size_t unsettled = static_cast<std::size_t>(admitted_ - settled_);
    pending_.erase(pending_.end() - static_cast<std::ptrdiff_t>(unsettled), pending_.end());
    admitted_ = settled_;
    std::size_t unanswered = 0;
    {
        std::lock_guard lock(lock_);
        unanswered = unanswered_;
    }
    if (unanswered > 0) {
        reports_.error(std::to_string(unanswered) + " requests were not answered: " + databasePath_ +
                       " could not commit their writes before the exit; they are not kept, their clients ask "
                       "again");
    }
}

void UsageWriter::moveToHistory(std::unique_lock<std::mutex>& lock, const std::string& cutoff,
                                const std::string& keepCutoff) {
    Waiter waiter(false);
    enqueue({HistoryMove{cutoff, keepCutoff}, &waiter});
    wait(lock, waiter);
}

void UsageWriter::loop() {
    std::unique_lock lock(lock_);
    // The requests of the last batch and those that queued while it ran (one each, whatever the number of
    // its writes), and how long that batch took.
    std::size_t inFlight = 0;
    std::chrono::steady_clock::duration lastRun{};
    const auto workOrStop = [&] { return !queue_.empty() || stopping_; };
    for (;;) {
        // Idle: a moment after the last commit, or now and then while the backend has maintenance left.
        // Not while requests wait for a commit: they are tried again at the backend's pace below.
        if (backend_->wantsMaintenance() && parked_.empty() && !workOrStop() &&
            !workQueued_.wait_for(lock, kMaintenanceIdle, workOrStop)) {
            maintain(lock);
            continue;
        }
        // Requests wait for a database that cannot be reached: it is tried again at the backend's pace.
        if (!parked_.empty() && !workOrStop() && !workQueued_.wait_for(lock, backend_->reconnectDelay(), workOrStop)) {
            retryParked(lock);
            continue;
        }
        workQueued_.wait(lock, workOrStop);
        if (queue_.empty()) {
            // Stopping, and everything queued is done: what still waits for the database is given up.
            giveUpParked();
            workDone_.notify_all();
            return;
        }
        if (inFlight > 1 && queuedRequests_ < inFlight) {
            // The clients just answered mostly ask again at once: a moment's wait lets one commit serve them
            // all, instead of batches that alternate at half the clients each. Never long against a commit.
            // Counted in requests: a purge's many writes are one request, and no client comes back for each.
            const auto gather = std::min<std::chrono::steady_clock::duration>(
                kGatherLimit, lastRun / (afterCommit_ ? kGatherShareAfterCommit : kGatherShare));
            workQueued_.wait_for(lock, gather, [&] { return queuedRequests_ >= inFlight || stopping_; });
        }
        const std::size_t requests = queuedRequests_;
        std::vector<Job> batch = takeQueue();
        busy_ = true;
        lock.unlock();
        const auto began = clock_.steadyNow();
        runBatch(batch);
        lastRun = clock_.steadyNow() - began;
        lock.lock();
        busy_ = false;
        inFlight = requests + queuedRequests_;
        // A history move is answered once done; the others at once, before it begins.
        const auto moves = [](const Job& job) { return std::holds_alternative<HistoryMove>(job.work); };
        for (const Job& job : batch) {
            if (!moves(job)) answer(job);
        }
        if (afterCommit_) answerParked();
        workDone_.notify_all();
        if (std::any_of(batch.begin(), batch.end(), moves)) {
            moveInSteps(lock, batch);
            // Only these still wait: the others' waiters are gone.
            for (Job& job : batch) {
                if (moves(job)) job.waiter->done = true;
            }
            workDone_.notify_all();
        }
        // After the answers: no request waits for this one.
        if (backend_->needsMaintenanceNow()) maintain(lock);
    }
}

void UsageWriter::maintain(std::unique_lock<std::mutex>& lock) {
    busy_ = true;  // the database stays the writer's meanwhile
    lock.unlock();
    ++turns_;
    if (const base::Status maintained = backend_->maintain(); !maintained) reports_.warning(maintained.message());
    databaseUp_ = backend_->isOpen();
    lock.lock();
    busy_ = false;
}

void UsageWriter::enqueue(Job job) {
    if (std::holds_alternative<UsageWrite>(job.work)) ++queuedWrites_;
    // A request's jobs queue up together, in one step under the lock.
    if (queue_.empty() || queue_.back().waiter != job.waiter) ++queuedRequests_;
    queue_.push_back(std::move(job));
}

std::vector<UsageWriter::Job> UsageWriter::takeQueue() {
    std::vector<Job> batch;
    batch.swap(queue_);
    // From now on the writes are the writer's: counted as it holds them, in one step with the queue's count
    // so that pendingWrites() never misses them on the way; a write pending from before is older.
    pendingCount_ += queuedWrites_;
    queuedWrites_ = 0;
    queuedRequests_ = 0;
    auto write = std::find_if(batch.begin(), batch.end(),
                              [](const Job& job) { return std::holds_alternative<UsageWrite>(job.work); });
    if (write != batch.end() && oldestPending_ == 0) {
        oldestPending_ = std::get<UsageWrite>(write->work).made.time_since_epoch().count();
    }
    return batch;
}

std::size_t UsageWriter::pendingWrites() {
    std::lock_guard lock(lock_);
    return queuedWrites_ + pendingCount_;
}

bool UsageWriter::idle() {
    std::lock_guard lock(lock_);
    return queue_.empty() && !busy_;
}

std::size_t UsageWriter::queuedRequests() {
    std::lock_guard lock(lock_);
    return queuedRequests_;
}

std::chrono::nanoseconds UsageWriter::oldestPendingWriteAge() const {
    const auto oldest = oldestPending_.load();
    if (oldest == 0) return {};
    const auto made = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(oldest));
    return std::max(std::chrono::nanoseconds(0), clock_.steadyNow() - made);
}

void UsageWriter::runBatch(std::vector<Job>& batch) {
    ++turns_;
    if (!testHoldClient_.empty()) {
        for (const Job& job : batch) {
            const auto* write = std::get_if<UsageWrite>(&job.work);
            if (write != nullptr && write->client == testHoldClient_)
                std::this_thread::sleep_for(std::chrono::minutes(1));
        }
    }
    // The snapshot under way copies from the database open now: it stays.
    if (!copying_) checkTheDatabase(batch);
    const std::size_t carried = pending_.size();
    for (Job& job : batch) {
        if (auto* write = std::get_if<UsageWrite>(&job.work)) {
            keepPending(std::move(*write));
            job.waiter->through = admitted_;
        }
    }
    // A renewal whose process nothing pending writes to is decided now and commits with the batch: a
    // second commit after it would hold every request of the batch for another sync.
    renewAll(batch, RenewalStep::BeforeCommit);
    writePending(carried);
    renewAll(batch, RenewalStep::AfterCommit);
    // A snapshot sees every write queued before it.
    for (Job& job : batch) {
        if (const auto* snapshot = std::get_if<Snapshot>(&job.work)) {
            *snapshot->outcome =
                copying_ ? base::Status::failure("another backup is under way") : copyInSteps(*snapshot->copy);
        }
    }
}

void UsageWriter::keepPending(UsageWrite write) {
    if (pending_.size() >= kPendingLimit) {
        lostWrites_ = true;
        return droppedWrites_.count(write.client);
    }
    pending_.push_back(std::move(write));
    ++admitted_;
}

void UsageWriter::renewAll(std::vector<Job>& batch, RenewalStep step) {
    const bool before = step == RenewalStep::BeforeCommit;
    std::set<ProcessKey> written;  // the processes of the pending writes, looked at only before the commit
    bool writtenKnown = false;
    std::vector<UsageWrite> inserts;
    std::vector<Waiter*> looked;
    for (Job& job : batch) {
        auto* lookup = std::get_if<Lookup>(&job.work);
        if (lookup == nullptr || lookup->looked || !backend_->isOpen()) continue;
        if (before) {
            if (!writtenKnown) {
                for (const UsageWrite& write : pending_) written.insert(keyOf(write));
                writtenKnown = true;
            }
            // A write of its process still to come: the lookup must see it, after the commit.
            if (written.count({lookup->client, lookup->pid}) > 0) continue;
        }
        Renewal& renewal = job.waiter->renewal;
        // The lookup sees every write queued before it about its process: none was pending before the
        // commit, or they were written just now.
        const UsageBackend::Module found = backend_->findModule(lookup->client, lookup->pid);
        // A database lost on the way is no answer: the lookup is made again once it is back.
        if (afterCommit_ && !found.module && !found.result.done() && !backend_->isOpen()) continue;
        lookup->looked = true;
        looked.push_back(job.waiter);
        if (!found.module) {
            renewal.outcome = found.result.done() ? Renewal::Outcome::NoRecord : Renewal::Outcome::Failed;
            renewal.message = found.result.message;
            continue;
        }
        std::lock_guard lock(lock_);
        // Another request may have registered it since the isconnect looked.
        if (!uses_.registerPid(lookup->client, lookup->pid)) {
            renewal.outcome = Renewal::Outcome::Confirmed;
            continue;
        }
        UsageWrite insert{UsageWrite::Kind::Insert,
                          lookup->client,
                          lookup->pid,
                          *found.module,
                          platform::utcText(std::chrono::system_clock::to_time_t(clock_.wallNow())),
                          clock_.steadyNow()};
        uses_.apply(insert);
        ++pendingCount_;  // decided: it waits from now on, as a queued write does
        inserts.push_back(std::move(insert));
        renewal.outcome = Renewal::Outcome::Renewed;
    }
    const std::size_t carried = pending_.size();
    for (UsageWrite& insert : inserts) keepPending(std::move(insert));
    // Each waits for the writes admitted so far, its own insert among them.
    for (Waiter* waiter : looked) waiter->through = admitted_;
    if (!before && !inserts.empty()) writePending(carried);  // before it, the batch's commit takes them along
}

void UsageWriter::writePending(std::size_t carried) {
    if (pending_.empty()) return;
    struct Count {
        UsageWriter& writer;
        ~Count() {
            writer.databaseUp_ = writer.backend_->isOpen();
            writer.pendingCount_ = writer.pending_.size();
            writer.oldestPending_ =
                writer.pending_.empty() ? 0 : writer.pending_.front().made.time_since_epoch().count();
        }
    } count{*this};
    if (!backend_->isOpen()) {
        if (const base::Status opened = backend_->open(); !opened) return countFailure(opened.message());
    }
    // Writes that fail alone stay; so do later ones of the same process, which must wait behind them.
    std::vector<bool> kept(pending_.size(), false);
    HeldBack held;
    // One transaction of pending_[first, first + count); false when nothing of it was written.
    auto commit = [&](std::size_t first, std::size_t count) {
        const UsageBackend::Commit outcome =
            backend_->commit(std::span<const UsageWrite>(pending_).subspan(first, count), held);
        for (const std::string& failure : outcome.failures) writeFailures_.count(failure);
        if (!outcome.result.done()) {
            countFailure(outcome.result.message);
            return false;
        }
        settle(first + count);
        std::copy(outcome.kept.begin(), outcome.kept.end(), kept.begin() + static_cast<std::ptrdiff_t>(first));
        lastCommit_ = clock_.wallNow().time_since_epoch().count();
        return true;
    };
    std::size_t first = 0;
    if (carried > 0) {
        if (!commit(0, 1)) return;
        first = 1;
    }
    if (first < pending_.size() && !commit(first, pending_.size() - first)) {
        std::fill(kept.begin() + static_cast<std::ptrdiff_t>(first), kept.end(), true);
    }
    finish(kept);
}

void UsageWriter::finish(const std::vector<bool>& kept) {
    std::vector<UsageWrite> left;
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

void UsageWriter::checkTheDatabase(const std::vector<Job>& batch) {
    if (backend_->isOpen()) {
        if (backend_->stillTheSame()) return;
        reports_.error("The usage database " + databasePath_ +
                       " was deleted or replaced; opening it again with the open uses");
        databaseLost_ = true;
        backend_->close();
        backend_->forgetTheLost();
    }
    databaseUp_ = backend_->open().ok();
    if (!databaseUp_) return;  // the writes stay pending
    if (databaseLost_) {
        restoreOpenUses(batch);
        databaseLost_ = false;
    }
}

void UsageWriter::restoreOpenUses(const std::vector<Job>& batch) {
    std::vector<OpenUses::Use> uses;
    std::set<ProcessKey> inserting;  // their own insert is still to come
    auto noteInsert = [&](const UsageWrite& write) {
        if (write.kind == UsageWrite::Kind::Insert) inserting.insert(keyOf(write));
    };
    {
        std::lock_guard lock(lock_);
        uses = uses_.uses();
        for (const Job& job : queue_) {
            if (const auto* write = std::get_if<UsageWrite>(&job.work)) noteInsert(*write);
        }
    }
    for (const Job& job : batch) {
        if (const auto* write = std::get_if<UsageWrite>(&job.work)) noteInsert(*write);
    }
    for (const UsageWrite& write : pending_) noteInsert(write);
    std::erase_if(uses, [&](const OpenUses::Use& use) { return inserting.count({use.client, use.pid}) > 0; });
    if (const BackendResult restored = backend_->restore(uses); !restored.done())
        writeFailures_.count(restored.message);
}

void UsageWriter::reloadOpenUses() {
    std::unique_lock lock(lock_);
    workDone_.wait(lock, [&] { return queue_.empty() && !busy_; });
    // The writer is idle and cannot start while this thread holds the lock.
    if (!backend_->isOpen() && !backend_->open().ok()) return;
    OpenUses loaded;
    UntrustedTimes untrusted;
    // A partial read must not drop registered processes.
    if (!backend_->loadOpenUses(loaded, untrusted).done()) return;
    for (const UsageWrite& write : pending_) loaded.apply(write);
    const std::size_t carried = pending_.size();
    confirmUntrusted(untrusted, loaded);
    uses_ = std::move(loaded);
    if (pending_.size() > carried) writePending(carried);
}

void UsageWriter::confirmUntrusted(const UntrustedTimes& untrusted, OpenUses& uses) {
    if (untrusted.records == 0) return;
    std::string ids;
    for (const std::string& id : untrusted.firstIds) ids += (ids.empty() ? "" : ", ") + id;
    if (untrusted.records > untrusted.firstIds.size()) ids += ", ...";
    reports_.error(std::to_string(untrusted.records) + " open usage records of " + databasePath_ +
                   " have a START or TIMESTAMP that is no time or lies in the future (ID " + ids +
                   "): their TIMESTAMP is taken as confirmed now, their START is kept as stored");
    const std::string now = platform::utcText(std::chrono::system_clock::to_time_t(clock_.wallNow()));
    std::set<ProcessKey> confirmed;
    for (const auto& process : untrusted.unconfirmed) {
        if (!confirmed.insert(process).second) continue;
        UsageWrite write{UsageWrite::Kind::Confirm, process.first, process.second, {}, now, clock_.steadyNow()};
        uses.apply(write);
        keepPending(std::move(write));
    }
}

void UsageWriter::replayPendingFile() {
    pendingfile::Reader reader(pendingFilePath_);
    if (!reader.problem().ok()) reports_.error(reader.problem().message());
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
        line.write->made = clock_.steadyNow();
        pending_.push_back(std::move(*line.write));
        // Acknowledged by the run that saved it.
        ++admitted_;
        ++settled_;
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
        reports_.error(pendingFilePath_ + ": " + std::to_string(rejected) +
                       " lines are no usage write and were not applied; " +
                       (kept ? "they are kept with the reason in " + rejectedFilePath_
                             : "they could not be kept: " + kept.text()));
    }
    if (whole && pending_.empty()) finish({});  // every line written: the file goes
}

void UsageWriter::savePendingFile() {
    const std::string count = std::to_string(pending_.size());
    const std::string text = pendingfile::format(std::deque<UsageWrite>(pending_.begin(), pending_.end()));
    // Lines a start could not write yet stay behind the pending writes.
    if (const base::Status saved = pendingFileRest_
                                       ? platform::replaceFileDurably(pendingFilePath_, text, *pendingFileRest_)
                                       : platform::replaceFileDurably(pendingFilePath_, text)) {
        reports_.error(count + " usage writes could not be stored in " + databasePath_ + "; kept in " +
                       pendingFilePath_ + " for the next start");
    } else {
        // A purge's writes answered nobody, and the next start's purge makes them again.
        const auto acknowledged = std::count_if(pending_.begin(), pending_.end(), answersAClient);
        if (acknowledged > 0) {
            lostWrites_ = true;
            reports_.error(std::to_string(acknowledged) + " acknowledged usage writes were lost: " + saved.text());
        } else {
            reports_.error(count + " purge writes could not be stored: " + saved.text() +
                           "; the next start purges again");
        }
    }
}

base::Status UsageWriter::snapshot(const std::string& target) {
    base::Result<std::unique_ptr<UsageSnapshot>> copy = backend_->snapshotInto(target);
    if (!copy.ok()) return copy.status();
    base::Status outcome;
    {
        std::unique_lock lock(lock_);
        Waiter waiter(false);
        enqueue({Snapshot{copy.value().get(), &outcome}, &waiter});
        wait(lock, waiter);
    }
    if (!outcome.ok()) return base::Status::failure(target + ": " + outcome.message());
    if (const base::Status finished = copy.value()->finish(); !finished)
        return base::Status::failure(target + ": " + finished.message());
    return outcome;
}

base::Status UsageWriter::copyInSteps(UsageSnapshot& copy) {
    if (!backend_->isOpen()) return base::Status::failure("the usage database is not open");
    copying_ = true;
    BackendResult result;
    bool stopped = false;
    while (!stopped) {
        result = copy.step();
        ++turns_;
        if (copy.complete() || result.code == BackendResult::Code::Failed) break;
        // Another process holds the database: the writes queued meanwhile still go first.
        if (result.code == BackendResult::Code::Busy) std::this_thread::sleep_for(kSnapshotLockRetry);
        // Once the server stops, the exit goes first.
        stopped = stopWaiting_ || !runQueuedDuringSnapshot();
    }
    copying_ = false;
    copy.release();
    if (stopped) return base::Status::failure("the server is stopping");
    if (!copy.complete()) return base::Status::failure(result.message);
    return {};
}

bool UsageWriter::runQueuedDuringSnapshot(bool* ran) {
    std::vector<Job> batch;
    {
        std::lock_guard lock(lock_);
        if (stopping_) return false;
        batch = takeQueue();
    }
    if (ran != nullptr) *ran = !batch.empty();
    if (batch.empty()) return true;
    runBatch(batch);
    {
        std::lock_guard lock(lock_);
        for (const Job& job : batch) answer(job);
    }
    workDone_.notify_all();
    return true;
}

bool UsageWriter::giveWayToRequests(std::chrono::steady_clock::duration stepTook) {
    const auto until = clock_.steadyNow() + stepTook * kRequestsPerMoveStep;
    for (;;) {
        bool ran = false;
        if (!runQueuedDuringSnapshot(&ran)) return false;
        if (!ran || clock_.steadyNow() >= until) return true;
        // The clients just answered ask again at once: a moment for them to come back before the next step.
        // Nobody within it: the move goes on.
        std::unique_lock lock(lock_);
        if (!workQueued_.wait_for(lock, kGatherLimit, [this] { return !queue_.empty() || stopping_; })) return true;
    }
}

void UsageWriter::moveInSteps(std::unique_lock<std::mutex>& lock, const std::vector<Job>& batch) {
    busy_ = true;
    lock.unlock();
    for (const Job& job : batch) {
        const auto* move = std::get_if<HistoryMove>(&job.work);
        if (move == nullptr) continue;
        bool more = true;
        while (more && !stopMoving_ && !stopWaiting_ && backend_->isOpen()) {
            const auto began = clock_.steadyNow();
            const UsageBackend::HistoryStep step =
                backend_->moveToHistory(move->cutoff, move->keepCutoff, kMoveStepRows);
            const auto stepTook = clock_.steadyNow() - began;
            ++turns_;
            if (!step.supported) break;
            historyMoved_ += step.moved;
            historyUses_ = step.held;
            if (step.changed) ++historyChanges_;
            if (!step.result.done()) {
                moveFailures_.count(step.result.message);
                break;
            }
            more = step.more;
            // A long move keeps the log small as the batches do.
            if (backend_->needsMaintenanceNow()) {
                if (const base::Status maintained = backend_->maintain(); !maintained)
                    reports_.warning(maintained.message());
            }
            if (more && !giveWayToRequests(stepTook)) break;
        }
    }
    lock.lock();
    busy_ = false;
}
