#pragma once

// Small usage databases for the statistics tests: a temporary folder holding license.db with table LICENSE
// exactly as the server creates it, filled row by row.

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/UsageTable.h"

namespace statstest {

struct Row {
    std::string client;
    int pid;
    std::string module;
    std::string start;
    std::optional<std::string> end;  // NULL while open
    std::string timestamp;           // the last confirmation
};

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/tallykeep-stats-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline constexpr const char* kCreateTable = usagetable::kCreateTable;

// Creates the database at `path` with the rows; SQL expressions (e.g. "datetime('now')") are allowed in the
// time fields when `sqlTimes` is set, else they are bound as text.
inline bool writeDatabase(const std::string& path, const std::vector<Row>& rows, bool sqlTimes = false) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
    bool ok = sqlite3_exec(db, kCreateTable, nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (const Row& row : rows) {
        const std::string times =
            sqlTimes ? row.start + ", " + (row.end ? *row.end : "NULL") + ", " + row.timestamp : "?4, ?5, ?6";
        const std::string sql =
            "INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, START, END, TIMESTAMP) VALUES (?1, ?2, ?3, 1, " + times +
            ")";
        sqlite3_stmt* statement = nullptr;
        ok = ok && sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK;
        if (!ok) break;
        sqlite3_bind_text(statement, 1, row.client.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(statement, 2, row.pid);
        sqlite3_bind_text(statement, 3, row.module.c_str(), -1, SQLITE_TRANSIENT);
        if (!sqlTimes) {
            sqlite3_bind_text(statement, 4, row.start.c_str(), -1, SQLITE_TRANSIENT);
            if (row.end) sqlite3_bind_text(statement, 5, row.end->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(statement, 6, row.timestamp.c_str(), -1, SQLITE_TRANSIENT);
        }
        ok = sqlite3_step(statement) == SQLITE_DONE;
        sqlite3_finalize(statement);
    }
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// An ended use.
inline Row endedUse(std::string client, int pid, std::string module, std::string start, std::string end) {
    return {std::move(client), pid, std::move(module), std::move(start), end, end};
}

// An open use, last confirmed at `confirmed`.
inline Row openUse(std::string client, int pid, std::string module, std::string start, std::string confirmed) {
    return {std::move(client), pid, std::move(module), std::move(start), std::nullopt, std::move(confirmed)};
}

}  // namespace statstest
