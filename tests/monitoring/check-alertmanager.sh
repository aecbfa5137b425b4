#!/usr/bin/env bash
# amtool's check of the example Alertmanager configuration, then where each alert of the rules goes.
#   tests/monitoring/check-alertmanager.sh SOURCE_DIR
# Exits 77 (skipped) without amtool, which comes with Debian's prometheus-alertmanager package.
set -euo pipefail
source=$1
config="$source/dist/alertmanager-tallykeep.yml"
rules="$source/dist/tallykeep-alerts.yml"
if ! command -v amtool >/dev/null; then
    echo "amtool is not installed (Debian package prometheus-alertmanager; scripts/install-deps.sh installs it)"
    exit 77
fi
amtool check-config "$config"

# Each alert, with its severity from the rules file, and the receiver it must reach.
declare -A receiver=(
    [TallykeepDown]=tallykeep-pager
    [TallykeepNotListening]=tallykeep-pager
    [TallykeepWriterStalled]=tallykeep-pager
    [TallykeepDatabaseDown]=tallykeep-pager
    [TallykeepNoActiveServer]=tallykeep-pager
    [TallykeepModuleAtSeats]=tallykeep-seat-buyers
    [TallykeepModuleOverSeats]=tallykeep-seat-buyers
    [TallykeepWritesFailing]=tallykeep-admins
    [TallykeepConnectionsEvicted]=tallykeep-admins
    [TallykeepNearConnectionLimit]=tallykeep-admins
    [TallykeepSlowRequests]=tallykeep-admins
    [TallykeepTooManyOpenFds]=tallykeep-admins
    [TallykeepBackupsFailing]=tallykeep-admins
    [TallykeepBackupTooOld]=tallykeep-admins
)
failed=0
routed=0
# "- alert: NAME" is followed, within its rule, by "severity: LEVEL".
while read -r alert severity; do
    routed=$((routed + 1))
    expected=${receiver[$alert]:-}
    if [ -z "$expected" ]; then
        echo "$alert (severity $severity): no receiver in this test's table"
        failed=1
        continue
    fi
    got=$(amtool config routes test --config.file="$config" alertname="$alert" severity="$severity" \
        instance=server:9529 job=tallykeep module=editor 2>/dev/null)
    if [ "$got" != "$expected" ]; then
        echo "$alert (severity $severity) goes to '$got', not to $expected"
        failed=1
    fi
done < <(awk '/- alert:/ {alert = $3} /severity:/ && alert != "" {print alert, $2; alert = ""}' "$rules")
if [ "$routed" -ne "${#receiver[@]}" ]; then
    echo "the rules file has $routed alerts, this test's table ${#receiver[@]}"
    failed=1
fi
[ "$failed" -eq 0 ] && echo "every one of the $routed alerts reaches its receiver"
exit "$failed"
