#!/usr/bin/env bash
# Builds the programs and the benchmarks, then runs the program against a baseline server that does only
# the work every request must do, the daemon beside the desktop program and the baseline, and the daemon on
# a PostgreSQL cluster of its own against pgbench, and prints the tables (Markdown) on standard output.
# Several minutes; the backup row writes a database of 1 GB.
#   scripts/bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target Tallykeep tallykeepd server_bench
build/bench/server_bench build/Tallykeep
echo
build/bench/server_bench build/Tallykeep --daemon build/tallykeepd
build/bench/server_bench build/Tallykeep --daemon build/tallykeepd --backup | tail -n +3
echo
build/bench/server_bench build/tallykeepd --postgres
