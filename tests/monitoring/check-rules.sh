#!/usr/bin/env bash
# promtool's own checks of the alerting rules, then their test cases.
#   tests/monitoring/check-rules.sh SOURCE_DIR
# Exits 77 (skipped) without promtool, which comes with Debian's prometheus package.
set -euo pipefail
source=$1
if ! command -v promtool >/dev/null; then
    echo "promtool is not installed (Debian package prometheus; scripts/install-deps.sh installs it)"
    exit 77
fi
promtool check rules "$source/dist/tallykeep-alerts.yml"
promtool test rules "$source/tests/monitoring/tallykeep-alerts-test.yml"
