#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite {

// A prepared statement of one connection, prepared once and run many times: every run binds, steps and
// is reset, so that a finished statement never holds a lock on the file. Finalized by its destructor,
// which must run before its connection is closed. Used by one thread at a time.
class Statement {
public:
    Statement() = default;
    Statement(sqlite3* db, const char* sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool prepared() const { return statement_ != nullptr; }
    // The statement itself, for readers that step and read columns on their own.
    sqlite3_stmt* get() const { return statement_; }
    // SQLite's result code of the preparation.
    int prepareResult() const { return prepareResult_; }

    // Parameters are numbered from 1. A pid is stored as the signed 32-bit value of its pattern.
    bool bind(int index, std::string_view text);
    bool bind(int index, std::uint32_t pid);
    int parameters() const;
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    // Ready for the next run: the step's locks are let go and the bindings cleared.
    void reset();

    // Valid until the next step or reset.
    std::string_view text(int column) const;
    // The column as SQLite reads it as a 64-bit integer, as CAST(... AS INTEGER) does: text by its leading
    // digits, a fraction cut off, what lies beyond the range saturated.
    std::int64_t integer(int column) const;

private:
    sqlite3_stmt* statement_ = nullptr;
    int prepareResult_ = 0;
};

// Resets a statement on every path out of the scope that ran it.
class ResetOnExit {
public:
    explicit ResetOnExit(Statement& statement) : statement_(statement) {}
    ~ResetOnExit() { statement_.reset(); }
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;

private:
    Statement& statement_;
};

// An open connection to one database file, closed by its destructor.
class Connection {
public:
    Connection() = default;
    // flags as sqlite3_open_v2 takes them; open() tells whether it worked, error() why not.
    Connection(const std::string& path, int flags);
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool open() const { return db_ != nullptr; }
    sqlite3* get() const { return db_; }
    // SQLite's message for the last failure on this connection.
    std::string error() const;
    // Runs statements without results; false, with error() set, on the first that fails.
    bool execute(const char* sql);
    // True outside a transaction (also when SQLite ended one on its own after an error).
    bool autocommit() const;

private:
    sqlite3* db_ = nullptr;
    std::string openError_;
};

}  // namespace sqlite
