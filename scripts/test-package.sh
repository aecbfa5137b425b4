#!/usr/bin/env bash
# Builds the Debian packages the Debian way, from a copy of the sources as a fresh clone has them, and checks
# them: lintian (any error or warning fails), the contents and dependencies, then, as root, installs
# tallykeepd alone and checks that no Qt package came with it, verifies its unit, starts the daemon as the
# package's user on its folder, answers a connect, writes a report with the installed tallykeep-stats, and
# purges both.
#   scripts/test-package.sh [OUT_DIR]    keeps the packages, the .changes and the build log in OUT_DIR
# DEB_BUILD_OPTIONS is honoured (default "nocheck parallel=<cores>": the tests run in the trees of
# scripts/test.sh, and the package build configures none); TALLYKEEP_PACKAGES=DIR checks the packages an
# earlier run kept in DIR instead of building them. TALLYKEEP_SKIP_PACKAGE_INSTALL=1 stops after the
# contents; so does a machine without root or sudo, or one where tallykeepd is installed.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

work=$(mktemp -d /tmp/tallykeep-package-XXXXXX)
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
out=${1:-$work}
mkdir -p "$out"
out=$(realpath "$out")

# The tracked and new files of the worktree, without build folders or anything ignored.
version=$(dpkg-parsechangelog -S Version)
source=$work/tallykeep-$version
mkdir -p "$source"
git ls-files -z --cached --others --exclude-standard |
    tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$source" -xf -

export DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-nocheck parallel=$(nproc)}
if [ -n "${TALLYKEEP_PACKAGES:-}" ]; then
    # Packages built before (by this script into OUT_DIR) are checked again without building them anew.
    cp "$TALLYKEEP_PACKAGES"/*.deb "$TALLYKEEP_PACKAGES"/*.changes "$TALLYKEEP_PACKAGES"/*.buildinfo "$work"/
elif ! (cd "$source" && dpkg-buildpackage -us -uc -b) >"$out/build.log" 2>&1; then
    tail -40 "$out/build.log" >&2
    fail "dpkg-buildpackage (log: $out/build.log)"
fi
changes=$work/tallykeep_${version}_amd64.changes
[ -f "$changes" ] || fail "no $(basename "$changes")"
cp "$work"/*.deb "$changes" "$work"/*.buildinfo "$out"/ 2>/dev/null || true

# Debian's own check: no error and no warning (overrides carry their reasons in debian/*.lintian-overrides).
lintian_out=$(lintian --fail-on error,warning --display-info "$changes" 2>"$work/lintian.err") || {
    cat "$work/lintian.err" >&2
    echo "$lintian_out" >&2
    fail "lintian"
}
if grep -E '^[EW]: ' <<<"$lintian_out"; then fail "lintian"; fi
echo "lintian: no error, no warning${lintian_out:+; notes:}"
[ -z "$lintian_out" ] || sed 's/^/  /' <<<"$lintian_out"

deb() { echo "$work/${1}_${version}_amd64.deb"; }
has() {
    local package=$1
    shift
    local contents
    contents=$(dpkg-deb -c "$(deb "$package")" | awk '{print $6}')
    for file in "$@"; do grep -qx -- "$file" <<<"$contents" || fail "$package lacks $file"; done
}
has tallykeepd ./usr/bin/tallykeepd ./lib/systemd/system/tallykeep.service ./etc/default/tallykeepd \
    ./usr/share/man/man8/tallykeepd.8.gz ./usr/share/tallykeep/grafana-dashboard.json \
    ./usr/share/tallykeep/tallykeep-alerts.yml ./usr/share/tallykeep/alertmanager-tallykeep.yml
has tallykeep ./usr/bin/Tallykeep ./usr/share/applications/tallykeep.desktop \
    ./usr/share/icons/hicolor/256x256/apps/tallykeep.png ./usr/share/man/man1/Tallykeep.1.gz
has tallykeep-stats ./usr/bin/tallykeep-stats ./usr/share/tallykeep/show_Statistics.sh \
    ./usr/share/man/man1/tallykeep-stats.1.gz ./lib/systemd/system/tallykeep-report.service \
    ./lib/systemd/system/tallykeep-report.timer
dpkg-deb --info "$(deb tallykeepd)" conffiles | grep -qx /etc/default/tallykeepd ||
    fail "/etc/default/tallykeepd is no conffile"
for package in tallykeepd tallykeep-stats; do
    depends=$(dpkg-deb -f "$(deb "$package")" Depends)
    if grep -qi 'qt' <<<"$depends"; then fail "$package depends on Qt: $depends"; fi
done
grep -q 'libjs-chart.js' <<<"$(dpkg-deb -f "$(deb tallykeep-stats)" Depends)" || fail "tallykeep-stats needs libjs-chart.js"
grep -q 'libqt6widgets6' <<<"$(dpkg-deb -f "$(deb tallykeep)" Depends)" || fail "tallykeep lacks its Qt dependency"
# A server on PostgreSQL wants psql at hand, a server on the file does not: the client is only suggested.
[ "$(dpkg-deb -f "$(deb tallykeepd)" Recommends)" = "tallykeep-stats" ] ||
    fail "tallykeepd recommends $(dpkg-deb -f "$(deb tallykeepd)" Recommends), not tallykeep-stats alone"
[ "$(dpkg-deb -f "$(deb tallykeepd)" Suggests)" = "postgresql-client" ] ||
    fail "tallykeepd suggests $(dpkg-deb -f "$(deb tallykeepd)" Suggests), not postgresql-client"
# Build-Depends is whole as far as the linked libraries tell: each library package a built package depends
# on comes from a source of which debian/control names a package (or from the compiler and C library, which
# every build has). A missing one builds here but not on a machine with only the Build-Depends.
sourceOf() { dpkg-query -W -f='${source:Package}\n' "$@" 2>/dev/null | sort -u; }
declared=$(sourceOf $(sed -n '/^Build-Depends:/,/^[A-Z]/p' debian/control | sed '1s/^Build-Depends://; $d' |
    tr ',' '\n' | sed 's/(.*)//; s/^ *//; s/ *$//' | grep -v '^debhelper-compat'))
for package in tallykeepd tallykeep tallykeep-stats; do
    for library in $(dpkg-deb -f "$(deb "$package")" Depends | tr ',' '\n' | sed 's/(.*)//; s/ //g' | grep '^lib' | grep -v '^libjs-'); do
        source=$(sourceOf "$library")
        case $source in glibc | gcc-12 | "") continue ;; esac
        grep -qx -- "$source" <<<"$declared" || fail "$package links $library (source $source), which no Build-Depends provides"
    done
done
echo "packages: contents and dependencies checked"

if [ "${TALLYKEEP_SKIP_PACKAGE_INSTALL:-}" = 1 ]; then
    echo "package install skipped (TALLYKEEP_SKIP_PACKAGE_INSTALL=1)"
    exit 0
fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null || ! sudo -n true 2>/dev/null; then
        echo "package install skipped: needs root or sudo"
        exit 0
    fi
    sudo="sudo -n"
fi
if dpkg-query -W -f='${Status}' tallykeepd 2>/dev/null | grep -q 'install ok installed'; then
    echo "package install skipped: tallykeepd is installed on this machine already"
    exit 0
fi

apt() { DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=300 -y -qq "$@" >/dev/null; }
installed() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" {print $2}' | sort; }
runtime=""
purge() {
    apt purge tallykeepd tallykeep-stats || true
    if [ -n "$runtime" ]; then $sudo rm -rf "$runtime"; fi
    cleanup
}
trap purge EXIT

# The server alone: nothing of Qt may come with it.
before=$(installed)
apt install --no-install-recommends "$(deb tallykeepd)"
added=$(comm -13 <(echo "$before") <(installed))
if grep -Ei '(^|-)qt|libqt' <<<"$added"; then fail "installing tallykeepd installed Qt packages"; fi
getent passwd tallykeep >/dev/null || fail "no system user tallykeep"
[ "$(stat -c %U /var/lib/tallykeep/License)" = tallykeep ] || fail "/var/lib/tallykeep/License is not tallykeep's"
[ ! -e /etc/systemd/system/multi-user.target.wants/tallykeep.service ] || fail "installing enabled the unit"
systemd-analyze verify /lib/systemd/system/tallykeep.service || fail "systemd-analyze verify"
for link in $(sed -n 's/^Documentation=//p' /lib/systemd/system/tallykeep.service); do
    case $link in file://*) [ -f "${link#file://}" ] || fail "the unit's documentation $link is not installed" ;; esac
done
before=$(installed)
apt install --no-install-recommends "$(deb tallykeep-stats)"
added=$(comm -13 <(echo "$before") <(installed))
if grep -Ei '(^|-)qt|libqt' <<<"$added"; then fail "installing tallykeep-stats installed Qt packages"; fi
[ "$(stat -c %U /var/lib/tallykeep/License/show_Statistics.sh)" = tallykeep ] ||
    fail "no statistics script of the service user in /var/lib/tallykeep/License"
[ ! -e /etc/systemd/system/timers.target.wants/tallykeep-report.timer ] || fail "installing enabled the report timer"
systemd-analyze verify /lib/systemd/system/tallykeep-report.service /lib/systemd/system/tallykeep-report.timer ||
    fail "systemd-analyze verify of the report units"

# The daemon as the unit runs it: the package's user, its folder, on loopback.
if nc -z 127.0.0.1 7529 2>/dev/null; then
    echo "daemon run skipped: port 7529 is in use on this machine"
else
    runtime=$(mktemp -d /tmp/tallykeep-runtime-XXXXXX)
    $sudo chown tallykeep:tallykeep "$runtime"
    service=(setpriv --reuid=tallykeep --regid=tallykeep --init-groups -- env -i PATH=/usr/bin:/bin
        HOME=/var/lib/tallykeep MORLUN_TALLYKEEP=/var/lib/tallykeep XDG_RUNTIME_DIR="$runtime")
    # setpriv and env exec the program, so $! is the program itself (not a subshell).
    $sudo "${service[@]}" /usr/bin/tallykeepd --listen 127.0.0.1 >/dev/null 2>"$work/daemon.err" &
    daemon=$!
    reply=""
    for _ in $(seq 1 150); do
        reply=$(printf 'connect pc01 editor 4242' | nc -q1 127.0.0.1 7529 2>/dev/null || true)
        [ -n "$reply" ] && break
        sleep 0.2
    done
    $sudo kill -TERM "$daemon" || true
    code=0
    wait "$daemon" || code=$?
    [ "$reply" = connect ] || fail "tallykeepd answered '$reply' on port 7529: $(cat "$work/daemon.err")"
    [ "$code" -eq 0 ] || fail "SIGTERM ended tallykeepd with $code: $(cat "$work/daemon.err")"
    $sudo "${service[@]}" /usr/bin/tallykeep-stats --html "$runtime/report.html" ||
        fail "the installed tallykeep-stats wrote no report"
    $sudo grep -q '<td>editor</td>' "$runtime/report.html" || fail "the report lacks the use of editor"
    $sudo grep -q 'data-chart="daily:0"' "$runtime/report.html" || fail "the report has no charts"
    # The timer's command, for this month so that the use just made is in it.
    $sudo "${service[@]}" /usr/bin/tallykeep-stats --monthly-report "$runtime/reports" --month "$(date +%Y-%m)" \
        --keep 24 || fail "the installed tallykeep-stats wrote no monthly report"
    $sudo grep -q '<td>editor</td>' "$runtime/reports/$(date +%Y-%m)/report.html" ||
        fail "the monthly report lacks the use of editor"
    echo "tallykeepd answered a connect as user tallykeep; tallykeep-stats wrote its reports"
fi

apt purge tallykeepd tallykeep-stats
trap cleanup EXIT
if [ -n "$runtime" ]; then $sudo rm -rf "$runtime"; fi
[ ! -e /usr/bin/tallykeepd ] || fail "purge left /usr/bin/tallykeepd"
[ ! -e /var/lib/tallykeep ] || fail "purge left /var/lib/tallykeep"
[ ! -e /etc/default/tallykeepd ] || fail "purge left /etc/default/tallykeepd"
echo "packages installed, run and purged"
