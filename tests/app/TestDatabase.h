#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

// A second connection to a usage database, for tests that look into it or get in its way.
class TestDatabase {
public:
    explicit TestDatabase(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
            sqlite3_close(db_);
            db_ = nullptr;
        }
    }
    ~TestDatabase() { sqlite3_close(db_); }
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    bool open() const { return db_ != nullptr; }

    // True when every statement of sql ran.
    bool exec(const std::string& sql) {
        return db_ != nullptr && sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    // Every row of a query, its columns joined by '|' (NULL as "NULL").
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> result;
        sqlite3_stmt* statement = nullptr;
        if (db_ == nullptr || sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement);
            return result;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::string row;
            for (int column = 0; column < sqlite3_column_count(statement); ++column) {
                if (column > 0) row += '|';
                auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
                row += text != nullptr ? text : "NULL";
            }
            result.push_back(row);
        }
        sqlite3_finalize(statement);
        return result;
    }

private:
    sqlite3* db_ = nullptr;
};
