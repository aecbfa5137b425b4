#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: a plain build, then the same tests under
# AddressSanitizer with UndefinedBehaviorSanitizer, and under ThreadSanitizer.
#   scripts/test.sh           everything
#   scripts/test.sh --quick   the plain build only
# The full run also builds the Debian packages with dpkg-buildpackage, checks them with lintian and, as root,
# installs, runs and purges the server's (scripts/test-package.sh), and runs the request fuzzer for 60 seconds
# (scripts/fuzz.sh); both run beside the sanitizer builds, their output in build/package.log and
# build/fuzz.log. At the end each phase's wall-clock and CPU time is printed.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
# The end-to-end tests spend most of their time waiting for the programs they start and for timers, so
# twice as many run at once as there are cores.
test_jobs=$((2 * jobs))

work=$(mktemp -d /tmp/tallykeep-test-XXXXXX)
background=()
finish() {
    # Nothing of this run goes on after it: the package test may be installing packages.
    for pid in "${background[@]}"; do wait "$pid" 2>/dev/null || true; done
    if [ -s "$work/phases" ]; then
        echo "Time per phase (the package test and the fuzzer run beside the sanitizer builds):"
        sed 's/^/  /' "$work/phases"
    fi
    rm -rf "$work"
}
trap finish EXIT

# CPU seconds (user and system) of the finished child processes of the shell that ran the builtin times
# into file (not of a subshell: its children are its own).
cpu_seconds() { tail -1 "$1" | tr 'ms' '  ' | awk '{print int($1 * 60 + $2 + $3 * 60 + $4)}'; }
# Runs a command as the phase named; its wall-clock and CPU time go to the summary.
phase() {
    local name=$1
    shift
    local wall_from=$SECONDS cpu_from file=$work/times.$BASHPID
    times >"$file"
    cpu_from=$(cpu_seconds "$file")
    "$@"
    times >"$file"
    printf '%-14s %6d s wall %7d s CPU\n' "$name" $((SECONDS - wall_from)) $(($(cpu_seconds "$file") - cpu_from)) \
        >>"$work/phases"
}
# The same in the background, its output into log; waited for by await.
declare -A pids logs
beside() {
    local name=$1 log=$2
    shift 2
    phase "$name" "$@" >"$log" 2>&1 &
    pids[$name]=$!
    logs[$name]=$log
    background+=($!)
}
await() {
    local name=$1
    if ! wait "${pids[$name]}"; then
        tail -40 "${logs[$name]}" >&2
        echo "FAIL: $name (log: ${logs[$name]})" >&2
        exit 1
    fi
    echo "$name: passed (log: ${logs[$name]})"
}

build() {
    local dir=$1
    shift
    # Unity builds (16 sources a compiler run): the headers every test file shares (gtest, httplib, Qt) are
    # read once a batch instead of once a file, which halves the sanitizer builds' CPU time.
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON \
        -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}
run_tests() { ctest --test-dir "$1" --output-on-failure -j "$test_jobs" --timeout 300; }

phase dependencies scripts/install-deps.sh
# Line tables (-g1) are all a failing test's backtrace needs; full debug information doubles the compile.
phase "build plain" build build -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
phase "test plain" run_tests build
if [ "${1:-}" != "--quick" ]; then
    # With line tables only (-g1) the package build compiles in about half the time; its binaries are only
    # installed, run and purged here, and the debug packages still hold symbols, as lintian wants.
    beside package build/package.log env DEB_CXXFLAGS_APPEND=-g1 scripts/test-package.sh build/package
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    phase "build asan" build build-asan -DTALLYKEEP_SANITIZE=address,undefined
    phase "test asan" run_tests build-asan
    beside fuzz build/fuzz.log scripts/fuzz.sh 60
    phase "build tsan" build build-tsan -DTALLYKEEP_SANITIZE=thread
    phase "test tsan" run_tests build-tsan
    await package
    await fuzz
fi
