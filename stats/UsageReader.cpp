#include "stats/UsageReader.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace stats {
namespace {

constexpr auto kMaxReadHold = std::chrono::milliseconds(20);
constexpr int kBusyTimeoutMs = 10000;
constexpr int kRowsBetweenClockChecks = 256;

// Open rows are picked here rather than by the query: a condition on END would let one step scan any number
// of ended rows inside one read transaction, past the hold limit.
constexpr const char* kRows =
    "SELECT ID, CLIENT, PID, MODULE, START, END, TIMESTAMP FROM LICENSE WHERE ID > ?1 ORDER BY ID";

struct Connection {
    sqlite3* db = nullptr;
    ~Connection() { sqlite3_close(db); }
};

struct Statement {
    sqlite3_stmt* statement = nullptr;
    ~Statement() { sqlite3_finalize(statement); }
};

std::string_view columnText(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                : std::string_view();
}

// Gives each distinct name one index.
class Names {
public:
    explicit Names(std::vector<std::string>& names) : names_(names) {}
    std::uint32_t indexOf(std::string_view name) {
        if (auto it = index_.find(name); it != index_.end()) return it->second;
        const auto index = static_cast<std::uint32_t>(names_.size());
        names_.emplace_back(name);
        index_.emplace(names_.back(), index);
        return index;
    }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
    };
    std::vector<std::string>& names_;
    std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> index_;
};

// One row as a session, or as a skipped row when its times cannot be used.
void takeRow(sqlite3_stmt* statement, bool open, Names& clients, Names& modules, UsageData& data) {
    const auto start = parseUtc(columnText(statement, 4));
    const auto end = parseUtc(columnText(statement, open ? 6 : 5));
    if (!start || !end) {
        ++data.skipped.badTime;
    } else if (*end < *start) {
        ++data.skipped.endBeforeStart;
    } else {
        Session session;
        session.client = clients.indexOf(columnText(statement, 1));
        session.pid = sqlite3_column_int64(statement, 2);
        session.module = modules.indexOf(columnText(statement, 3));
        session.start = *start;
        session.end = *end;
        session.open = open;
        data.sessions.push_back(session);
    }
}

// Room for every row at once, from the ID range (cheap: the ends of the primary key), so that a million rows
// are not copied again and again while the list grows.
void reserveRows(sqlite3* db, UsageData& data) {
    constexpr sqlite3_int64 kMaxReserved = 50'000'000;
    Statement range;
    if (sqlite3_prepare_v2(db, "SELECT max(ID) - min(ID) + 1 FROM LICENSE", -1, &range.statement, nullptr) != SQLITE_OK)
        return;
    if (sqlite3_step(range.statement) != SQLITE_ROW) return;
    const sqlite3_int64 rows = sqlite3_column_int64(range.statement, 0);
    if (rows > 0) data.sessions.reserve(static_cast<std::size_t>(std::min(rows, kMaxReserved)));
}

}  // namespace

bool UsageReader::fail(const std::string& reason) {
    error_ = path_ + ": " + reason;
    return false;
}

bool UsageReader::read(Rows rows, UsageData& data) {
    // SQLite would report a missing file only as "unable to open database file"; say what is wrong.
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0) return fail(std::strerror(errno));
    if (S_ISDIR(info.st_mode)) return fail("is a directory");
    if (::access(path_.c_str(), R_OK) != 0) return fail(std::strerror(errno));

    Connection connection;
    if (sqlite3_open_v2(path_.c_str(), &connection.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return fail(connection.db ? sqlite3_errmsg(connection.db) : "cannot open");
    sqlite3_busy_timeout(connection.db, kBusyTimeoutMs);

    {
        Statement probe;
        if (sqlite3_prepare_v2(connection.db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='LICENSE'", -1,
                               &probe.statement, nullptr) != SQLITE_OK)
            return fail(sqlite3_errmsg(connection.db));
        const int rc = sqlite3_step(probe.statement);
        if (rc == SQLITE_DONE) return fail("no table LICENSE");
        if (rc != SQLITE_ROW) return fail(sqlite3_errmsg(connection.db));
    }

    if (rows == Rows::All) reserveRows(connection.db, data);

    Statement select;
    if (sqlite3_prepare_v2(connection.db, kRows, -1, &select.statement, nullptr) != SQLITE_OK)
        return fail(std::string("table LICENSE cannot be read: ") + sqlite3_errmsg(connection.db));

    Names clients(data.clients), modules(data.modules);
    sqlite3_int64 lastId = LLONG_MIN;
    for (bool done = false; !done;) {
        // One run: a read transaction that ends with the reset below, well before the hold limit.
        sqlite3_bind_int64(select.statement, 1, lastId);
        const auto deadline = std::chrono::steady_clock::now() + kMaxReadHold;
        for (int count = 1;; ++count) {
            const int rc = sqlite3_step(select.statement);
            if (rc == SQLITE_DONE) {
                done = true;
                break;
            }
            if (rc != SQLITE_ROW) {
                std::string reason = sqlite3_errmsg(connection.db);
                sqlite3_reset(select.statement);
                return fail(reason);
            }
            lastId = sqlite3_column_int64(select.statement, 0);
            const bool open = sqlite3_column_type(select.statement, 5) == SQLITE_NULL;
            if (rows == Rows::All || open) takeRow(select.statement, open, clients, modules, data);
            if (count % kRowsBetweenClockChecks == 0 && std::chrono::steady_clock::now() >= deadline) break;
        }
        sqlite3_reset(select.statement);
    }
    return true;
}

}  // namespace stats
