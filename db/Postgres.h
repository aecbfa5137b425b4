#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Status.h"

struct pg_conn;
struct pg_result;

// A small wrapper of libpq for the usage records kept in PostgreSQL. Statements take their values as
// parameters only (a name that arrives over the network is never part of a statement's text). A URI may
// carry a password: it is never shown as given, only as redactedUri() makes it; libpq's own messages
// never hold it. Passwords belong in ~/.pgpass or the file PGPASSFILE names.
namespace pg {

// True for a text in libpq's URI form (postgresql://... or postgres://...).
bool isUri(std::string_view text);
// The URI with the password of its user part and any password parameter replaced by "***", to be shown
// in a message or a log.
std::string redactedUri(std::string_view uri);

// The outcome of one statement, cleared by its destructor.
class Result {
public:
    Result() = default;
    // Takes over result; message is the connection's, for a statement that yielded no result at all.
    Result(pg_result* result, std::string message);
    ~Result();
    Result(Result&& other) noexcept;
    Result& operator=(Result&& other) noexcept;
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;

    // The statement worked (a command, rows, or the start of a COPY).
    bool ok() const;
    // The server's message of a failure, as one line.
    std::string error() const;
    // The five-character SQLSTATE of a failure; empty when there is none (the connection went away).
    std::string sqlState() const;
    int rows() const;
    // Rows the command changed: INSERT, UPDATE, DELETE.
    std::int64_t affected() const;
    bool isNull(int row, int column) const;
    // The value in text form; empty for NULL.
    std::string_view text(int row, int column) const;

private:
    pg_result* result_ = nullptr;
    std::string message_;
};

// One connection, closed by its destructor. Used by one thread at a time.
class Connection {
public:
    Connection() = default;
    // conninfo is a URI or libpq's "key=value" form; the multi-host form with target_session_attrs
    // works as libpq does it. Unless conninfo says otherwise, connecting gives up after 5 seconds, and a
    // server that stops answering is given up after 10 seconds (TCP keepalives, tcp_user_timeout). open()
    // tells whether it worked, error() why not.
    explicit Connection(const std::string& conninfo);
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool open() const;
    // False once the server is gone (or the connection never opened): what follows needs a new one.
    bool lost() const;
    // The value libpq uses for the connection keyword (connect_timeout, say); empty when it has none.
    std::string setting(const char* keyword) const;
    // libpq's message for the last failure on this connection, as one line.
    std::string error() const;
    // True outside a transaction.
    bool idle() const;
    // Takes in what the server sent while nothing was asked (a session it ended says so, then closes),
    // without waiting; false once that shows the connection lost.
    bool stillUp();

    // One statement with text parameters $1, $2...
    Result execute(const char* sql, const std::vector<std::string>& parameters = {});
    // Several statements without parameters, each on its own unless the text makes a transaction.
    base::Status executeScript(const char* sql);
    // Prepares sql as the statement `name` of this connection; run() runs it.
    base::Status prepare(const char* name, const char* sql);
    Result run(const char* name, const std::vector<std::string>& parameters);
    // One statement of a pipeline: a statement prepared as `name`, or (unprepared) the text `name`.
    struct Statement {
        const char* name;
        bool prepared;
        std::vector<std::string> parameters;
    };
    // Sends every statement at once and then reads their results, one Result per statement in order: one
    // exchange with the server instead of one per statement (libpq's pipeline mode). From a statement that
    // fails on, the server runs none of the rest: their Results are not ok(), without a SQLSTATE. A
    // connection lost part way leaves the Results not received not ok() and lost() true.
    std::vector<Result> pipeline(std::span<const Statement> statements);
    // Runs a COPY ... TO STDOUT and hands every row (text format, without its line break) to row, which
    // returns false to stop the reading with that failure.
    base::Status copyOut(const char* sql, const std::function<bool(std::string_view row)>& row);

private:
    pg_conn* connection_ = nullptr;
    // Why the connection was let go, when it was (a pipeline that could not be left).
    std::string droppedBecause_;
};

// The fields of one row of COPY's text format: tab-separated, \N for NULL (as nullptr data), backslash
// escapes decoded. The views point into scratch, which holds the decoded bytes.
struct CopyField {
    bool null = false;
    std::string_view text;
};
void splitCopyRow(std::string_view row, std::vector<CopyField>& fields, std::string& scratch);

}  // namespace pg
