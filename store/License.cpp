#include "store/License.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <thread>
#include <unordered_set>

#include "platform/Console.h"
#include "platform/InstallFolder.h"
#include "store/ProcessId.h"

namespace {

constexpr auto kBusyPoll = std::chrono::milliseconds(1000);
constexpr auto kLockRetry = std::chrono::seconds(1);
constexpr int kStaleMinutes = 11;

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS LICENSE(ID INTEGER PRIMARY KEY AUTOINCREMENT,CLIENT TEXT NOT NULL,PID INT NOT "
    "NULL,MODULE TEXT NOT NULL,NCORES INT NOT NULL,START DATETIME DEFAULT CURRENT_TIMESTAMP,END "
    "DATETIME,TIMESTAMP DATETIME DEFAULT CURRENT_TIMESTAMP );";
// Lookups by client and process (confirm, end, find the module) and the open records (the listing and
// both purges) would otherwise scan every record ever made. The open-record index is keyed by ID so that
// a scan of it still yields the records in table order. Creating them also upgrades an older database;
// the table's own definition stays as it is.
constexpr const char* kCreateIndexes =
    "CREATE INDEX IF NOT EXISTS LICENSE_CLIENT_PID ON LICENSE(CLIENT, PID);"
    "CREATE INDEX IF NOT EXISTS LICENSE_OPEN ON LICENSE(ID) WHERE END IS NULL;"
    "CREATE INDEX IF NOT EXISTS LICENSE_END ON LICENSE(END) WHERE END IS NOT NULL;";
constexpr const char* kTableExists = "SELECT name FROM sqlite_master WHERE type='table' AND name=?;";
constexpr const char* kInsertUse = "INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES) VALUES (?, ?, ?, 1);";
constexpr const char* kConfirmUse =
    "UPDATE LICENSE SET TIMESTAMP = datetime('now') WHERE CLIENT = ? AND PID = ? AND END IS NULL;";
constexpr const char* kEndUse =
    "UPDATE LICENSE SET END = CURRENT_TIMESTAMP WHERE CLIENT = ? AND PID = ? AND END IS NULL;";
// The same writes with the time they stand for, for pending writes: ?1 client, ?2 pid, ?3 module, ?4 time.
constexpr const char* kInsertUseAt =
    "INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, START, TIMESTAMP) VALUES (?1, ?2, ?3, 1, ?4, ?4);";
constexpr const char* kConfirmUseAt =
    "UPDATE LICENSE SET TIMESTAMP = ?4 WHERE CLIENT = ?1 AND PID = ?2 AND END IS NULL;";
constexpr const char* kEndUseAt = "UPDATE LICENSE SET END = ?4 WHERE CLIENT = ?1 AND PID = ?2 AND END IS NULL;";
constexpr const char* kFindModule = "SELECT Module FROM LICENSE WHERE CLIENT = ? AND PID = ?";
constexpr const char* kListFormat = "SELECT * FROM %s WHERE END IS NULL;";
constexpr const char* kPurgeStaleFormat =
    "DELETE FROM LICENSE WHERE (TIMESTAMP < datetime('now', '-%d minutes') AND END IS NULL);";
constexpr const char* kPurgeOldFormat =
    "DELETE FROM LICENSE WHERE (TIMESTAMP < datetime('now', '-%d days') AND END IS NULL);";

constexpr const char* kWriteFailed = "SQL error";
constexpr const char* kPendingDropped = "Pending usage writes past the limit of 100000, dropped";
constexpr const char* kOpenFailed = "unable to open database file";
constexpr const char* kPrepareFailed = "Failed to prepare statement: ";
constexpr const char* kNoModule = "No matching module found.";
constexpr const char* kQueryFailed = "Failed to execute query: ";

// Columns of LICENSE as SELECT * yields them.
enum Column { kClientColumn = 1, kPidColumn = 2, kModuleColumn = 3, kCoresColumn = 4 };

// A prepared statement, finalized on every path out.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : result_(sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr)) {}
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool prepared() const { return result_ == SQLITE_OK && statement_ != nullptr; }
    bool bind(int index, const std::string& text) {
        return sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) ==
               SQLITE_OK;
    }
    bool bind(int index, std::uint32_t pid) {
        // Stored as the signed 32-bit value of the pid's pattern.
        return sqlite3_bind_int(statement_, index, static_cast<std::int32_t>(pid)) == SQLITE_OK;
    }
    int step() { return sqlite3_step(statement_); }
    int parameters() const { return sqlite3_bind_parameter_count(statement_); }
    std::string text(int column) const { return std::string(view(column)); }
    // Valid until the next step.
    std::string_view view(int column) const {
        auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
        return bytes ? std::string_view(bytes, sqlite3_column_bytes(statement_, column)) : std::string_view();
    }

private:
    sqlite3_stmt* statement_ = nullptr;
    int result_;
};

std::string errorOf(sqlite3* db) { return sqlite3_errmsg(db); }

// Now in UTC, in the form of SQLite's CURRENT_TIMESTAMP.
std::string utcNow() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    char text[32] = "";
    if (gmtime_r(&now, &parts) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

bool execute(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool holds(const std::vector<std::uint32_t>& pids, std::uint32_t pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// Appends pid unless the list holds it already; false when it did.
bool addOnce(std::vector<std::uint32_t>& pids, std::uint32_t pid) {
    if (holds(pids, pid)) return false;
    pids.push_back(pid);
    return true;
}

// Keeps the first of each pid, in order.
void removeRepeats(std::vector<std::uint32_t>& pids) {
    if (pids.size() < 2) return;
    std::unordered_set<std::uint32_t> seen;
    seen.reserve(pids.size());
    std::erase_if(pids, [&](std::uint32_t pid) { return !seen.insert(pid).second; });
}

}  // namespace

// The frame every database operation runs in: the busy flag, then a connection of its own for the length
// of the operation. The destructor closes the connection and releases the flag on every path out.
class License::Operation {
public:
    explicit Operation(License& store, bool installBusyHandler = true) : store_(store) {
        store_.takeBusyFlag();
        if (sqlite3_open(store_.databasePath_.c_str(), &store_.connection_) != SQLITE_OK) {
            sqlite3_close(store_.connection_);
            store_.connection_ = nullptr;
            return;
        }
        if (installBusyHandler) sqlite3_busy_handler(store_.connection_, &License::busyHandler, &store_);
    }
    ~Operation() {
        if (store_.connection_ != nullptr) sqlite3_close(store_.connection_);
        store_.connection_ = nullptr;
        store_.releaseBusyFlag();
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    bool open() const { return store_.connection_ != nullptr; }
    sqlite3* db() const { return store_.connection_; }

    // Runs one write statement with as many of client, pid, module and time bound as it has parameters.
    // False when the connection did not open or the statement failed.
    bool run(const char* sql, const Write& write) {
        if (!open()) return false;
        Statement statement(db(), sql);
        if (!statement.prepared()) return false;
        const int parameters = statement.parameters();
        return statement.bind(1, write.client) && statement.bind(2, write.pid) &&
               (parameters < 3 || statement.bind(3, write.module)) &&
               (parameters < 4 || statement.bind(4, write.time)) && statement.step() == SQLITE_DONE;
    }
    std::string error() const { return open() ? errorOf(db()) : kOpenFailed; }

private:
    License& store_;
};

void License::takeBusyFlag() {
    if (!busy_.test_and_set(std::memory_order_acquire)) return;
    std::unique_lock lock(busyWaitMutex_);
    // Woken by the release, or else trying again once a second as before.
    while (busy_.test_and_set(std::memory_order_acquire)) busyReleased_.wait_for(lock, kBusyPoll);
}

void License::releaseBusyFlag() {
    busy_.clear(std::memory_order_release);
    // Taking the mutex orders the release after a waiter's failed try, so its wake-up is not lost.
    { std::lock_guard lock(busyWaitMutex_); }
    busyReleased_.notify_one();
}

License::License()
    : databasePath_(platform::installationPath("License/license.db")),
      writeFailures_(kWriteFailed),
      droppedWrites_(kPendingDropped) {
    createTableIfMissing();
}

License::~License() {
    stopWaitingForLocks();
    if (purgeStarted_) purgeTimer_.stop();
    std::lock_guard lock(registryLock_);
    registry_.clear();
}

void License::createTableIfMissing() {
    Operation operation(*this, false);
    if (!operation.open()) return;
    bool exists;
    {
        Statement check(operation.db(), kTableExists);
        exists = check.prepared() && check.bind(1, std::string("LICENSE")) && check.step() == SQLITE_ROW;
    }
    sqlite3_busy_handler(operation.db(), &License::busyHandler, this);
    char* error = nullptr;
    if (!exists) {
        const bool created = sqlite3_exec(operation.db(), kCreateTable, nullptr, nullptr, &error) == SQLITE_OK;
        sqlite3_free(error);
        error = nullptr;
        if (!created) return;  // quietly, as before: the operations report what they meet
    }
    // Without the indexes the store still works, only slower: say so and go on.
    if (sqlite3_exec(operation.db(), kCreateIndexes, nullptr, nullptr, &error) != SQLITE_OK) {
        platform::printErrorLine(std::string(kWriteFailed) + ": " +
                                 std::string(error ? error : errorOf(operation.db())));
    }
    sqlite3_free(error);
}

int License::busyHandler(void* store, int /*retries*/) {
    auto* self = static_cast<License*>(store);
    if (self->stopWaiting_) return 0;
    std::this_thread::sleep_for(kLockRetry);  // sleep_for runs on the steady clock
    return self->stopWaiting_ ? 0 : 1;
}

bool License::registerUse(const std::string& client, std::uint32_t pid, const std::string& module) {
    {
        std::lock_guard lock(registryLock_);
        if (!addOnce(registry_[client], pid)) return false;
    }
    Operation operation(*this);
    write(operation, {Write::Kind::Insert, client, pid, module, {}});
    return true;
}

bool License::confirmUse(const std::string& client, std::uint32_t pid) {
    {
        std::lock_guard lock(registryLock_);
        auto entry = registry_.find(client);
        if (entry == registry_.end() || !holds(entry->second, pid)) return false;
    }
    Operation operation(*this);
    write(operation, {Write::Kind::Confirm, client, pid, {}, {}});
    return true;
}

bool License::removeRegistered(const std::string& client, std::uint32_t pid) {
    std::lock_guard lock(registryLock_);
    auto entry = registry_.find(client);
    if (entry == registry_.end()) return false;
    auto& pids = entry->second;
    auto found = std::find(pids.begin(), pids.end(), pid);
    if (found == pids.end()) return false;
    pids.erase(found);
    if (pids.empty()) registry_.erase(entry);
    return true;
}

void License::endUse(const std::string& client, std::uint32_t pid) {
    Operation operation(*this);
    write(operation, {Write::Kind::End, client, pid, {}, {}});
}

const char* License::statementFor(Write::Kind kind, bool withTime) {
    switch (kind) {
        case Write::Kind::Insert:
            return withTime ? kInsertUseAt : kInsertUse;
        case Write::Kind::Confirm:
            return withTime ? kConfirmUseAt : kConfirmUse;
        case Write::Kind::End:
            break;
    }
    return withTime ? kEndUseAt : kEndUse;
}

void License::write(Operation& operation, Write change) {
    // In order: a change never overtakes the pending writes before it.
    if (flushPending(operation) && operation.run(statementFor(change.kind, false), change)) return;
    writeFailures_.count(operation.error());
    change.time = utcNow();
    keepPending(std::move(change));
}

bool License::flushPending(Operation& operation) {
    if (pending_.empty()) return true;
    if (!operation.open()) return false;
    // The oldest alone first: on a full disk that fails at once, without building up the whole batch.
    if (!operation.run(statementFor(pending_.front().kind, true), pending_.front())) return false;
    pending_.pop_front();
    pendingCount_ = pending_.size();
    if (pending_.empty()) return true;
    if (!execute(operation.db(), "BEGIN IMMEDIATE;")) return false;
    for (const Write& write : pending_) {
        if (!operation.run(statementFor(write.kind, true), write)) {
            execute(operation.db(), "ROLLBACK;");
            return false;
        }
    }
    if (!execute(operation.db(), "COMMIT;")) {
        execute(operation.db(), "ROLLBACK;");
        return false;
    }
    pending_.clear();
    pendingCount_ = 0;
    return true;
}

void License::keepPending(Write change) {
    if (pending_.size() >= kPendingLimit) {
        droppedWrites_.count(change.client);
        return;
    }
    pending_.push_back(std::move(change));
    pendingCount_ = pending_.size();
}

std::string License::findModule(const std::string& client, std::uint32_t pid) {
    Operation operation(*this);
    if (!operation.open()) return {};
    Statement query(operation.db(), kFindModule);
    if (!query.prepared()) {
        platform::printErrorLine(kPrepareFailed + errorOf(operation.db()));
        return {};
    }
    query.bind(1, client);
    query.bind(2, pid);
    int result = query.step();
    if (result == SQLITE_ROW) return query.text(0);
    if (result == SQLITE_DONE) {
        platform::printLine(kNoModule);
    } else {
        platform::printErrorLine(kQueryFailed + errorOf(operation.db()));
    }
    return {};
}

namespace {

// The lines of a listing, and for each the client (the line's first clientLength bytes) and pid it names.
// Each row costs one string: the listing runs under the busy flag while every connection waits.
class OpenUseLines {
public:
    void add(std::string_view client, std::string_view module, std::string_view pidText, std::string_view cores,
             std::uint32_t pid) {
        std::string& line = lines_.emplace_back();
        line.reserve(client.size() + module.size() + pidText.size() + cores.size() + 6);
        line.append(client).append("::").append(module).append("::").append(pidText).append("::").append(cores);
        uses_.push_back({client.size(), pid});
    }
    void remove(std::string_view client, std::uint32_t pid) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (uses_[i].pid == pid && clientOf(i) == client) continue;
            if (kept != i) {
                lines_[kept] = std::move(lines_[i]);
                uses_[kept] = uses_[i];
            }
            ++kept;
        }
        lines_.resize(kept);
        uses_.resize(kept);
    }
    // The registry these lines make: each client's pids, the first of each, in order.
    License::Registry registry() const {
        License::Registry found;
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            const std::string_view client = clientOf(i);
            auto entry = found.find(client);
            if (entry == found.end()) entry = found.emplace(std::string(client), std::vector<std::uint32_t>()).first;
            entry->second.push_back(uses_[i].pid);
        }
        // A client with thousands of open records made a linear search per row too slow: one hashed pass.
        for (auto& entry : found) removeRepeats(entry.second);
        return found;
    }
    std::vector<std::string> take() { return std::move(lines_); }

private:
    struct Use {
        std::size_t clientLength;
        std::uint32_t pid;
    };
    std::string_view clientOf(std::size_t i) const {
        return std::string_view(lines_[i]).substr(0, uses_[i].clientLength);
    }

    std::vector<std::string> lines_;
    std::vector<Use> uses_;
};

}  // namespace

std::vector<std::string> License::listOpenUses() {
    OpenUseLines listed;
    bool complete = false;
    // No busy handler: a listing that meets another process's lock ends where it is.
    Operation operation(*this, false);
    if (operation.open()) {
        char sql[256];
        std::snprintf(sql, sizeof sql, kListFormat, "LICENSE");
        Statement query(operation.db(), sql);
        if (query.prepared()) {
            int result;
            while ((result = query.step()) == SQLITE_ROW) {
                const std::string_view pidText = query.view(kPidColumn);
                listed.add(query.view(kClientColumn), query.view(kModuleColumn), pidText, query.view(kCoresColumn),
                           parseProcessId(pidText));
            }
            complete = result == SQLITE_DONE;
        }
    }
    // The pending writes, in order, on top of what the table holds: their uses are open until they end.
    for (const Write& write : pending_) {
        if (write.kind == Write::Kind::Insert) {
            listed.add(write.client, write.module, std::to_string(static_cast<std::int32_t>(write.pid)), "1",
                       write.pid);
        } else if (write.kind == Write::Kind::End) {
            listed.remove(write.client, write.pid);
        }
    }
    if (complete) {  // a partial listing must not drop registered processes
        Registry found = listed.registry();
        std::lock_guard lock(registryLock_);
        registry_.swap(found);
    }
    return listed.take();
}

std::vector<std::string> License::listClients() {
    std::lock_guard lock(registryLock_);
    std::vector<std::string> clients;
    clients.reserve(registry_.size());
    for (const auto& entry : registry_) clients.push_back(entry.first);
    return clients;
}

License::Registry License::registry() {
    std::lock_guard lock(registryLock_);
    return registry_;
}

void License::purge(const char* format, std::int32_t amount) {
    char sql[100];
    std::snprintf(sql, sizeof sql, format, static_cast<int>(amount));
    Operation operation(*this);
    if (!operation.open()) return;
    flushPending(operation);  // before the purge: it may delete what they write
    char* error = nullptr;
    if (sqlite3_exec(operation.db(), sql, nullptr, nullptr, &error) != SQLITE_OK) {
        writeFailures_.count(error ? error : errorOf(operation.db()));
    }
    sqlite3_free(error);
}

void License::purgeStale() { purge(kPurgeStaleFormat, kStaleMinutes); }

void License::purgeOld() { purge(kPurgeOldFormat, retentionDays_.load()); }

void License::setRetentionDays(std::int32_t days) { retentionDays_ = std::max(days, std::int32_t{0}); }

void License::startPurgeWorker(std::chrono::nanoseconds period) {
    if (purgeStarted_) return;
    purgeTimer_.start(period, [this] { purgeOld(); });
    purgeStarted_ = true;
}

void License::stopWaitingForLocks() { stopWaiting_ = true; }
