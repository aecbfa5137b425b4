#!/usr/bin/env bash
# Installs what building and testing Tallykeep needs on Debian 12, and only what is missing.
#   scripts/install-deps.sh [PACKAGE...]   also installs the named packages, when missing
set -euo pipefail

packages=(cmake g++ ninja-build pkg-config libsqlite3-dev libjsoncpp-dev libgtest-dev libgmock-dev qt6-base-dev)
# The README's client examples; the install and package tests (validators, the Debian packages and their
# check, the manual pages).
packages+=(netcat-openbsd desktop-file-utils systemd dpkg-dev file debhelper lintian man-db)
# tallykeep-stats: Chart.js, copied into the HTML report to draw its charts in the browser.
packages+=(libjs-chart.js)
# Screenshots of the statistics report page (chromium --headless). The status listener's HTTP server; the
# status tests parse /metrics with prometheus_client and load the status page in headless Chromium.
packages+=(chromium libcpp-httplib-dev python3-prometheus-client)
# promtool checks the alerting rules and a scrape; the monitoring test runs the prometheus binary itself, on
# loopback with its own configuration.
packages+=(prometheus)
# amtool checks the example Alertmanager configuration; the alerting test runs the alertmanager binary
# itself beside prometheus, on loopback, with a copy of that configuration.
packages+=(prometheus-alertmanager)
# The status listener's web config: TLS (OpenSSL), YAML, bcrypt (libxcrypt); its tests make certificates and
# hashes with openssl, htpasswd and Python's bcrypt, and talk TLS with curl.
packages+=(libssl-dev libyaml-cpp-dev libcrypt-dev openssl curl apache2-utils python3-bcrypt)
# The request fuzzer (scripts/fuzz.sh).
packages+=(clang libclang-rt-dev)
# tallykeepd tells systemd it is ready, its status and that it is alive.
packages+=(libsystemd-dev)
# The usage records in PostgreSQL: libpq for the store and tallykeep-stats; the PostgreSQL tests start a
# server 15 of their own (initdb, pg_ctl, pg_basebackup) in a temporary folder.
packages+=(libpq-dev postgresql-15)
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
# The tests run prometheus and alertmanager themselves; the services the packages enable (and start,
# under systemd) are not wanted on a build machine.
for package in "${missing[@]}"; do
    case "$package" in
        prometheus | prometheus-alertmanager) ;;
        *) continue ;;
    esac
    if command -v systemctl >/dev/null; then
        $sudo systemctl disable "$package.service" || true
        if [ -d /run/systemd/system ]; then $sudo systemctl stop "$package.service" || true; fi
    fi
done
