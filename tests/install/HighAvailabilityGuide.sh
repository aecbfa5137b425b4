#!/usr/bin/env bash
# The files doc/high-availability.md tells an admin to write, taken from the page itself: keepalived's track
# script run by sh against status answers (curl reads them through its config file, as on a server), the
# curl config file read by curl, and, where their tools are installed, the keepalived configuration through
# `keepalived -t` and the Patroni configuration through `patroni --validate-config`.
#   HighAvailabilityGuide.sh SOURCE_DIR
set -euo pipefail
guide=$1/doc/high-availability.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
    echo "FAIL: $*" >&2
    status=1
}

# The first fenced block of the guide whose text holds $1, without its fences.
block() {
    python3 - "$guide" "$1" <<'EOF'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
for body in re.findall(r"^```[a-z]*\n(.*?)^```", text, re.S | re.M):
    if sys.argv[2] in body:
        sys.stdout.write(body)
        sys.exit(0)
sys.exit(1)
EOF
}

# The track script: 0 only for an answer that says active, from a status listener that answered.
block '#!/bin/sh' | sed "s#/etc/keepalived/tallykeep-status.curlrc#$work/curlrc#" > "$work/tallykeep-active"
grep -q "$work/curlrc" "$work/tallykeep-active" || fail "the track script names no curl config file"
chmod 755 "$work/tallykeep-active"
while IFS='|' read -r expected answer; do
    printf '%s' "$answer" > "$work/status.json"
    echo "url = \"file://$work/status.json\"" > "$work/curlrc"
    got=0
    sh "$work/tallykeep-active" 2>/dev/null || got=$?
    [ "$got" = "$expected" ] || fail "track script on $answer: exit $got, not $expected"
done <<'EOF'
0|{"version":"1.0","listening":true,"active":true,"port":7000}
0|{"version":"1.0", "active" : true}
1|{"version":"1.0","listening":true,"active":false,"port":7000}
1|{"version":"1.0","listening":true,"port":7000}
1|{"installation_folder":"/srv/x,\"active\":true","active":false}
EOF
echo "url = \"file://$work/no-such-answer.json\"" > "$work/curlrc"
if sh "$work/tallykeep-active" 2>/dev/null; then fail "track script passes without an answer"; fi

# The curl config file: every line one curl knows. The address is this machine's, where nothing need answer.
block 'resolve = ' > "$work/curlrc"
sed -i 's/^cacert = .*//' "$work/curlrc"
warnings=$(curl --no-progress-meter --max-time 2 --config "$work/curlrc" 2>&1 >/dev/null | grep -i 'warning\|unknown\|option' || true)
[ -z "$warnings" ] || fail "curl on the guide's config file: $warnings"

# keepalived's configuration, with this machine's interface, user and the script's place. keepalived's
# exit code says nothing in a container (it ends its check by a signal): it must print nothing.
interface=$(ls /sys/class/net | grep -v '^lo$' | head -1 || true)
if ! command -v keepalived >/dev/null || [ "$(id -u)" -ne 0 ] || [ -z "$interface" ]; then
    echo "keepalived's check skipped: keepalived not installed, not root, or no network interface"
else
    block 'vrrp_instance' | sed -e "s/\beth0\b/$interface/g" -e "s#/etc/keepalived/tallykeep-active#$work/tallykeep-active#" \
        -e "s/script_user keepalived_script/script_user $(id -un)/" > "$work/keepalived.conf"
    said=$(keepalived -t -f "$work/keepalived.conf" 2>&1 | grep -v '^Terminated$' || true)
    [ -z "$said" ] || fail "keepalived -t on the guide's configuration: $said"
fi

# Patroni's configuration sketch.
if ! command -v patroni >/dev/null; then
    echo "Patroni's check skipped: patroni not installed"
else
    block 'synchronous_mode:' > "$work/patroni.yml"
    patroni --validate-config "$work/patroni.yml" || fail "patroni --validate-config on the guide's sketch"
fi
[ "$status" -eq 0 ] && echo "the guide's track script, curl, keepalived and Patroni files check"
exit $status
