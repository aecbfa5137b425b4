#include "stats/UsageReader.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "db/Sqlite.h"
#include "platform/FileSystem.h"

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
    sqlite::Statement range(db, "SELECT max(ID) - min(ID) + 1 FROM LICENSE");
    if (!range.prepared()) return;
    if (sqlite3_step(range.get()) != SQLITE_ROW) return;
    const sqlite3_int64 rows = sqlite3_column_int64(range.get(), 0);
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
    sqlite::Statement probe(db, "SELECT 1 FROM sqlite_master WHERE type='index' AND tbl_name='LICENSE' AND name=?1");
    if (!probe.prepared()) return false;
    sqlite3_bind_text(probe.get(), 1, name, -1, SQLITE_STATIC);
    return sqlite3_step(probe.get()) == SQLITE_ROW;
}

// True when no ended row ends before the range: then every row is wanted, and reading the table in its own
// order is cheaper than through the index. The smallest END comes from the index's first entry.
bool endsAllWithin(sqlite3* db, const UsageReader::Range& range) {
    sqlite::Statement first(db, "SELECT min(END) FROM LICENSE WHERE END IS NOT NULL");
    if (!first.prepared() || sqlite3_step(first.get()) != SQLITE_ROW) return false;
    if (sqlite3_column_type(first.get(), 0) == SQLITE_NULL) return true;
    const auto earliest = parseUtc(columnText(first.get(), 0));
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
    // A missing file is never created, and a folder or an unreadable file is said as such.
    if (const int error = platform::readableFileError(path_); error != 0) return fail(platform::errorText(error));

    sqlite::Connection connection(path_, SQLITE_OPEN_READONLY);
    if (!connection.open()) return fail(connection.error());
    sqlite3_busy_timeout(connection.get(), kBusyTimeoutMs);

    {
        sqlite::Statement probe(connection.get(), "SELECT 1 FROM sqlite_master WHERE type='table' AND name='LICENSE'");
        if (!probe.prepared()) return fail(sqlite3_errmsg(connection.get()));
        const int rc = sqlite3_step(probe.get());
        if (rc == SQLITE_DONE) return fail("no table LICENSE");
        if (rc != SQLITE_ROW) return fail(sqlite3_errmsg(connection.get()));
    }

    Names clients(data.clients), modules(data.modules);
    const RowFilter filter{site_, range};
    std::string reason;
    // With the server's indexes, the open rows and the ended rows that can reach into the range, without
    // reading the rest; a row ended while we read is taken once, as the open row it was.
    const bool indexed = hasIndex(connection.get(), kOpenIndex) &&
                         (rows == Rows::OpenOnly ||
                          (range && hasIndex(connection.get(), kEndIndex) && !endsAllWithin(connection.get(), *range)));
    if (indexed) {
        sqlite::Statement open(connection.get(), kOpenRows);
        if (!open.prepared())
            return fail(std::string("table LICENSE cannot be read: ") + sqlite3_errmsg(connection.get()));
        std::vector<sqlite3_int64> openIds;
        sqlite3_int64 lastId = LLONG_MIN;
        if (!readInRuns(
                connection.get(), open.get(), [&] { sqlite3_bind_int64(open.get(), 1, lastId); },
                [&] {
                    lastId = sqlite3_column_int64(open.get(), 0);
                    openIds.push_back(lastId);
                    takeRow(open.get(), true, clients, modules, filter, data);
                },
                reason))
            return fail(reason);
        if (rows == Rows::OpenOnly) return true;

        sqlite::Statement ended(connection.get(), kEndedRows);
        if (!ended.prepared())
            return fail(std::string("table LICENSE cannot be read: ") + sqlite3_errmsg(connection.get()));
        std::string lastEnd = utcText(range->begin);
        lastId = LLONG_MIN;
        const bool completed = readInRuns(
            connection.get(), ended.get(),
            [&] {
                sqlite3_bind_text(ended.get(), 1, lastEnd.c_str(), static_cast<int>(lastEnd.size()), SQLITE_TRANSIENT);
                sqlite3_bind_int64(ended.get(), 2, lastId);
            },
            [&] {
                lastId = sqlite3_column_int64(ended.get(), 0);
                lastEnd = columnText(ended.get(), 5);
                if (!std::binary_search(openIds.begin(), openIds.end(), lastId))
                    takeRow(ended.get(), false, clients, modules, filter, data);
            },
            reason);
        return completed || fail(reason);
    }

    if (rows == Rows::All) reserveRows(connection.get(), data);
    sqlite::Statement select(connection.get(), kRows);
    if (!select.prepared())
        return fail(std::string("table LICENSE cannot be read: ") + sqlite3_errmsg(connection.get()));
    sqlite3_int64 lastId = LLONG_MIN;
    const bool completed = readInRuns(
        connection.get(), select.get(), [&] { sqlite3_bind_int64(select.get(), 1, lastId); },
        [&] {
            lastId = sqlite3_column_int64(select.get(), 0);
            const bool open = sqlite3_column_type(select.get(), 5) == SQLITE_NULL;
            if (rows == Rows::All || open) takeRow(select.get(), open, clients, modules, filter, data);
        },
        reason);
    if (!completed) return fail(reason);
    return true;
}

}  // namespace stats
