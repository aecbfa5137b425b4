#include "stats/UsageReader.h"

#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include "db/PgUsageTable.h"
#include "db/Postgres.h"
#include "db/Sqlite.h"
#include "db/UsageTable.h"
#include "platform/FileSystem.h"
#include "platform/LocalTime.h"

namespace stats {
namespace {

constexpr auto kMaxReadHold = std::chrono::milliseconds(20);
constexpr int kBusyTimeoutMs = 10000;
constexpr int kRowsBetweenClockChecks = 256;
constexpr sqlite3_int64 kMaxReserved = 50'000'000;
constexpr std::size_t kSplitRows = 200'000;  // a table this large is read by two connections at once
// The server's names come from requests of at most 255 bytes, its times are 19.
constexpr int kLongestValue = 64 * 1024;

// Without an index, open rows are picked here rather than by the query: a condition on END would let one
// step scan any number of ended rows inside one read transaction, past the hold limit.
constexpr const char* kRows =
    "SELECT ID, CLIENT, PID, MODULE, START, END, TIMESTAMP FROM LICENSE WHERE ID > ?1 AND ID <= ?2 ORDER BY ID";
// With the server's indexes: the open rows, and the ended rows from an END on, resumed after (END, ID).
const std::string kOpenRows =
    std::string("SELECT ID, CLIENT, PID, MODULE, START, END, TIMESTAMP FROM LICENSE INDEXED BY ") +
    usagetable::kIndexOpen + " WHERE END IS NULL AND ID > ?1 ORDER BY ID";
// The IDs of the ended rows from an END on, from the index alone (it holds END and ID), resumed after (END, ID).
const std::string kEndedIds = std::string("SELECT ID, END FROM LICENSE INDEXED BY ") + usagetable::kIndexEnd +
                              " WHERE END >= ?1 AND (END, ID) > (?1, ?2) ORDER BY END, ID";

// What every connection of the reader sets: a wait for the server's short writes; and a value far longer
// than any the server writes fails the read ("string or blob too big") before it is held in memory, so a
// database of junk is not copied into names, tables and pages many times over.
void setUpForReading(sqlite3* db) {
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kLongestValue);
}

std::string_view columnText(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                : std::string_view();
}

// Gives each distinct name one index; names already in the list keep theirs. An open-addressing table that
// holds each name's first 16 bytes and its length: a row names a client and a module, ten million rows look
// them up, and names that short (most are) are told apart by two words without touching the strings.
class Names {
public:
    explicit Names(std::vector<std::string>& names) : names_(names) { rebuild(64); }
    std::uint32_t indexOf(std::string_view name) {
        const Slot key = keyOf(name, 0);
        for (std::size_t slot = hashOf(key, name) & mask_;; slot = (slot + 1) & mask_) {
            const Slot& entry = slots_[slot];
            if (entry.index == 0) break;
            if (entry.head[0] == key.head[0] && entry.head[1] == key.head[1] && entry.size == key.size &&
                (name.size() <= kHead || names_[entry.index - 1] == name))
                return entry.index - 1;
        }
        const auto index = static_cast<std::uint32_t>(names_.size());
        names_.emplace_back(name);
        if (names_.size() * 2 > slots_.size())
            rebuild(slots_.size() * 2);
        else
            place(index);
        return index;
    }

private:
    static constexpr std::size_t kHead = 16;
    struct Slot {
        std::uint64_t head[2] = {0, 0};  // the first 16 bytes, zero-padded
        std::uint32_t size = 0;          // the whole length, so that padding never matches a zero byte
        std::uint32_t index = 0;         // index + 1, or 0 for an empty slot
    };

    static Slot keyOf(std::string_view name, std::uint32_t index) {
        Slot key;
        std::memcpy(key.head, name.data(), std::min(name.size(), kHead));
        key.size = static_cast<std::uint32_t>(name.size());
        key.index = index;
        return key;
    }
    static std::uint64_t mix(std::uint64_t hash) {
        // MurmurHash3's finaliser: every bit reaches the low bits, which pick the slot.
        hash = (hash ^ (hash >> 33)) * 0xFF51AFD7ED558CCDull;
        hash = (hash ^ (hash >> 33)) * 0xC4CEB9FE1A85EC53ull;
        return hash ^ (hash >> 33);
    }
    // A long name's hash covers all of it: long names often share their first 16 bytes.
    static std::uint64_t hashOf(const Slot& key, std::string_view name) {
        std::uint64_t hash = (key.head[0] ^ 0x9E3779B97F4A7C15ull ^ key.size) * 0xFF51AFD7ED558CCDull;
        hash ^= std::rotl(key.head[1], 29);
        for (std::size_t i = kHead; i < name.size(); i += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, name.data() + i, std::min<std::size_t>(8, name.size() - i));
            hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
            hash ^= hash >> 32;
        }
        return mix(hash);
    }
    // A table of at least `size` slots (a power of two), at most half full.
    void rebuild(std::size_t size) {
        while (size < names_.size() * 2 + 2) size *= 2;
        slots_.assign(size, Slot{});
        mask_ = size - 1;
        for (std::uint32_t i = 0; i < names_.size(); ++i) place(i);
    }
    void place(std::uint32_t index) {
        const std::string_view name = names_[index];
        const Slot key = keyOf(name, index + 1);
        std::size_t slot = hashOf(key, name) & mask_;
        while (slots_[slot].index != 0) slot = (slot + 1) & mask_;
        slots_[slot] = key;
    }

    std::vector<std::string>& names_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
};

// parseUtc, with the day number of each date remembered: a table's times name few dates, and working one out
// from the calendar costs more than the rest of the row. Accepts and rejects exactly what parseUtc does.
class UtcTimes {
public:
    std::optional<Seconds> parse(std::string_view text) {
        if (text.size() != 19 || text[10] != ' ' || text[13] != ':' || text[16] != ':') return parseUtc(text);
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
        Entry& entry = entries_[(byte(3) * 13 * 16 + byte(6) * 32 + byte(8) * 10 + byte(9)) % kEntries];
        if (!entry.known || std::memcmp(entry.date, text.data(), sizeof entry.date) != 0) {
            std::string midnight(text.substr(0, sizeof entry.date));
            midnight += " 00:00:00";
            entry.midnight = parseUtc(midnight);
            std::memcpy(entry.date, text.data(), sizeof entry.date);
            entry.known = true;
        }
        const int hour = twoDigits(text, 11), minute = twoDigits(text, 14), second = twoDigits(text, 17);
        if (!entry.midnight || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
            return std::nullopt;
        return *entry.midnight + hour * 3600 + minute * 60 + second;
    }

private:
    static constexpr std::size_t kEntries = 1024;
    struct Entry {
        char date[10] = {};
        bool known = false;
        std::optional<Seconds> midnight;
    };
    // Two digits at `pos`; -1 when one of them is not a digit.
    static int twoDigits(std::string_view text, std::size_t pos) {
        const int tens = text[pos] - '0', ones = text[pos + 1] - '0';
        return tens >= 0 && tens <= 9 && ones >= 0 && ones <= 9 ? tens * 10 + ones : -1;
    }
    std::vector<Entry> entries_ = std::vector<Entry>(kEntries);
};

// One table of remembered dates per thread that reads.
std::optional<Seconds> parseTime(std::string_view text) {
    thread_local UtcTimes times;
    return times.parse(text);
}

struct RowFilter {
    std::uint16_t site = 0;
    std::optional<UsageReader::Range> range;
    const std::vector<std::int64_t>* skip = nullptr;  // IDs read already (sorted): left out
    std::vector<std::int64_t>* seen = nullptr;        // every ID read is added here
};

// The values of one row a session is made of, from either kind of database; `end` is the last confirmation
// while the row is open.
struct RowValues {
    std::string_view client;
    std::int64_t pid = 0;
    std::string_view module;
    std::string_view start;
    std::string_view end;
};

// One row as a session, or as a skipped row when its times cannot be used: true with `session` set for a
// session. A row outside the range is dropped here, so that memory holds only the period's rows.
bool takeValues(const RowValues& row, bool open, Names& clients, Names& modules, const RowFilter& filter,
                Skipped& skipped, Session& session) {
    const auto start = parseTime(row.start);
    const auto end = parseTime(row.end);
    if (!start || !end) {
        ++skipped.badTime;
        return false;
    }
    if (*end < *start) {
        ++skipped.endBeforeStart;
        return false;
    }
    if (filter.range && (*end < filter.range->begin || *start >= filter.range->end)) return false;
    session.client = clients.indexOf(row.client);
    session.pid = row.pid;
    session.module = modules.indexOf(row.module);
    session.start = *start;
    session.end = *end;
    session.open = open;
    session.site = filter.site;
    return true;
}

// A row of the SQLite table, as the reader's statements select it.
bool takeRow(sqlite3_stmt* statement, bool open, Names& clients, Names& modules, const RowFilter& filter,
             Skipped& skipped, Session& session) {
    if (filter.skip || filter.seen) {
        const std::int64_t id = sqlite3_column_int64(statement, 0);
        if (filter.skip && std::binary_search(filter.skip->begin(), filter.skip->end(), id)) return false;
        if (filter.seen) filter.seen->push_back(id);
    }
    const RowValues row{columnText(statement, 1), sqlite3_column_int64(statement, 2), columnText(statement, 3),
                        columnText(statement, 4), columnText(statement, open ? 6 : 5)};
    return takeValues(row, open, clients, modules, filter, skipped, session);
}

// The smallest and the largest ID, from the ends of the primary key; nothing for an empty table. (Asked for
// together in one SELECT, min and max make SQLite scan the whole table: ten million rows for two numbers.)
std::optional<std::pair<sqlite3_int64, sqlite3_int64>> idRange(sqlite3* db) {
    sqlite::Statement range(db, "SELECT (SELECT min(ID) FROM LICENSE), (SELECT max(ID) FROM LICENSE)");
    if (!range.prepared() || sqlite3_step(range.get()) != SQLITE_ROW ||
        sqlite3_column_type(range.get(), 0) == SQLITE_NULL)
        return std::nullopt;
    return std::pair(sqlite3_column_int64(range.get(), 0), sqlite3_column_int64(range.get(), 1));
}

// Room for the rows of an ID range: one session a row.
std::size_t roomFor(const std::optional<std::pair<sqlite3_int64, sqlite3_int64>>& ids) {
    return ids ? static_cast<std::size_t>(std::clamp<sqlite3_int64>(ids->second - ids->first + 1, 0, kMaxReserved)) : 0;
}

// Where one reader of the table puts its sessions: a stretch of the session list set aside for its ID range,
// then, for rows added while it reads, a list of its own.
class SessionSink {
public:
    SessionSink(Session* room, std::size_t size) : room_(room), size_(size) {}
    void add(const Session& session) {
        if (count_ < size_)
            room_[count_++] = session;
        else
            overflow_.push_back(session);
    }
    Session* room() const { return room_; }
    std::size_t count() const { return count_; }
    std::vector<Session>& overflow() { return overflow_; }

private:
    Session* room_;
    std::size_t size_;
    std::size_t count_ = 0;
    std::vector<Session> overflow_;
};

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

// The rows with IDs in (after, upTo], in runs, into `sink` (with Rows::OpenOnly only the open ones).
bool readIdRange(sqlite3* db, UsageReader::Rows rows, sqlite3_int64 after, sqlite3_int64 upTo, Names& clients,
                 Names& modules, const RowFilter& filter, Skipped& skipped, SessionSink& sink, std::string& reason) {
    sqlite::Statement select(db, kRows);
    if (!select.prepared()) {
        reason = std::string("table LICENSE cannot be read: ") + sqlite3_errmsg(db);
        return false;
    }
    sqlite3_int64 lastId = after;
    return readInRuns(
        db, select.get(),
        [&] {
            sqlite3_bind_int64(select.get(), 1, lastId);
            sqlite3_bind_int64(select.get(), 2, upTo);
        },
        [&] {
            lastId = sqlite3_column_int64(select.get(), 0);
            // END as text is there unless END is NULL (the type is asked only then: it costs more).
            const bool open =
                sqlite3_column_text(select.get(), 5) == nullptr && sqlite3_column_type(select.get(), 5) == SQLITE_NULL;
            Session session;
            if ((rows == UsageReader::Rows::All || open) &&
                takeRow(select.get(), open, clients, modules, filter, skipped, session))
                sink.add(session);
        },
        reason);
}

// The whole table in ID order, without an index. Every row is wanted: room for all at once, from the ID range,
// so that ten million rows are not copied again and again while the list grows. A large table is read by two
// connections at once, each over half the IDs (the second also reads rows added meanwhile), each into its half
// of that room; the second's names are then renumbered as the first's.
bool readTable(const std::string& path, sqlite3* db, UsageReader::Rows rows, Names& clients, Names& modules,
               const RowFilter& filter, UsageData& data, std::string& reason) {
    const auto ids = idRange(db);
    const std::size_t expected = rows == UsageReader::Rows::All ? roomFor(ids) : 0;
    const std::size_t base = data.sessions.size();
    const bool split = expected >= kSplitRows;
    const std::size_t firstHalf = split ? expected / 2 : expected;
    reserveSessions(data.sessions, base + expected);
    data.sessions.resize(base + expected);
    SessionSink first(data.sessions.data() + base, firstHalf);
    SessionSink second(data.sessions.data() + base + firstHalf, expected - firstHalf);
    const sqlite3_int64 splitId = split ? ids->first + static_cast<sqlite3_int64>(firstHalf) - 1 : LLONG_MAX;

    std::vector<std::string> secondClients, secondModules;
    std::vector<std::int64_t> secondSeen;
    RowFilter secondFilter = filter;
    if (filter.seen) secondFilter.seen = &secondSeen;
    Skipped secondSkipped;
    std::string secondReason;
    bool secondCompleted = true;
    std::thread secondReader;
    if (split) {
        secondReader = std::thread([&] {
            sqlite::Connection connection(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
            if (!connection.open()) {
                secondReason = connection.error();
                secondCompleted = false;
                return;
            }
            setUpForReading(connection.get());
            Names clients(secondClients), modules(secondModules);
            secondCompleted = readIdRange(connection.get(), rows, splitId, LLONG_MAX, clients, modules, secondFilter,
                                          secondSkipped, second, secondReason);
        });
    }
    const bool completed =
        readIdRange(db, rows, LLONG_MIN, splitId, clients, modules, filter, data.skipped, first, reason);
    if (secondReader.joinable()) secondReader.join();
    if (filter.seen) filter.seen->insert(filter.seen->end(), secondSeen.begin(), secondSeen.end());
    if (!completed) return false;
    if (!secondCompleted) {
        reason = secondReason;
        return false;
    }

    // The first half's sessions, then the second's, renumbered.
    std::vector<std::uint32_t> clientIndex, moduleIndex;
    for (const auto& name : secondClients) clientIndex.push_back(clients.indexOf(name));
    for (const auto& name : secondModules) moduleIndex.push_back(modules.indexOf(name));
    // (Without a gap in the IDs, the second half already follows the first.)
    Session* const secondTo = first.room() + first.count();
    Session* const end = secondTo == second.room() ? secondTo + second.count()
                                                   : std::copy(second.room(), second.room() + second.count(), secondTo);
    data.sessions.resize(static_cast<std::size_t>(end - data.sessions.data()));
    data.sessions.insert(data.sessions.begin() + static_cast<std::ptrdiff_t>(base + first.count()),
                         first.overflow().begin(), first.overflow().end());
    const std::size_t renumberFrom = base + first.count() + first.overflow().size();
    data.sessions.insert(data.sessions.end(), second.overflow().begin(), second.overflow().end());
    for (std::size_t i = renumberFrom; split && i < data.sessions.size(); ++i) {
        data.sessions[i].client = clientIndex[data.sessions[i].client];
        data.sessions[i].module = moduleIndex[data.sessions[i].module];
    }
    data.skipped.badTime += secondSkipped.badTime;
    data.skipped.endBeforeStart += secondSkipped.endBeforeStart;
    return true;
}

// The IDs, in order, of the ended rows that end at or after `from` (UTC text), but for those in `openIds`
// (sorted): they were taken as the open rows they were. Read from the END index in runs.
bool endedIds(sqlite3* db, const std::string& from, const std::vector<sqlite3_int64>& openIds,
              std::vector<sqlite3_int64>& ids, std::string& reason) {
    sqlite::Statement select(db, kEndedIds.c_str());
    if (!select.prepared()) {
        reason = std::string("table LICENSE cannot be read: ") + sqlite3_errmsg(db);
        return false;
    }
    std::string lastEnd = from;
    sqlite3_int64 lastId = LLONG_MIN;
    const bool completed = readInRuns(
        db, select.get(),
        [&] {
            sqlite3_bind_text(select.get(), 1, lastEnd.c_str(), static_cast<int>(lastEnd.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(select.get(), 2, lastId);
        },
        [&] {
            lastId = sqlite3_column_int64(select.get(), 0);
            lastEnd = columnText(select.get(), 1);
            if (!std::binary_search(openIds.begin(), openIds.end(), lastId)) ids.push_back(lastId);
        },
        reason);
    // A row whose END changed between two runs comes twice: it is read once.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return completed;
}

// The rows of `ids` (sorted), as ended rows, into data.sessions: each run of consecutive IDs is one range of
// the table. Several runs share a read transaction, which ends well before the hold limit.
bool readIds(sqlite3* db, const std::vector<sqlite3_int64>& ids, Names& clients, Names& modules,
             const RowFilter& filter, UsageData& data, std::string& reason) {
    sqlite::Statement select(db, kRows);
    if (!select.prepared()) {
        reason = std::string("table LICENSE cannot be read: ") + sqlite3_errmsg(db);
        return false;
    }
    auto failed = [&] {
        reason = sqlite3_errmsg(db);
        sqlite3_reset(select.get());
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    };
    std::size_t next = 0;  // the first ID not yet read
    while (next < ids.size()) {
        if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return failed();
        const auto deadline = std::chrono::steady_clock::now() + kMaxReadHold;
        for (int count = 1; next < ids.size() && std::chrono::steady_clock::now() < deadline;) {
            // The run of consecutive IDs ids[first..last].
            const std::size_t first = next;
            std::size_t last = first;
            while (last + 1 < ids.size() && ids[last + 1] == ids[last] + 1) ++last;
            sqlite3_bind_int64(select.get(), 1, ids[next] - 1);
            sqlite3_bind_int64(select.get(), 2, ids[last]);
            for (;; ++count) {
                const int rc = sqlite3_step(select.get());
                if (rc == SQLITE_DONE) {
                    next = last + 1;
                    break;
                }
                if (rc != SQLITE_ROW) return failed();
                // IDs of the run that are gone (the server purged them meanwhile) are simply not there.
                const sqlite3_int64 id = sqlite3_column_int64(select.get(), 0);
                next = first + static_cast<std::size_t>(id - ids[first]) + 1;
                if (Session session; takeRow(select.get(), false, clients, modules, filter, data.skipped, session))
                    data.sessions.push_back(session);
                if (count % kRowsBetweenClockChecks == 0 && std::chrono::steady_clock::now() >= deadline) break;
            }
            sqlite3_reset(select.get());
        }
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return failed();
    }
    return true;
}

// The rows of a PostgreSQL database, in one COPY: one statement is one snapshot, and the server's writers never
// wait for a reader there, so the whole table is read at once. The same rows as from SQLite, in the same
// order: through the indexes (a period that reaches past the earliest END), the open rows and then the ended
// rows that end in or after the period, each in ID order; else the whole table in ID order.
bool readPostgres(const std::string& uri, UsageReader::Rows rows, const std::optional<UsageReader::Range>& range,
                  Names& clients, Names& modules, const RowFilter& filter, UsageData& data, std::string& reason) {
    pg::Connection connection(uri);
    if (!connection.open()) {
        reason = connection.error();
        return false;
    }
    const pg::Result probe = connection.execute(pgusagetable::kTableProbe);
    if (!probe.ok() || probe.rows() == 0) {
        reason = probe.ok() ? "no table LICENSE" : probe.error();
        return false;
    }
    bool indexed = rows == UsageReader::Rows::OpenOnly;
    if (!indexed && range) {
        // COPY takes no parameters: the period's start is a setting of the session that the statement reads.
        const pg::Result from = connection.execute(
            "SELECT set_config('tallykeep.read_from', $1::text, false), min(\"end\") < "
            "$1::text::timestamp FROM license WHERE \"end\" IS NOT NULL",
            {platform::utcText(static_cast<std::time_t>(range->begin))});
        if (!from.ok()) {
            reason = from.error();
            return false;
        }
        indexed = from.text(0, 1) == "t";
    }
    const char* select = rows == UsageReader::Rows::OpenOnly ? "WHERE \"end\" IS NULL ORDER BY id"
                         : indexed
                             ? "WHERE \"end\" IS NULL OR \"end\" >= current_setting('tallykeep.read_from')::timestamp "
                               "ORDER BY \"end\" IS NOT NULL, id"
                             : "ORDER BY id";
    using pgusagetable::timeText;
    const std::string copy = "COPY (SELECT id, client, pid, module, " + timeText("start") + ", " + timeText("\"end\"") +
                             ", " + timeText("timestamp") + " FROM license " + select + ") TO STDOUT";
    std::vector<pg::CopyField> fields;
    std::string scratch;
    const base::Status copied = connection.copyOut(copy.c_str(), [&](std::string_view line) {
        pg::splitCopyRow(line, fields, scratch);
        if (fields.size() != 7) {
            reason = "table LICENSE cannot be read: a row of " + std::to_string(fields.size()) + " columns";
            return false;
        }
        for (const pg::CopyField& field : fields) {
            if (field.text.size() > static_cast<std::size_t>(kLongestValue)) {
                reason = "string or blob too big";
                return false;
            }
        }
        const bool open = fields[5].null;
        RowValues row{fields[1].text, 0, fields[3].text, fields[4].text, fields[open ? 6 : 5].text};
        std::from_chars(fields[2].text.data(), fields[2].text.data() + fields[2].text.size(), row.pid);
        if (Session session; takeValues(row, open, clients, modules, filter, data.skipped, session))
            data.sessions.push_back(session);
        return true;
    });
    if (!copied.ok() && reason.empty()) reason = copied.message();
    return copied.ok();
}

}  // namespace

void reserveSessions(Sessions& sessions, std::size_t count) {
    if (count <= sessions.capacity()) return;
    sessions.reserve(count);
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHugePage = 2u << 20;
    const auto from = (reinterpret_cast<std::uintptr_t>(sessions.data()) + kHugePage - 1) & ~(kHugePage - 1);
    const auto to = reinterpret_cast<std::uintptr_t>(sessions.data() + count) & ~(kHugePage - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}

std::string shownSource(const std::string& path) { return pg::isUri(path) ? pg::redactedUri(path) : path; }

base::Status UsageReader::fail(const std::string& reason) const {
    return base::Status::failure(shownSource(path_) + ": " + reason);
}

base::Status UsageReader::open(sqlite::Connection& connection, Rows rows, const std::optional<Range>& range,
                               bool& indexed) const {
    // SQLite would report a missing file only as "unable to open database file"; say what is wrong.
    // A missing file is never created, and a folder or an unreadable file is said as such. Nor is a FIFO
    // or a device opened: SQLite would wait for a writer or read without end.
    if (base::Status readable = platform::readableFile(path_); !readable) return fail(readable.text());

    connection = sqlite::Connection(path_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!connection.open()) return fail(connection.error());
    setUpForReading(connection.get());

    {
        sqlite::Statement probe(connection.get(), usagetable::kTableProbe);
        if (!probe.prepared()) return fail(sqlite3_errmsg(connection.get()));
        const int rc = sqlite3_step(probe.get());
        if (rc == SQLITE_DONE) return fail("no table LICENSE");
        if (rc != SQLITE_ROW) return fail(sqlite3_errmsg(connection.get()));
    }
    // With the server's indexes, the open rows and the ended rows that can reach into the range, without
    // reading the rest.
    indexed = hasIndex(connection.get(), usagetable::kIndexOpen) &&
              (rows == Rows::OpenOnly || (range && hasIndex(connection.get(), usagetable::kIndexEnd) &&
                                          !endsAllWithin(connection.get(), *range)));
    return {};
}

base::Result<std::size_t> UsageReader::room(Rows rows, const std::optional<Range>& range) const {
    if (pg::isUri(path_)) return std::size_t{0};  // the sessions are added as the rows come
    sqlite::Connection connection;
    bool indexed = false;
    if (base::Status opened = open(connection, rows, range, indexed); !opened) return opened;
    return indexed || rows != Rows::All ? 0 : roomFor(idRange(connection.get()));
}

base::Status UsageReader::read(Rows rows, UsageData& data, std::optional<Range> range) {
    if (pg::isUri(path_)) {
        Names clients(data.clients), modules(data.modules);
        std::string reason;
        if (!readPostgres(path_, rows, range, clients, modules, RowFilter{site_, range}, data, reason))
            return fail(reason);
        return {};
    }
    sqlite::Connection connection;
    bool indexed = false;
    if (base::Status opened = open(connection, rows, range, indexed); !opened) return opened;

    Names clients(data.clients), modules(data.modules);
    const RowFilter filter{site_, range, skip_, seen_};
    std::string reason;
    // Through the indexes, a row ended while we read is taken once, as the open row it was.
    if (indexed) {
        sqlite::Statement open(connection.get(), kOpenRows.c_str());
        if (!open.prepared())
            return fail(std::string("table LICENSE cannot be read: ") + sqlite3_errmsg(connection.get()));
        std::vector<sqlite3_int64> openIds;
        sqlite3_int64 lastId = LLONG_MIN;
        if (!readInRuns(
                connection.get(), open.get(), [&] { sqlite3_bind_int64(open.get(), 1, lastId); },
                [&] {
                    lastId = sqlite3_column_int64(open.get(), 0);
                    openIds.push_back(lastId);
                    if (Session session; takeRow(open.get(), true, clients, modules, filter, data.skipped, session))
                        data.sessions.push_back(session);
                },
                reason))
            return fail(reason);
        if (rows == Rows::OpenOnly) return {};

        // The ended rows' IDs from the index, then the rows in ID order, run by run of consecutive IDs: the
        // table is read in its own order (where the server added them in time order, a run is most of the
        // period), not seeked row by row in the order of END.
        std::vector<sqlite3_int64> ids;
        if (!endedIds(connection.get(), platform::utcText(static_cast<std::time_t>(range->begin)), openIds, ids,
                      reason))
            return fail(reason);
        reserveSessions(data.sessions, data.sessions.size() + ids.size());
        if (!readIds(connection.get(), ids, clients, modules, filter, data, reason)) return fail(reason);
        return {};
    }

    if (!readTable(path_, connection.get(), rows, clients, modules, filter, data, reason)) return fail(reason);
    return {};
}

base::Status readSites(const std::vector<std::string>& paths, UsageReader::Rows rows,
                       const std::optional<UsageReader::Range>& range, UsageData& data, std::vector<Skipped>& skipped,
                       const std::vector<std::string>& histories) {
    // The histories hold ended rows only: nothing for a look at the open ones.
    const auto historyOf = [&](std::size_t i) {
        return rows == UsageReader::Rows::All && i < histories.size() ? histories[i] : std::string();
    };
    std::size_t room = data.sessions.size();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        for (const std::string& path : {paths[i], historyOf(i)}) {
            if (path.empty()) continue;
            const auto more = UsageReader(path).room(rows, range);
            if (!more) return more.status();
            room += more.value();
        }
    }
    reserveSessions(data.sessions, std::min(room, static_cast<std::size_t>(kMaxReserved)));
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const Skipped before = data.skipped;
        const auto site = static_cast<std::uint16_t>(i);
        // The live database first, then its history without the IDs read already: a use moved meanwhile was
        // in the history before it left the live table, so it is read once, either here or there.
        std::vector<std::int64_t> seen;
        UsageReader live(paths[i], site);
        const std::string history = historyOf(i);
        if (!history.empty()) live.noteIds(seen);
        if (base::Status read = live.read(rows, data, range); !read) return read;
        if (!history.empty()) {
            std::sort(seen.begin(), seen.end());
            UsageReader old(history, site);
            old.skipIds(seen);
            if (base::Status read = old.read(rows, data, range); !read) return read;
        }
        skipped.push_back({data.skipped.badTime - before.badTime, data.skipped.endBeforeStart - before.endBeforeStart});
    }
    return {};
}

}  // namespace stats
