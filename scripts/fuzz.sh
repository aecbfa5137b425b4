#!/usr/bin/env bash
# Builds the request fuzzer (clang, libFuzzer, ASan/UBSan; the core without Qt, in build-fuzz) and runs
# it for the given number of seconds (60 by default) from the seed corpus in fuzz/corpus. New inputs
# collect in build-fuzz/corpus, crashes as crash-* files in build-fuzz.
#   scripts/fuzz.sh          60 seconds
#   scripts/fuzz.sh 3600     an hour
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DTALLYKEEP_BUILD_APP=OFF -DTALLYKEEP_BUILD_TESTS=OFF -DTALLYKEEP_FUZZ=ON >/dev/null
cmake --build build-fuzz --target request_fuzzer
mkdir -p build-fuzz/corpus
cd build-fuzz
# -close_fd_mask=1: the store's "No matching module found." lines on standard output are noise here.
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} fuzz/request_fuzzer -max_total_time="$seconds" -max_len=1024 \
    -close_fd_mask=1 -print_final_stats=1 corpus ../fuzz/corpus
