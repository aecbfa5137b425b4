#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "service/BackupWorker.h"
#include "status/StatusOptions.h"

// What the daemon's command line asks it to run with.
struct DaemonOptions {
    std::optional<StatusOptions> status;  // --status and the listener's other options
    std::string listenAddress;            // --listen ADDR; empty: every IPv4 interface
    std::string database;                 // --database URL, a PostgreSQL URI; empty: License/license.db
    BackupOptions backups;                // --backup-dir DIR --backup-every HOURS --backup-keep N
    std::optional<int> logKeepDays;       // --log-keep-days N; none: keep every daily log
};

// tallykeepd's command line: the one every program shares (answerCommandLine: --help, --version, the status
// listener's options) and the daemon's own --listen, --database, --backup-dir, --backup-every, --backup-keep and
// --log-keep-days, each as "--name VALUE" or "--name=VALUE".
//
// Returns the exit code when the command line was answered here: 0 after the help or the version on out,
// 2 after an unknown option or argument, or a bad value, with the usage on err. nullopt when the daemon
// runs, with options filled in.
std::optional<int> answerDaemonCommandLine(int argc, const char* const* argv, DaemonOptions& options,
                                           std::FILE* out = stdout, std::FILE* err = stderr);
