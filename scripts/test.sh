#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: a plain build, then the same tests under
# AddressSanitizer with UndefinedBehaviorSanitizer, and under ThreadSanitizer.
#   scripts/test.sh           everything
#   scripts/test.sh --quick   the plain build only
# The full run also builds the Debian packages with dpkg-buildpackage, checks them with lintian and, as root,
# installs, runs and purges the server's (scripts/test-package.sh), and ends with 60 seconds of the request fuzzer (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
run() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}

run build
if [ "${1:-}" != "--quick" ]; then
    scripts/test-package.sh build/package
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    run build-asan -DTALLYKEEP_SANITIZE=address,undefined
    run build-tsan -DTALLYKEEP_SANITIZE=thread
    scripts/fuzz.sh 60
fi
