#pragma once

#include "daemon/CommandLine.h"

// The usage server as a system service: takes the installation folder's lock, starts the usage service,
// tells systemd it is ready once the port listens, keeps its status line current, pings the watchdog
// while the accept loop and the store's writer turn, removes old daily logs, reloads on SIGHUP and stops
// cleanly on SIGINT, SIGTERM and SIGQUIT. Runs on the calling thread (the main thread) until the stop.
//
// With a PostgreSQL database it first stands by until it holds the database's site lock: ready for systemd,
// its status listener up, the usage port not listened on.
//
// The exit code: 0 after a clean stop; 1 when the folder is served by another process, the port cannot
// be listened on, the database cannot be used, another server took the database over, or acknowledged
// writes were lost at the exit.
int runDaemon(const DaemonOptions& options);
