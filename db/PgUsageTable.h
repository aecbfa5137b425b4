#pragma once

#include <string>

// Table license in PostgreSQL: the same rows as the SQLite table LICENSE (db/UsageTable.h), with typed
// columns. Times are UTC without a time zone, so that they read back as the texts the store wrote.
namespace pgusagetable {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS license (id bigserial PRIMARY KEY, client text NOT NULL, pid bigint NOT NULL, "
    "module text NOT NULL, ncores int NOT NULL, start timestamp NOT NULL, \"end\" timestamp, "
    "timestamp timestamp NOT NULL)";
// The same indexes as the SQLite table's, for the same lookups: by client and process, the open records in
// table order, the ended records by end for a report of the last days.
constexpr const char* kCreateIndexes =
    "CREATE INDEX IF NOT EXISTS license_client_pid ON license (client, pid);"
    "CREATE INDEX IF NOT EXISTS license_open ON license (id) WHERE \"end\" IS NULL;"
    "CREATE INDEX IF NOT EXISTS license_end ON license (\"end\") WHERE \"end\" IS NOT NULL;";
// One row when the database has table license, none when it has not.
constexpr const char* kTableProbe =
    "SELECT 1 FROM pg_catalog.pg_tables WHERE tablename = 'license' AND "
    "schemaname = ANY (current_schemas(false))";
// A time column as the store writes times, "YYYY-MM-DD HH:MM:SS", whatever the session's DateStyle.
inline std::string timeText(const std::string& column) { return "to_char(" + column + ", 'YYYY-MM-DD HH24:MI:SS')"; }

}  // namespace pgusagetable
