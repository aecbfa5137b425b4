#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the result as an administrator would: the layout,
# the desktop entry and the unit pass their validators, the installed program answers its command line
# and, started headless from the prefix on a temporary installation folder, answers a connect.
#   InstallTest.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail

build=$1
source=$2
version=$3

work=$(mktemp -d /tmp/tallykeep-install-XXXXXX)
pid=""
cleanup() {
    if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

# Layout.
expected=(
    bin/Tallykeep
    bin/tallykeepd
    etc/default/tallykeepd
    share/applications/tallykeep.desktop
    share/icons/hicolor/48x48/apps/tallykeep.png
    share/icons/hicolor/128x128/apps/tallykeep.png
    share/icons/hicolor/256x256/apps/tallykeep.png
    share/tallykeep/tallykeep.service
    share/tallykeep/grafana-dashboard.json
    share/tallykeep/tallykeep-alerts.yml
    share/tallykeep/alertmanager-tallykeep.yml
    share/doc/tallykeep/README.md
    share/man/man1/Tallykeep.1
    share/man/man8/tallykeepd.8
)
# The statistics tool lives in stats/; check it wherever that folder exists.
if [ -d "$source/stats" ]; then
    expected+=(bin/tallykeep-stats share/tallykeep/show_Statistics.sh share/man/man1/tallykeep-stats.1
        lib/systemd/system/tallykeep-report.service lib/systemd/system/tallykeep-report.timer)
fi
for file in "${expected[@]}"; do
    [ -f "$prefix/$file" ] || fail "missing $file"
done
[ -x "$prefix/bin/Tallykeep" ] || fail "bin/Tallykeep is not executable"
for size in 48 128 256; do
    file "$prefix/share/icons/hicolor/${size}x${size}/apps/tallykeep.png" | grep -q "PNG image data, $size x $size" ||
        fail "icon ${size}x${size} has the wrong size"
done
# The installed unit runs the installed daemon with the arguments of /etc/default/tallykeepd.
grep -qx 'ExecStart='"$prefix"'/bin/tallykeepd $ARGS' "$prefix/share/tallykeep/tallykeep.service" ||
    fail "the unit does not start $prefix/bin/tallykeepd"
grep -qx "Type=notify" "$prefix/share/tallykeep/tallykeep.service" || fail "the unit is not Type=notify"
grep -q '^ARGS=".*--backup-dir /var/lib/tallykeep/backup.*"$' "$prefix/etc/default/tallykeepd" ||
    fail "/etc/default/tallykeepd sets no backups"
grep -q '^ARGS=".*--log-keep-days 90.*"$' "$prefix/etc/default/tallykeepd" || fail "/etc/default/tallykeepd keeps every log"
# The arguments as the unit passes them are the daemon's: it refuses bad ones with exit 2.
# shellcheck disable=SC1091
code=0
# shellcheck disable=SC2086  # ARGS is several words, as the unit splits it
(. "$prefix/etc/default/tallykeepd" && "$prefix/bin/tallykeepd" $ARGS --bogus >/dev/null 2>"$work/err") || code=$?
[ "$code" -eq 2 ] && grep -q "unrecognised argument '--bogus'" "$work/err" || fail "the default ARGS are not the daemon's"

# Validators.
desktop-file-validate "$prefix/share/applications/tallykeep.desktop" || fail "desktop-file-validate"
# verify looks up the unit's man: documentation, which is installed under the prefix.
MANPATH=$prefix/share/man systemd-analyze verify "$prefix/share/tallykeep/tallykeep.service" || fail "systemd-analyze verify"
if [ -d "$source/stats" ]; then
    # The monthly report: the timer starts the service, which runs the installed tool on the daemon's folder.
    units=$prefix/lib/systemd/system
    MANPATH=$prefix/share/man systemd-analyze verify "$units/tallykeep-report.service" "$units/tallykeep-report.timer" ||
        fail "systemd-analyze verify of the report units"
    grep -qx 'ExecStart='"$prefix"'/bin/tallykeep-stats --monthly-report /var/lib/tallykeep/reports --keep [0-9]*' \
        "$units/tallykeep-report.service" || fail "the report unit does not run $prefix/bin/tallykeep-stats"
    grep -qx 'Persistent=true' "$units/tallykeep-report.timer" || fail "the report timer is not persistent"
    grep -q '^ARGS=".*--reports-dir /var/lib/tallykeep/reports.*"$' "$prefix/etc/default/tallykeepd" ||
        fail "/etc/default/tallykeepd does not serve the reports"
fi

# Command line: exit codes and texts.
program=$prefix/bin/Tallykeep
"$program" --help >"$work/out" 2>"$work/err" || fail "--help exited with $?"
grep -q '^Usage: Tallykeep \[--help | --version\]$' "$work/out" || fail "--help printed no usage"
[ ! -s "$work/err" ] || fail "--help wrote to standard error"
"$program" --version >"$work/out" 2>"$work/err" || fail "--version exited with $?"
[ "$(cat "$work/out")" = "Tallykeep $version" ] || fail "--version printed '$(cat "$work/out")'"
for bad in --bogus -x extra "--help --version" --status "--status 127.0.0.1:70000" "--status localhost:9529" \
    "--status-token-file /dev/null" "--status 127.0.0.1:9529 --status 127.0.0.1:9530"; do
    code=0
    # shellcheck disable=SC2086  # some cases are several words on purpose
    "$program" $bad >"$work/out" 2>"$work/err" || code=$?
    [ "$code" -eq 2 ] || fail "'$bad' exited with $code, not 2"
    [ ! -s "$work/out" ] || fail "'$bad' wrote to standard output"
    grep -q '^Usage: Tallykeep' "$work/err" || fail "'$bad' printed no usage on standard error"
done

if [ -d "$source/stats" ]; then
    "$prefix/bin/tallykeep-stats" --help >"$work/out" 2>&1 || fail "tallykeep-stats --help exited with $?"
fi

# Starts the installed program headless with the given environment on installation folder $1, whose options
# file it prepares with a free port, and checks that it answers a connect and ends on SIGTERM. Leaves its
# standard error in $work/run.err.
serve() {
    local folder=$1
    shift
    mkdir -p "$folder/License" "$work/runtime"
    chmod 700 "$work/runtime"
    # Below the range of outgoing connections' ports, which parallel tests use by the thousand; held, as the
    # other tests hold theirs, by a lock on the file named after it (until this script ends).
    local ports=${TMPDIR:-/tmp}/tallykeep-test-ports port
    mkdir -p "$ports"
    while :; do
        port=$((20000 + RANDOM % 12000))
        exec {port_lock}>>"$ports/$port"
        if flock -n "$port_lock" && ! nc -z 127.0.0.1 "$port" 2>/dev/null; then break; fi
        exec {port_lock}>&-
    done
    printf '{"info": {"port": %d}, "db": {"retentionDays": 100}}' "$port" >"$folder/License/lmoption.txt"
    (cd "$work" && exec env -u DISPLAY -u WAYLAND_DISPLAY -u MORLUN_TALLYKEEP QT_QPA_PLATFORM=offscreen \
        XDG_RUNTIME_DIR="$work/runtime" "$@" "$program" >"$work/run.out" 2>"$work/run.err") &
    pid=$!
    local reply=""
    for _ in $(seq 1 300); do
        reply=$(printf 'connect pc01 editor 4242' | nc -q1 127.0.0.1 "$port" 2>/dev/null || true)
        [ -n "$reply" ] && break
        kill -0 "$pid" 2>/dev/null || fail "the installed program ended early: $(cat "$work/run.err")"
        sleep 0.2
    done
    [ "$reply" = "connect" ] || fail "connect got '$reply'; stderr: $(cat "$work/run.err")"
    kill -TERM "$pid"
    local code=0
    wait "$pid" || code=$?
    pid=""
    [ "$code" -eq 0 ] || fail "SIGTERM ended the program with $code"
    [ -f "$folder/License/license.db" ] || fail "no database in $folder/License"
}

# On a temporary installation folder, from the prefix alone.
serve "$work/folder" MORLUN_TALLYKEEP="$work/folder"
grep -qx "Installation folder: $work/folder" "$work/run.err" || fail "folder not said: $(cat "$work/run.err")"

# With no installation folder named: the per-user data folder, with the delivered statistics script.
serve "$work/data/tallykeep" XDG_DATA_HOME="$work/data" HOME="$work/home"
grep -qx "Installation folder: $work/data/tallykeep (MORLUN_TALLYKEEP is not set)" "$work/run.err" ||
    fail "default folder not said: $(cat "$work/run.err")"
if [ -d "$source/stats" ]; then
    cmp -s "$prefix/share/tallykeep/show_Statistics.sh" "$work/data/tallykeep/License/show_Statistics.sh" ||
        fail "the per-user folder did not get the statistics script"
fi
[ ! -e "$work/home" ] || fail "XDG_DATA_HOME was not followed"

echo "install test passed"
