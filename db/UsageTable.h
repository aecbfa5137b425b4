#pragma once

#include <string_view>

// Table LICENSE, one row per use of a module by a client process, as every reader and writer of the usage
// database knows it.
namespace usagetable {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS LICENSE(ID INTEGER PRIMARY KEY AUTOINCREMENT,CLIENT TEXT NOT NULL,PID INT NOT "
    "NULL,MODULE TEXT NOT NULL,NCORES INT NOT NULL,START DATETIME DEFAULT CURRENT_TIMESTAMP,END "
    "DATETIME,TIMESTAMP DATETIME DEFAULT CURRENT_TIMESTAMP );";
// The history database beside the live one (License/license-history.db): the same table, the ended uses
// the retention moved out of the live table.
constexpr const char* kHistoryFileName = "license-history.db";
// One row when the database has table LICENSE, none when it has not.
constexpr const char* kTableProbe = "SELECT 1 FROM sqlite_master WHERE type='table' AND name='LICENSE';";
// The server ends an open record whose process has not confirmed it for this long; the statistics tool calls
// such a record stale.
constexpr int kStaleMinutes = 11;

// The indexes kCreateIndexes makes, by name, for readers that ask SQLite for one of them.
constexpr const char* kIndexClientPid = "LICENSE_CLIENT_PID";
constexpr const char* kIndexOpen = "LICENSE_OPEN";
constexpr const char* kIndexEnd = "LICENSE_END";

// Lookups by client and process (confirm, end, find the module) and the open records (loading them and
// both purges) would otherwise scan every record ever made. The open-record index is keyed by ID so that
// a scan of it still yields the records in table order. The index of ended records by END lets a report
// of the last days read only the rows that can reach into them; it holds no open record, so a connect
// never touches it. Creating them also upgrades an older database; the table's own definition stays as
// it is.
constexpr const char* kCreateIndexes =
    "CREATE INDEX IF NOT EXISTS LICENSE_CLIENT_PID ON LICENSE(CLIENT, PID);"
    "CREATE INDEX IF NOT EXISTS LICENSE_OPEN ON LICENSE(ID) WHERE END IS NULL;"
    "CREATE INDEX IF NOT EXISTS LICENSE_END ON LICENSE(END) WHERE END IS NOT NULL;";

// Whether kCreateIndexes creates the index of that name: the names above stay the ones it makes.
constexpr bool createsIndex(std::string_view name) {
    constexpr std::string_view kPrefix = "CREATE INDEX IF NOT EXISTS ";
    const std::string_view all = kCreateIndexes;
    for (auto at = all.find(kPrefix); at != std::string_view::npos; at = all.find(kPrefix, at + 1)) {
        const std::string_view rest = all.substr(at + kPrefix.size());
        if (rest.substr(0, name.size()) == name && rest.substr(name.size(), 1) == " ") return true;
    }
    return false;
}
static_assert(createsIndex(kIndexClientPid) && createsIndex(kIndexOpen) && createsIndex(kIndexEnd));

// Columns of LICENSE as SELECT * yields them.
enum Column {
    kId = 0,
    kClient = 1,
    kPid = 2,
    kModule = 3,
    kCores = 4,
    kStart = 5,
    kEnd = 6,
    kTimestamp = 7,
};

}  // namespace usagetable
