/*
 * Thin owners of SQLite handles. A Statement compiles its SQL once, marked persistent because it
 * is kept, and is bound, stepped and reset between runs. A Connection opens a database with the
 * caller's flags and keeps the open failure's message when no handle remains. Each frees its
 * handle in its destructor and hands it over on move, leaving null behind.
 */
#include "db/Sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace sqlite {

// On a failed prepare the statement stays null and prepareResult_ keeps SQLite's code; step() then
// answers SQLITE_MISUSE.
Statement::Statement(sqlite3* db, const char* sql)
    : prepareResult_(sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr)) {
    if (prepareResult_ != SQLITE_OK) {
        sqlite3_finalize(statement_);
        statement_ = nullptr;
    }
}

Statement::~Statement() { sqlite3_finalize(statement_); }

Statement::Statement(Statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)), prepareResult_(other.prepareResult_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(statement_);
        statement_ = std::exchange(other.statement_, nullptr);
        prepareResult_ = other.prepareResult_;
    }
    return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive the call.
bool Statement::bind(int index, std::string_view text) {
    return sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) ==
           SQLITE_OK;
}

// A pid above 2147483647 is stored as a negative number: 4294967295 becomes -1.
bool Statement::bind(int index, std::uint32_t pid) {
    return sqlite3_bind_int(statement_, index, static_cast<std::int32_t>(pid)) == SQLITE_OK;
}

int Statement::parameters() const { return sqlite3_bind_parameter_count(statement_); }

int Statement::step() { return statement_ ? sqlite3_step(statement_) : SQLITE_MISUSE; }

// Clearing the bindings as well keeps a value from carrying over into the next run.
void Statement::reset() {
    if (statement_ == nullptr) return;
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

// The view is SQLite's memory and holds only until the next step, reset or finalize; a NULL column
// gives an empty view.
std::string_view Statement::text(int column) const {
    auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return bytes ? std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                 : std::string_view();
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

Connection::Connection(const std::string& path, int flags) {
    // sqlite3_open_v2 may return a handle even when it fails, so the message is copied before that
    // handle is closed.
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        openError_ = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
    }
}

Connection::~Connection() { sqlite3_close(db_); }

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), openError_(std::move(other.openError_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        sqlite3_close(db_);
        db_ = std::exchange(other.db_, nullptr);
        openError_ = std::move(other.openError_);
    }
    return *this;
}

std::string Connection::error() const { return db_ ? sqlite3_errmsg(db_) : openError_; }

bool Connection::execute(const char* sql) {
    return db_ != nullptr && sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool Connection::autocommit() const { return db_ == nullptr || sqlite3_get_autocommit(db_) != 0; }

}  // namespace sqlite
