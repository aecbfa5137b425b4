#pragma once

// server_bench's PostgreSQL modes (PostgresBench.cpp):
//   server_bench build/tallykeepd --postgres     heartbeats against pgbench's single-row UPDATE
//   server_bench build/tallykeepd --takeover     kill -9 of the active server, the waiting one listening
namespace postgresbench {

// argv[1] is tallykeepd, argv[2] the mode; prints a Markdown table. 0, or 2 on a bad command line.
int run(int argc, char** argv);

}  // namespace postgresbench
