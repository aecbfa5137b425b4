#!/usr/bin/env bash
# Builds the Debian package from a configured build folder and checks it: its contents and its control
# fields, then, as root (or with sudo), installs it with apt-get, checks what the maintainer scripts made,
# runs the service's command line as the service user, and removes and purges it again.
#   scripts/test-package.sh [BUILD_DIR]      default: build
# TALLYKEEP_SKIP_PACKAGE_INSTALL=1 stops after the contents; so does a machine where tallykeep is installed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

rm -f "$build"/tallykeep_*.deb
cmake --build "$build" --target package >/dev/null
debs=("$build"/tallykeep_*_amd64.deb)
deb=${debs[0]}
[ -f "$deb" ] || fail "no tallykeep_<version>_amd64.deb in $build"
version=$(dpkg-deb -f "$deb" Version)
[ "$(basename "$deb")" = "tallykeep_${version}_amd64.deb" ] || fail "unexpected name $(basename "$deb")"

# Contents: the programs and files of an installation under /usr, and no installation folder.
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for file in ./usr/bin/Tallykeep ./usr/share/applications/tallykeep.desktop \
    ./usr/share/icons/hicolor/48x48/apps/tallykeep.png ./usr/share/icons/hicolor/128x128/apps/tallykeep.png \
    ./usr/share/icons/hicolor/256x256/apps/tallykeep.png ./usr/share/tallykeep/tallykeep.service ./usr/share/tallykeep/tallykeep-alerts.yml \
    ./usr/lib/systemd/system/tallykeep.service ./usr/share/doc/tallykeep/README.md; do
    grep -qx -- "$file" <<<"$contents" || fail "the package lacks $file"
done
if [ -d stats ]; then
    for file in ./usr/bin/tallykeep-stats ./usr/share/tallykeep/show_Statistics.sh; do
        grep -qx -- "$file" <<<"$contents" || fail "the package lacks $file"
    done
fi
if grep -E '^\./(var|etc|home|License|Log)(/|$)' <<<"$contents"; then fail "the package ships an installation folder"; fi

# Control fields: library dependencies from shlibdeps, the user tool, the Korean font.
depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',' '\n' <<<"$depends" | awk '{print $1}')
for package in libc6 libstdc++6 libqt6widgets6 libqt6gui6 libqt6core6 libsqlite3-0 libjsoncpp25 adduser; do
    grep -qxF "$package" <<<"$names" || fail "Depends lacks $package: $depends"
done
[ "$(dpkg-deb -f "$deb" Recommends)" = "fonts-lexi-saebom" ] || fail "Recommends: $(dpkg-deb -f "$deb" Recommends)"
echo "package $(basename "$deb"): contents and control fields checked"

if [ "${TALLYKEEP_SKIP_PACKAGE_INSTALL:-}" = 1 ]; then
    echo "package install skipped (TALLYKEEP_SKIP_PACKAGE_INSTALL=1)"
    exit 0
fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    if ! sudo -n true 2>/dev/null; then
        echo "package install skipped: needs root or sudo"
        exit 0
    fi
    sudo="sudo -n"
fi
if dpkg-query -W -f='${Status}' tallykeep 2>/dev/null | grep -q 'install ok installed'; then
    echo "package install skipped: tallykeep is installed on this machine already"
    exit 0
fi

apt() { DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=300 -y -qq "$@" >/dev/null; }
purge() { apt purge tallykeep || true; }
trap purge EXIT

apt install --no-install-recommends "$(realpath "$deb")"
[ -x /usr/bin/Tallykeep ] || fail "apt-get install gave no /usr/bin/Tallykeep"
getent passwd tallykeep >/dev/null || fail "no service user tallykeep"
[ "$(stat -c %U "$(realpath /var/lib/tallykeep/License)")" = tallykeep ] ||
    fail "/var/lib/tallykeep/License is not the service user's"
if [ -d stats ]; then
    [ "$(stat -c %U /var/lib/tallykeep/License/show_Statistics.sh)" = tallykeep ] ||
        fail "no statistics script of the service user in /var/lib/tallykeep/License"
fi
systemd-analyze verify /usr/lib/systemd/system/tallykeep.service || fail "systemd-analyze verify"

# The service's own command line, as systemd would run it (this may run where systemd is not PID 1).
if nc -z 127.0.0.1 7529 2>/dev/null; then
    echo "service run skipped: port 7529 is in use on this machine"
else
    runtime=$(mktemp -d)
    $sudo chown tallykeep:tallykeep "$runtime"
    # setpriv runs the program in its own process, so $! is the program itself.
    $sudo setpriv --reuid=tallykeep --regid=tallykeep --init-groups -- env -i PATH=/usr/bin:/bin HOME=/var/lib/tallykeep QT_QPA_PLATFORM=offscreen \
        MORLUN_TALLYKEEP=/var/lib/tallykeep XDG_RUNTIME_DIR="$runtime" /usr/bin/Tallykeep >/dev/null 2>&1 &
    service=$!
    reply=""
    for _ in $(seq 1 150); do
        reply=$(printf 'connect pc01 editor 4242' | nc -q1 127.0.0.1 7529 2>/dev/null || true)
        [ -n "$reply" ] && break
        sleep 0.2
    done
    $sudo kill -TERM "$service" || true
    code=0
    wait "$service" || code=$?
    $sudo rm -rf "$runtime"
    [ "$reply" = connect ] || fail "the service's command line answered '$reply' on port 7529"
    [ "$code" -eq 0 ] || fail "SIGTERM ended the service's command line with $code"
    $sudo test -f /var/lib/tallykeep/License/license.db || fail "no database in /var/lib/tallykeep/License"
fi

apt remove tallykeep
[ ! -e /usr/bin/Tallykeep ] || fail "remove left /usr/bin/Tallykeep"
$sudo test -d /var/lib/tallykeep/License || fail "remove deleted the usage data"
apt purge tallykeep
[ ! -e /var/lib/tallykeep ] || fail "purge left /var/lib/tallykeep"
trap - EXIT
echo "package installed, run, removed and purged"
