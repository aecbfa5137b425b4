#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Status.h"
#include "stats/TimeText.h"

namespace sqlite {
class Connection;
}

namespace stats {

// One LICENSE row as a session. Names are indices into UsageData's name lists. 32 bytes, so that ten million
// sessions fit in 320 MB: times are 40-bit (years 0000 to 9999 need 39 bits and a sign), and `open` and `site`
// share the spare bits of `end`'s word.
struct Session {
    std::uint32_t client = 0;
    std::uint32_t module = 0;
    std::int64_t pid = 0;
    Seconds start : 40 = 0;
    Seconds end : 40 = 0;  // END, or the last confirmation while the row is open
    bool open : 1 = false;
    std::uint16_t site : 15 = 0;  // which database it came from
};
static_assert(sizeof(Session) == 32);

// Rows that could not be used, by reason.
struct Skipped {
    std::uint64_t badTime = 0;         // START, or END / TIMESTAMP, not a "YYYY-MM-DD HH:MM:SS" time
    std::uint64_t endBeforeStart = 0;  // END (or the last confirmation) before START
    std::uint64_t total() const { return badTime + endBeforeStart; }
};

// std::allocator, except that resize() leaves the sessions it adds unwritten: the reader sets aside room for a
// whole table and fills it on two threads, and ten million sessions are not first zeroed on one.
template <typename T>
struct UnwrittenAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UnwrittenAllocator<U>;
    };
    UnwrittenAllocator() = default;
    template <typename U>
    UnwrittenAllocator(const UnwrittenAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U*) noexcept {}
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};
using Sessions = std::vector<Session, UnwrittenAllocator<Session>>;

// Room for `count` sessions. A large list asks for huge pages (where the system has them), so that filling
// it costs a few hundred page faults instead of a hundred thousand.
void reserveSessions(Sessions& sessions, std::size_t count);

struct UsageData {
    std::vector<std::string> clients;  // distinct client names, in order of first appearance
    std::vector<std::string> modules;  // distinct module names, in order of first appearance
    Sessions sessions;
    Skipped skipped;
};

// Reads the usage database without ever writing to it: the file is opened read-only, and the rows are read
// in short runs, each its own read transaction of at most kMaxReadHold, so the server's writes are never
// held up for long; a busy timeout covers the server's own short writes. Several databases can be read into
// one UsageData, each as a site: names are shared, Session::site tells them apart. A large table read in
// full is read by two connections at once (two threads), each over half the IDs.
//
// A path in PostgreSQL's URI form (postgresql://...) names a PostgreSQL database with the same rows in its
// table license; it is read in one COPY, and shown without its password.
class UsageReader {
public:
    enum class Rows { All, OpenOnly };

    // Instants [begin, end): only rows that can overlap them are wanted.
    struct Range {
        Seconds begin = 0;
        Seconds end = 0;
    };

    explicit UsageReader(std::string path, std::uint16_t site = 0) : path_(std::move(path)), site_(site) {}

    // Success with the rows added to `data`; else a failure naming the path and the reason. With `range`,
    // rows that end before it or start after it are left out: when the server's index on END is there, they
    // are not even read (only the open rows and those ending within or after the range are), else they are
    // read and dropped. Skipped rows are counted among the rows read.
    base::Status read(Rows rows, UsageData& data, std::optional<Range> range = std::nullopt);
    // The sessions read() will set aside room for at once, as far as the database tells before it is read
    // (none when it is read through the server's indexes); a failure as read() would give at its start.
    base::Result<std::size_t> room(Rows rows, const std::optional<Range>& range) const;
    // The ID of every row read is added to ids (which must outlive the read).
    void noteIds(std::vector<std::int64_t>& ids) { seen_ = &ids; }
    // Rows whose ID is in ids (sorted) are left out, as read already elsewhere.
    void skipIds(const std::vector<std::int64_t>& ids) { skip_ = &ids; }

private:
    base::Status fail(const std::string& reason) const;
    // Opens the database, checks that it has the table, and tells whether it is read through the indexes.
    base::Status open(sqlite::Connection& connection, Rows rows, const std::optional<Range>& range,
                      bool& indexed) const;

    std::string path_;
    std::uint16_t site_ = 0;
    std::vector<std::int64_t>* seen_ = nullptr;
    const std::vector<std::int64_t>* skip_ = nullptr;
};

// A database of --db as a message names it: a path as it is, a PostgreSQL URI without its password.
std::string shownSource(const std::string& path);

// Reads database i of `paths` as site i, in order, into `data`, with room for all of them set aside at once
// (the session list is not copied again for each site); skipped[i] counts site i's skipped rows. With
// histories[i] not empty, that history database is read as part of site i, each use once by its ID (a
// look at the open rows leaves the histories out). Success, or the first failure.
base::Status readSites(const std::vector<std::string>& paths, UsageReader::Rows rows,
                       const std::optional<UsageReader::Range>& range, UsageData& data, std::vector<Skipped>& skipped,
                       const std::vector<std::string>& histories = {});

}  // namespace stats
