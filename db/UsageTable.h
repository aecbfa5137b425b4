#pragma once

// Table LICENSE, one row per use of a module by a client process, as every reader and writer of the usage
// database knows it.
namespace usagetable {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS LICENSE(ID INTEGER PRIMARY KEY AUTOINCREMENT,CLIENT TEXT NOT NULL,PID INT NOT "
    "NULL,MODULE TEXT NOT NULL,NCORES INT NOT NULL,START DATETIME DEFAULT CURRENT_TIMESTAMP,END "
    "DATETIME,TIMESTAMP DATETIME DEFAULT CURRENT_TIMESTAMP );";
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
