#!/usr/bin/env bash
# Builds the program and the benchmarks, then runs the program against a baseline server that does only
# the work every request must do, and prints the table (Markdown) on standard output. A few minutes.
#   scripts/bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target Tallykeep server_bench
build/bench/server_bench build/Tallykeep
