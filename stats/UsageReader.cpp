#include "stats/UsageReader.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace stats {
namespace {

constexpr auto kMaxReadHold = std::chrono::milliseconds(20);
constexpr int kBusyTimeoutMs = 10000;
constexpr int kRowsBetweenClockChecks = 256;

// Without an index, open rows are picked here rather than by the query: a condition on END would let one
// step scan any number of ended rows inside one read transaction, past the hold limit.
constexpr const char* kRows =
    "SELECT ID, CLIENT, PID, MODULE, START, END, TIMESTAMP FROM LICENSE WHERE ID > ?1 ORDER BY ID";
// With the server's indexes: the open rows, and the ended rows from an END on, resumed after (END, ID).
constexpr const char* kOpenRows =
    "SELECT ID, CLIENT, PID, MODULE, START, END, TIMESTAMP FROM LICENSE INDEXED BY LICENSE_OPEN "
    "WHERE END IS NULL AND ID > ?1 ORDER BY ID";
constexpr const char* kEndedRows =
    "SELECT ID, CLIENT, PID, MODULE, START, END, TIMESTAMP FROM LICENSE INDEXED BY LICENSE_END "
    "WHERE END >= ?1 AND (END, ID) > (?1, ?2) ORDER BY END, ID";
constexpr const char* kOpenIndex = "LICENSE_OPEN";
constexpr const char* kEndIndex = "LICENSE_END";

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

// Gives each distinct name one index; names already in the list keep theirs.
class Names {
public:
    explicit Names(std::vector<std::string>& names) : names_(names) {
        for (std::uint32_t i = 0; i < names_.size(); ++i) index_.emplace(names_[i], i);
    }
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

struct RowFilter {
    std::uint16_t site = 0;
    std::optional<UsageReader::Range> range;
};

// One row as a session, or as a skipped row when its times cannot be used. A row outside the range is
// dropped here, so that memory holds only the period's rows.
void takeRow(sqlite3_stmt* statement, bool open, Names& clients, Names& modules, const RowFilter& filter,
             UsageData& data) {
    const auto start = parseUtc(columnText(statement, 4));
    const auto end = parseUtc(columnText(statement, open ? 6 : 5));
    if (!start || !end) {
        ++data.skipped.badTime;
    } else if (*end < *start) {
        ++data.skipped.endBeforeStart;
    } else if (filter.range && (*end < filter.range->begin || *start >= filter.range->end)) {
        return;
    } else {
        Session session;
        session.client = clients.indexOf(columnText(statement, 1));
        session.pid = sqlite3_column_int64(statement, 2);
        session.module = modules.indexOf(columnText(statement, 3));
        session.start = *start;
        session.end = *end;
        session.open = open;
        session.site = filter.site;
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

std::string utcText(Seconds instant) {
    const Day day = instant >= 0 ? instant / kSecondsPerDay : -((-instant + kSecondsPerDay - 1) / kSecondsPerDay);
    const Seconds second = instant - day * kSecondsPerDay;
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, " %02d:%02d:%02d", static_cast<int>(second / 3600),
                  static_cast<int>(second / 60 % 60), static_cast<int>(second % 60));
    return formatDate(day) + buffer;
}

bool hasIndex(sqlite3* db, const char* name) {
    Statement probe;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type='index' AND tbl_name='LICENSE' AND name=?1", -1,
                           &probe.statement, nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_text(probe.statement, 1, name, -1, SQLITE_STATIC);
    return sqlite3_step(probe.statement) == SQLITE_ROW;
}

// True when no ended row ends before the range: then every row is wanted, and reading the table in its own
// order is cheaper than through the index. The smallest END comes from the index's first entry.
bool endsAllWithin(sqlite3* db, const UsageReader::Range& range) {
    Statement first;
    if (sqlite3_prepare_v2(db, "SELECT min(END) FROM LICENSE WHERE END IS NOT NULL", -1, &first.statement, nullptr) !=
            SQLITE_OK ||
        sqlite3_step(first.statement) != SQLITE_ROW)
        return false;
    if (sqlite3_column_type(first.statement, 0) == SQLITE_NULL) return true;
    const auto earliest = parseUtc(columnText(first.statement, 0));
    return earliest && *earliest >= range.begin;
}

// Steps `select` to its end in runs: each a read transaction that ends with the reset after it, well before
// the hold limit. `bind` binds where the next run resumes; `take` handles one row and notes that point.
// False with `reason` set when a step fails.
template <typename Bind, typename Take>
bool readInRuns(sqlite3* db, sqlite3_stmt* select, Bind bind, Take take, std::string& reason) {
    for (bool done = false; !done;) {
        bind();
        const auto deadline = std::chrono::steady_clock::now() + kMaxReadHold;
        for (int count = 1;; ++count) {
            const int rc = sqlite3_step(select);
            if (rc == SQLITE_DONE) {
                done = true;
                break;
            }
            if (rc != SQLITE_ROW) {
                reason = sqlite3_errmsg(db);
                sqlite3_reset(select);
                return false;
            }
            take();
            if (count % kRowsBetweenClockChecks == 0 && std::chrono::steady_clock::now() >= deadline) break;
        }
        sqlite3_reset(select);
    }
    return true;
}

}  // namespace

bool UsageReader::fail(const std::string& reason) {
    error_ = path_ + ": " + reason;
    return false;
}

bool UsageReader::read(Rows rows, UsageData& data, std::optional<Range> range) {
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

    Names clients(data.clients), modules(data.modules);
    const RowFilter filter{site_, range};
    std::string reason;
    // With the server's indexes, the open rows and the ended rows that can reach into the range, without
    // reading the rest; a row ended while we read is taken once, as the open row it was.
    const bool indexed = hasIndex(connection.db, kOpenIndex) &&
                         (rows == Rows::OpenOnly ||
                          (range && hasIndex(connection.db, kEndIndex) && !endsAllWithin(connection.db, *range)));
    if (indexed) {
        Statement open;
        if (sqlite3_prepare_v2(connection.db, kOpenRows, -1, &open.statement, nullptr) != SQLITE_OK)
            return fail(std::string("table LICENSE cannot be read: ") + sqlite3_errmsg(connection.db));
        std::vector<sqlite3_int64> openIds;
        sqlite3_int64 lastId = LLONG_MIN;
        if (!readInRuns(
                connection.db, open.statement, [&] { sqlite3_bind_int64(open.statement, 1, lastId); },
                [&] {
                    lastId = sqlite3_column_int64(open.statement, 0);
                    openIds.push_back(lastId);
                    takeRow(open.statement, true, clients, modules, filter, data);
                },
                reason))
            return fail(reason);
        if (rows == Rows::OpenOnly) return true;

        Statement ended;
        if (sqlite3_prepare_v2(connection.db, kEndedRows, -1, &ended.statement, nullptr) != SQLITE_OK)
            return fail(std::string("table LICENSE cannot be read: ") + sqlite3_errmsg(connection.db));
        std::string lastEnd = utcText(range->begin);
        lastId = LLONG_MIN;
        const bool completed = readInRuns(
            connection.db, ended.statement,
            [&] {
                sqlite3_bind_text(ended.statement, 1, lastEnd.c_str(), static_cast<int>(lastEnd.size()),
                                  SQLITE_TRANSIENT);
                sqlite3_bind_int64(ended.statement, 2, lastId);
            },
            [&] {
                lastId = sqlite3_column_int64(ended.statement, 0);
                lastEnd = columnText(ended.statement, 5);
                if (!std::binary_search(openIds.begin(), openIds.end(), lastId))
                    takeRow(ended.statement, false, clients, modules, filter, data);
            },
            reason);
        return completed || fail(reason);
    }

    if (rows == Rows::All) reserveRows(connection.db, data);
    Statement select;
    if (sqlite3_prepare_v2(connection.db, kRows, -1, &select.statement, nullptr) != SQLITE_OK)
        return fail(std::string("table LICENSE cannot be read: ") + sqlite3_errmsg(connection.db));
    sqlite3_int64 lastId = LLONG_MIN;
    const bool completed = readInRuns(
        connection.db, select.statement, [&] { sqlite3_bind_int64(select.statement, 1, lastId); },
        [&] {
            lastId = sqlite3_column_int64(select.statement, 0);
            const bool open = sqlite3_column_type(select.statement, 5) == SQLITE_NULL;
            if (rows == Rows::All || open) takeRow(select.statement, open, clients, modules, filter, data);
        },
        reason);
    if (!completed) return fail(reason);
    return true;
}

}  // namespace stats
