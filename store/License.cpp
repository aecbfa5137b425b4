/*
 * Implements the usage store's commands and queries on top of the in-memory open uses and the
 * writer. A command takes the state lock, checks the registry, applies its write to the open uses
 * at once and then hands the write, with the lock still held, to the writer's queue, so the
 * listing shows the change before it is committed. Queries take the same lock and return copies
 * from memory without touching the database. Construction starts the writer, and close() stops the
 * moving, the answering and the purge timer before the writer flushes.
 */
#include "store/License.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/LocalTime.h"
#include "store/SqliteBackend.h"

// Takes the database path, clock and writer-hold test setting from the environment.
License::License(const platform::Env& env, StoreReports& reports)
    : License(env.layout.database(), env.clock, reports, env.test.holdWriterFor) {}

// Builds a SQLite backend on the same path and clock as the store.
License::License(std::string databasePath, const base::Clock& clock, StoreReports& reports, std::string holdWriterFor)
    : License(databasePath, std::make_unique<SqliteBackend>(databasePath, clock), clock, reports,
              std::move(holdWriterFor)) {}

// Members are initialized in declaration order, so databasePath_ is set before historyPath_ and
// the writer read it, and stateLock_ and uses_ exist before the writer gets references to them.
License::License(std::string databasePath, std::unique_ptr<UsageBackend> backend, const base::Clock& clock,
                 StoreReports& reports, std::string holdWriterFor, std::string shownName)
    : clock_(clock),
      databasePath_(std::move(databasePath)),
      historyPath_(History::pathBeside(databasePath_)),
      writer_(databasePath_, std::move(backend), stateLock_, uses_, clock_, reports, std::move(holdWriterFor),
              std::move(shownName)) {
    // openStatus_ always takes the first open's outcome; startupStatus_ only does when the file is
    // unusable, so a missing folder leaves it a success.
    const UsageWriter::Opened opened = writer_.start();
    openStatus_ = opened.status;
    if (opened.unusable) startupStatus_ = openStatus_;
}

License::~License() { close(); }

std::time_t License::wallSeconds() const { return std::chrono::system_clock::to_time_t(clock_.wallNow()); }

UsageWrite License::writeNow(UsageWrite::Kind kind, const std::string& client, std::uint32_t pid,
                             const std::string& module) const {
    // The time text has whole-second resolution from the wall clock; the steady now becomes the
    // write's made time, which OpenUses keeps as heard.
    return {kind, client, pid, module, platform::utcText(wallSeconds()), clock_.steadyNow()};
}

bool License::close() {
    // A second call skips the shutdown steps and only asks the writer again.
    if (closedDown_) return writer_.close();
    closedDown_ = true;
    // Moving stops and waiting requests are given up before the writer's final flush, which can
    // take up to kExitFlushTime.
    writer_.stopMoving();
    // No request waiting for the database may hold up the exit.
    writer_.stopAnswering();
    // The timer is stopped only when this store started it.
    if (purgeStarted_) purgeTimer_.stop();
    return writer_.close();
}

bool License::connect(const std::string& client, std::uint32_t pid, const std::string& module, bool* answered) {
    std::unique_lock lock(stateLock_);
    // A duplicate pid is rejected before any write is made or queued.
    if (!uses_.registerPid(client, pid)) return false;
    UsageWrite write = writeNow(UsageWrite::Kind::Insert, client, pid, module);
    // Applied to memory before submission, so listOpenUses shows the record even while its write
    // is still queued or failing.
    uses_.apply(write);
    const bool given = writer_.submit(lock, std::move(write));
    if (answered != nullptr) *answered = given;
    return true;
}

License::Confirmation License::confirm(const std::string& client, std::uint32_t pid, Lookup* lookup) {
    std::unique_lock lock(stateLock_);
    // An unregistered process is looked up on the writer thread; only NoRecord and Failed fill
    // lookup, and NotLooked leaves it as the caller set it.
    if (!uses_.registered(client, pid)) {
        const UsageWriter::Renewal renewal = writer_.renew(lock, client, pid);
        switch (renewal.outcome) {
            case UsageWriter::Renewal::Outcome::Confirmed:
                return Confirmation::Confirmed;
            case UsageWriter::Renewal::Outcome::Renewed:
                return Confirmation::Renewed;
            case UsageWriter::Renewal::Outcome::NoRecord:
                if (lookup != nullptr) lookup->outcome = Lookup::Outcome::NoRecord;
                return Confirmation::Unknown;
            case UsageWriter::Renewal::Outcome::Failed:
                if (lookup != nullptr) *lookup = {Lookup::Outcome::Failed, renewal.message};
                return Confirmation::Unknown;
            case UsageWriter::Renewal::Outcome::NotLooked:
                return Confirmation::Unknown;
            case UsageWriter::Renewal::Outcome::GivenUp:
                return Confirmation::Unanswered;
        }
    }
    UsageWrite write = writeNow(UsageWrite::Kind::Confirm, client, pid);
    uses_.apply(write);
    // The memory already holds the new confirmation even when the request goes unanswered.
    if (!writer_.submit(lock, std::move(write))) return Confirmation::Unanswered;
    return Confirmation::Confirmed;
}

std::size_t License::disconnect(const std::string& client, std::uint32_t pid, Closer by, bool* answered) {
    std::unique_lock lock(stateLock_);
    // An unregistered process gives 0 and nothing is queued.
    if (!uses_.registered(client, pid)) return 0;
    // Ending the records unregisters the process: a registered process always has an open record.
    UsageWrite write = writeNow(UsageWrite::Kind::End, client, pid);
    // The number of records apply removed is added to the counter of the closer that ended them.
    const std::size_t ended = uses_.apply(write);
    (by == Closer::Admin ? closed_.admin : closed_.disconnect) += ended;
    const bool given = writer_.submit(lock, std::move(write));
    if (answered != nullptr) *answered = given;
    return ended;
}

std::vector<std::string> License::listOpenUses() {
    std::lock_guard lock(stateLock_);
    return uses_.lines();
}

OpenUses::LineChanges License::openUseChangesSince(std::optional<std::uint64_t> version) {
    std::lock_guard lock(stateLock_);
    return uses_.linesSince(version);
}

std::size_t License::clientCount() {
    std::lock_guard lock(stateLock_);
    return uses_.registry().size();
}

std::vector<std::string> License::listClients() {
    std::lock_guard lock(stateLock_);
    return uses_.clients();
}

License::Registry License::registry() {
    std::lock_guard lock(stateLock_);
    return uses_.registry();
}

// Goes through the writer alone, without the state lock here.
void License::loadOpenUses() { writer_.reloadOpenUses(); }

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

void License::stopWaitingForLocks() { writer_.stopWaitingForLocks(); }

// Delegates to the writer's snapshot, which runs on the writer's thread.
base::Status License::backup(const std::string& target) { return writer_.snapshot(target); }
