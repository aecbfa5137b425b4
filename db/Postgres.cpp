/*
 * Wraps libpq for the usage records. A Connection opens with short timeouts filled in where
 * libpq's defaults do not already set them. It runs statements plain, prepared, pipelined or as a
 * COPY out, and hands back each outcome as a Result that owns libpq's result and clears it.
 * libpq's messages are folded to one line, and redactedUri masks the passwords in a connection
 * text. A Connection whose pipeline cannot be ended lets its libpq connection go and keeps the
 * reason, so later calls fail with it. splitCopyRow decodes the rows copyOut delivers into fields
 * that point into a caller's buffer.
 */
#include "db/Postgres.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace pg {
namespace {

// libpq's messages as one line: a message is a line of a log or of the statistics tool's error, and libpq
// writes a hint on a line of its own, indented with a tab.
std::string oneLine(const char* message) {
    // Line breaks, carriage returns and tabs become at most one space, and trailing spaces are
    // dropped: "ERROR: x\n\tHINT: y\n" gives "ERROR: x HINT: y". A null message gives an empty
    // text.
    std::string text;
    for (const char* c = message ? message : ""; *c != '\0'; ++c) {
        if (*c == '\n' || *c == '\r' || *c == '\t') {
            if (!text.empty() && text.back() != ' ') text.push_back(' ');
        } else {
            text.push_back(*c);
        }
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// The two URI prefixes libpq accepts; isUri compares a text's start with each.
constexpr std::string_view kSchemes[] = {"postgresql://", "postgres://"};

// Replaces the value of every `password=` parameter from `from` on: up to `end` characters in a URI's
// query, up to white space (or the closing quote) in the key=value form.
void redactParameters(std::string& text, std::size_t from, bool uri) {
    // A match counts only as a key: at the start, after '&' or '?' in a URI, or after a space,
    // tab, newline or '?' otherwise, so "mypassword=x" stays. Key=value text may have spaces
    // around '=', a URI none. Example: "host=h password = 'a b' dbname=d" becomes "host=h password
    // = *** dbname=d", and the query "password=s&a=b" becomes "password=***&a=b".
    for (std::size_t at = text.find("password", from); at != std::string::npos; at = text.find("password", at + 1)) {
        const bool startsKey = at == 0 || text[at - 1] == (uri ? '&' : ' ') || text[at - 1] == '?' ||
                               (!uri && (text[at - 1] == '\t' || text[at - 1] == '\n'));
        std::size_t value = at + 8;
        while (!uri && value < text.size() && text[value] == ' ') ++value;
        if (!startsKey || value >= text.size() || text[value] != '=') continue;
        ++value;
        while (!uri && value < text.size() && text[value] == ' ') ++value;
        std::size_t end = value;
        if (uri) {
            while (end < text.size() && text[end] != '&') ++end;
        } else if (end < text.size() && text[end] == '\'') {
            // A quoted value runs to the next quote not escaped by a backslash, and its closing
            // quote is replaced too; an unclosed quote runs to the text's end.
            for (++end; end < text.size() && text[end] != '\''; ++end)
                if (text[end] == '\\') ++end;
            end = std::min(end + 1, text.size());
        } else {
            while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n') ++end;
        }
        text.replace(value, end - value, "***");
    }
}

}  // namespace

bool isUri(std::string_view text) {
    for (std::string_view scheme : kSchemes)
        if (text.substr(0, scheme.size()) == scheme) return true;
    return false;
}

std::string redactedUri(std::string_view uri) {
    std::string text(uri);
    if (!isUri(uri)) {
        redactParameters(text, 0, false);
        return text;
    }
    const std::size_t from = text.find("://") + 3;
    const std::size_t authorityEnd = std::min(text.find_first_of("/?", from), text.size());
    const std::size_t at = text.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at != std::string::npos && at >= from) {
        const std::size_t colon = text.find(':', from);
        if (colon != std::string::npos && colon < at) text.replace(colon + 1, at - colon - 1, "***");
    }
    const std::size_t query = text.find('?', from);
    if (query != std::string::npos) redactParameters(text, query, true);
    return text;
}

Result::Result(pg_result* result, std::string message) : result_(result), message_(std::move(message)) {}

// A moved-from Result holds null, which PQclear ignores.
Result::~Result() { PQclear(result_); }

Result::Result(Result&& other) noexcept
    : result_(std::exchange(other.result_, nullptr)), message_(std::move(other.message_)) {}

Result& Result::operator=(Result&& other) noexcept {
    if (this != &other) {
        PQclear(result_);
        result_ = std::exchange(other.result_, nullptr);
        message_ = std::move(other.message_);
    }
    return *this;
}

// PGRES_COPY_OUT counts as working because copyOut checks the COPY statement's first result with
// ok().
bool Result::ok() const {
    if (result_ == nullptr) return false;
    const ExecStatusType status = PQresultStatus(result_);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_COPY_OUT;
}

// The server's or libpq's message comes first; without one, the connection's message taken when
// the Result was made, then "no result". executeScript relies on that last text to tell a missing
// result from a failed one.
std::string Result::error() const {
    if (result_ != nullptr) {
        std::string text = oneLine(PQresultErrorMessage(result_));
        if (!text.empty()) return text;
    }
    return message_.empty() ? std::string("no result") : message_;
}

std::string Result::sqlState() const {
    const char* state = result_ ? PQresultErrorField(result_, PG_DIAG_SQLSTATE) : nullptr;
    return state ? state : "";
}

int Result::rows() const { return result_ ? PQntuples(result_) : 0; }

// PQcmdTuples gives an empty text for a command without a count, which yields 0, as does a null
// Result.
std::int64_t Result::affected() const {
    const char* count = result_ ? PQcmdTuples(result_) : nullptr;
    return count && *count ? std::strtoll(count, nullptr, 10) : 0;
}

// A null Result counts as all NULL, so text() gives an empty view instead of reading from nothing.
bool Result::isNull(int row, int column) const { return result_ == nullptr || PQgetisnull(result_, row, column); }

// The view points into the libpq result and holds only until that result is cleared.
std::string_view Result::text(int row, int column) const {
    if (isNull(row, column)) return {};
    return std::string_view(PQgetvalue(result_, row, column),
                            static_cast<std::size_t>(PQgetlength(result_, row, column)));
}

Connection::Connection(const std::string& conninfo) {
    // The URI (or key=value text) is taken whole as the database name's expansion, so that every setting in
    // it counts; the program names itself to the server unless the URI names it otherwise. libpq takes the
    // keywords in order, the last value of each standing: the defaults before the expansion give way to
    // what the URI says, and none is given where the environment sets one (PGCONNECT_TIMEOUT, say), as a
    // PostgreSQL user expects. Without them a server that is gone (a machine lost, a cable pulled) is
    // noticed only when the kernel gives up after a quarter of an hour; with them, in seconds.
    struct Default {
        const char* keyword;
        const char* value;
    };
    static constexpr Default kDefaults[] = {{"connect_timeout", "5"},  {"keepalives", "1"},
                                            {"keepalives_idle", "5"},  {"keepalives_interval", "2"},
                                            {"keepalives_count", "3"}, {"tcp_user_timeout", "10000"}};
    // Keywords and values are parallel arrays, both ending in nullptr, as PQconnectdbParams
    // requires.
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    // PQconndefaults reports libpq's defaults, the environment's variables among them; the lambda
    // reads that list, so it is freed only after the loop.
    PQconninfoOption* const given = PQconndefaults();
    auto setElsewhere = [given](const char* keyword) {
        for (const PQconninfoOption* option = given; option != nullptr && option->keyword != nullptr; ++option) {
            if (std::strcmp(option->keyword, keyword) == 0) return option->val != nullptr && *option->val != '\0';
        }
        return false;
    };
    for (const Default& fallback : kDefaults) {
        if (setElsewhere(fallback.keyword)) continue;
        keywords.push_back(fallback.keyword);
        values.push_back(fallback.value);
    }
    PQconninfoFree(given);
    keywords.insert(keywords.end(), {"dbname", "fallback_application_name", nullptr});
    values.insert(values.end(), {conninfo.c_str(), "tallykeep", nullptr});
    // A null result means libpq could not allocate the connection; error() then says "out of
    // memory".
    connection_ = PQconnectdbParams(keywords.data(), values.data(), 1);
    // The server's notices ("already exists, skipping") are no failure: libpq would print them to stderr.
    if (connection_ != nullptr)
        PQsetNoticeProcessor(
            connection_, [](void*, const char*) {}, nullptr);
}

Connection::~Connection() { PQfinish(connection_); }

Connection::Connection(Connection&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), droppedBecause_(std::move(other.droppedBecause_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        PQfinish(connection_);
        connection_ = std::exchange(other.connection_, nullptr);
        droppedBecause_ = std::move(other.droppedBecause_);
    }
    return *this;
}

bool Connection::open() const { return connection_ != nullptr && PQstatus(connection_) == CONNECTION_OK; }

bool Connection::lost() const { return !open(); }

// PQconninfo lists the options in effect for this connection; the last matching entry with a value
// wins, and the list is freed before returning.
std::string Connection::setting(const char* keyword) const {
    if (connection_ == nullptr) return {};
    std::string value;
    PQconninfoOption* options = PQconninfo(connection_);
    for (const PQconninfoOption* option = options; option != nullptr && option->keyword != nullptr; ++option) {
        if (std::string_view(option->keyword) == keyword && option->val != nullptr) value = option->val;
    }
    PQconninfoFree(options);
    return value;
}

// A null connection reports why pipeline() dropped it, else "out of memory", the case in which
// PQconnectdbParams returns null.
std::string Connection::error() const {
    if (connection_ == nullptr) return droppedBecause_.empty() ? "out of memory" : droppedBecause_;
    return oneLine(PQerrorMessage(connection_));
}

// A null or broken connection (PQTRANS_UNKNOWN) also counts as idle: it has no transaction to
// finish.
bool Connection::idle() const {
    return connection_ == nullptr || PQtransactionStatus(connection_) == PQTRANS_IDLE ||
           PQtransactionStatus(connection_) == PQTRANS_UNKNOWN;
}

bool Connection::stillUp() {
    if (connection_ == nullptr) return false;
    // A FATAL message and the end of the connection may come in two reads.
    for (int read = 0; read < 2 && !lost(); ++read) {
        // PQconsumeInput does not block; it returns 0 when reading fails, and lost() turns true
        // once libpq has seen the connection closed.
        if (PQconsumeInput(connection_) != 1) break;
    }
    return !lost();
}

namespace {

// The pointers point into the strings of parameters and stay valid only while that vector is
// unchanged; each caller keeps both alive across its libpq call.
std::vector<const char*> values(const std::vector<std::string>& parameters) {
    std::vector<const char*> pointers;
    pointers.reserve(parameters.size());
    for (const std::string& parameter : parameters) pointers.push_back(parameter.c_str());
    return pointers;
}

}  // namespace

// Parameters go as text with no types given, so the server infers each from the statement; results
// come back as text (the last 0). The connection's message is taken after the call, for a null
// result.
Result Connection::execute(const char* sql, const std::vector<std::string>& parameters) {
    if (connection_ == nullptr) return Result(nullptr, error());
    const std::vector<const char*> pointers = values(parameters);
    pg_result* result = PQexecParams(connection_, sql, static_cast<int>(pointers.size()), nullptr, pointers.data(),
                                     nullptr, nullptr, 0);
    return Result(result, error());
}

// PQexec returns the last statement's result; a null one shows as "no result" and is replaced by
// the connection's message.
base::Status Connection::executeScript(const char* sql) {
    if (connection_ == nullptr) return base::Status::failure(error());
    Result result(PQexec(connection_, sql), {});
    if (!result.ok()) return base::Status::failure(result.error() == "no result" ? error() : result.error());
    return {};
}

// Prepared statements belong to the server session, so a new Connection has to prepare them again.
base::Status Connection::prepare(const char* name, const char* sql) {
    if (connection_ == nullptr) return base::Status::failure(error());
    Result result(PQprepare(connection_, name, sql, 0, nullptr), error());
    if (!result.ok()) return base::Status::failure(result.error());
    return {};
}

Result Connection::run(const char* name, const std::vector<std::string>& parameters) {
    if (connection_ == nullptr) return Result(nullptr, error());
    const std::vector<const char*> pointers = values(parameters);
    pg_result* result =
        PQexecPrepared(connection_, name, static_cast<int>(pointers.size()), pointers.data(), nullptr, nullptr, 0);
    return Result(result, error());
}

// failRest pads the results with not-ok Results carrying the connection's message until there is
// one per statement, then moves them out. Every return goes through it, so the count always
// matches statements.
std::vector<Result> Connection::pipeline(std::span<const Statement> statements) {
    std::vector<Result> results;
    results.reserve(statements.size());
    auto failRest = [&] {
        while (results.size() < statements.size()) results.emplace_back(nullptr, error());
        return std::move(results);
    };
    // Entering pipeline mode fails on a connection that is busy or not open.
    if (connection_ == nullptr || PQenterPipelineMode(connection_) != 1) return failRest();
    std::size_t sent = 0;
    for (const Statement& statement : statements) {
        const std::vector<const char*> pointers = values(statement.parameters);
        const int count = static_cast<int>(pointers.size());
        const int queued =
            statement.prepared
                ? PQsendQueryPrepared(connection_, statement.name, count, pointers.data(), nullptr, nullptr, 0)
                : PQsendQueryParams(connection_, statement.name, count, nullptr, pointers.data(), nullptr, nullptr, 0);
        // A statement that cannot be queued stops the sending; with fewer sent than given, no sync
        // is sent and nothing is read.
        if (queued != 1) break;
        ++sent;
    }
    // The sync ends the pipeline: the server answers everything sent before it, and after a failure skips
    // to it. Without it sent nothing is answered.
    const bool synced = sent == statements.size() && PQpipelineSync(connection_) == 1;
    if (synced) {
        // Each statement's result is followed by a null one; a connection that fails gives no more.
        while (results.size() < sent) {
            // Example with three statements where the second fails: an ok result, the failure,
            // then an aborted one for the third, each followed by a null that the inner loop
            // drains.
            pg_result* raw = PQgetResult(connection_);
            if (raw == nullptr) break;
            results.emplace_back(raw, error());
            while (!lost()) {
                pg_result* extra = PQgetResult(connection_);
                if (extra == nullptr) break;
                PQclear(extra);
            }
            if (lost()) break;
        }
        if (results.size() == sent && !lost()) {
            // The sync's own result is read and cleared at once; left unread, it would keep
            // leaving pipeline mode from working.
            const Result sync(PQgetResult(connection_), std::string());
        }
    }
    if (PQexitPipelineMode(connection_) != 1) {
        // Results are still owed (or the connection broke): it cannot be used for anything else.
        droppedBecause_ = lost() ? error() : "the connection's pipeline could not be ended";
        // From here connection_ is null, so later calls, failRest's padding among them, carry
        // droppedBecause_ as their error.
        PQfinish(connection_);
        connection_ = nullptr;
    }
    return failRest();
}

// Outcomes, checked in this order: a failure the server reports, a lost connection, then a stop
// asked for by row; otherwise success.
base::Status Connection::copyOut(const char* sql, const std::function<bool(std::string_view row)>& row) {
    if (connection_ == nullptr) return base::Status::failure(error());
    {
        // The COPY's first result is ok() in copy-out mode; the block clears it before the rows
        // are read.
        Result started(PQexec(connection_, sql), error());
        if (!started.ok()) return base::Status::failure(started.error());
    }
    base::Status stopped;
    for (;;) {
        char* buffer = nullptr;
        // With async 0 the call waits for a row. libpq allocates the buffer, and it is freed
        // whether or not row is called; after the first false, rows are freed without a call.
        const int length = PQgetCopyData(connection_, &buffer, 0);
        if (length < 0) break;  // -1: the copy is done; -2: failed, told by the result below
        std::string_view line(buffer, static_cast<std::size_t>(length));
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        const bool more = stopped.ok() && row(line);
        PQfreemem(buffer);
        // The rest of the copy is still read (and dropped): the connection is usable again only after it.
        if (!more && stopped.ok()) stopped = base::Status::failure("stopped");
    }
    base::Status status;
    // Results are read until a null one, so the connection leaves the COPY state; the first
    // failing result gives the message.
    for (pg_result* raw; (raw = PQgetResult(connection_)) != nullptr;) {
        Result result(raw, error());
        if (!result.ok() && status.ok()) status = base::Status::failure(result.error());
    }
    if (!status.ok()) return status;
    if (lost()) return base::Status::failure(error());
    return stopped;
}

// Fields are kept as offsets into scratch and turned into views only at the end. Example: the row
// a, tab, b\tc, tab, \N gives "a", "b" tab "c" and a null field; "\101" and "\x41" each decode to
// 'A' (1·64+0·8+1 = 65, 4·16+1 = 65).
void splitCopyRow(std::string_view row, std::vector<CopyField>& fields, std::string& scratch) {
    fields.clear();
    scratch.clear();
    scratch.reserve(row.size());  // decoded bytes are never more: the views below stay valid
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::size_t fieldStart = 0;
    bool null = false;
    auto finish = [&] {
        // A null field records npos as its start.
        spans.emplace_back(null ? std::string::npos : fieldStart, scratch.size() - fieldStart);
        fieldStart = scratch.size();
        null = false;
    };
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    auto hex = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    for (std::size_t i = 0; i < row.size(); ++i) {
        const char c = row[i];
        if (c == '\t') {
            finish();
            continue;
        }
        // A backslash that ends the row is kept as a plain byte.
        if (c != '\\' || i + 1 == row.size()) {
            scratch.push_back(c);
            continue;
        }
        const char e = row[++i];
        switch (e) {
            case 'N':
                null = true;
                break;
            case 'b':
                scratch.push_back('\b');
                break;
            case 'f':
                scratch.push_back('\f');
                break;
            case 'n':
                scratch.push_back('\n');
                break;
            case 'r':
                scratch.push_back('\r');
                break;
            case 't':
                scratch.push_back('\t');
                break;
            case 'v':
                scratch.push_back('\v');
                break;
            // Up to two hex digits follow \x; with none, the x itself is kept: "\xg" gives "xg".
            case 'x': {
                int value = 0, digits = 0;
                while (digits < 2 && i + 1 < row.size() && hex(row[i + 1]) >= 0)
                    value = value * 16 + hex(row[++i]), ++digits;
                scratch.push_back(digits ? static_cast<char>(value) : 'x');
                break;
            }
            default:
                // Up to three octal digits, e being the first; any other escaped byte stands for
                // itself, so "\\" gives one backslash.
                if (octal(e)) {
                    int value = e - '0';
                    for (int digits = 1; digits < 3 && i + 1 < row.size() && octal(row[i + 1]); ++digits)
                        value = value * 8 + (row[++i] - '0');
                    scratch.push_back(static_cast<char>(value));
                } else {
                    scratch.push_back(e);
                }
        }
    }
    // The last field has no tab after it, so an empty row still yields one empty, non-null field.
    finish();
    for (const auto& [at, size] : spans)
        fields.push_back(at == std::string::npos ? CopyField{true, {}}
                                                 : CopyField{false, std::string_view(scratch).substr(at, size)});
}

}  // namespace pg
