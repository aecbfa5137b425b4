#!/usr/bin/env bash
# Installs what is missing, builds build/Tallykeep, prepares the demo installation folder demo/ (with its
# License folder) and starts Tallykeep on it: in a window when a desktop is there (DISPLAY or
# WAYLAND_DISPLAY), headless otherwise. Ctrl+C, SIGTERM or the tray menu's "Exit" end it. Arguments go to
# the program:
#   scripts/run.sh --status 127.0.0.1:9529
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    # A font with Hangul, for the Korean menu entry and About box.
    scripts/install-deps.sh fonts-lexi-saebom
else
    scripts/install-deps.sh
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target Tallykeep tallykeep-stats

mkdir -p demo/License
# The "&Statistics" command runs License/show_Statistics.sh, which finds build/tallykeep-stats beside build/Tallykeep.
cp stats/show_Statistics.sh demo/License/show_Statistics.sh
demo="$PWD/demo"

port=7529
if [ -f demo/License/lmoption.txt ]; then
    port=$(grep -o '"port"[^0-9-]*-\?[0-9]*' demo/License/lmoption.txt | grep -o -- '-\?[0-9]*$' || echo 7529)
fi
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    mode="on the desktop (closing the window hides it; the tray menu shows it again)"
else
    mode="headless (no display found)"
fi
echo "Starting Tallykeep $mode, installation folder $demo, port $port."
echo "Try: printf 'connect pc01 editor 4242' | nc -q1 localhost $port    Stop: Ctrl+C"

export MORLUN_TALLYKEEP="$demo"
exec build/Tallykeep "$@"
