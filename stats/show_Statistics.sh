#!/bin/sh
# Usage statistics of this Tallykeep installation over the last 52 weeks, week by week (as far back as the
# database goes), with the seats of License/seats.json and the groups of License/groups.json when they are
# there: writes report.html and the CSV files into
# <installation folder>/Statistics/<local date and time>/, prints that folder, and opens the report when
# a desktop is there. Tallykeep's "&Statistics" command starts it with the License folder as the working
# directory; it can also be run by hand, from the License folder or with MORLUN_TALLYKEEP set.
set -u

say() { printf 'show_Statistics.sh: %s\n' "$*" >&2; }

# The installation folder: the parent of the License folder we were started in, else MORLUN_TALLYKEEP.
here=$(pwd -P)
if [ "$(basename "$here")" = "License" ]; then
    installation=$(dirname "$here")
elif [ -n "${MORLUN_TALLYKEEP:-}" ]; then
    installation=${MORLUN_TALLYKEEP%/}
else
    say "run me from the License folder of the installation, or set MORLUN_TALLYKEEP"
    exit 1
fi
database="$installation/License/license.db"

# tallykeep-stats lies beside the program that started us (build tree: build/Tallykeep and
# build/tallykeep-stats; installed: bin/Tallykeep and bin/tallykeep-stats), else beside this script or
# in the bin folder of an installed share/tallykeep/, else on the PATH.
tool=""
script_dir=$(cd "$(dirname "$0")" 2>/dev/null && pwd -P)
parent=$(readlink "/proc/$PPID/exe" 2>/dev/null || true)
for candidate in ${parent:+"$(dirname "$parent")/tallykeep-stats"} \
                 ${script_dir:+"$script_dir/tallykeep-stats"} \
                 ${script_dir:+"$script_dir/../../bin/tallykeep-stats"}; do
    if [ -x "$candidate" ] && [ ! -d "$candidate" ]; then
        tool=$candidate
        break
    fi
done
if [ -z "$tool" ]; then
    tool=$(command -v tallykeep-stats 2>/dev/null || true)
fi
if [ -z "$tool" ]; then
    say "tallykeep-stats not found beside ${parent:-the program that started me}, beside this script, or on the PATH"
    exit 127
fi

stamp=$(date '+%Y-%m-%d_%H-%M-%S')
out="$installation/Statistics/$stamp"
n=2
while [ -e "$out" ]; do
    out="$installation/Statistics/${stamp}_$n"
    n=$((n + 1))
done
if ! mkdir -p "$out"; then
    say "cannot create $out"
    exit 1
fi

seats="$installation/License/seats.json"
groups="$installation/License/groups.json"
set --
[ -e "$seats" ] && set -- "$@" --seats "$seats"
[ -e "$groups" ] && set -- "$@" --groups "$groups"
# The tool's messages pass through; when it fails, the last line also names its reason, for the tray.
errors=$(mktemp 2>/dev/null || echo /dev/null)
if ! "$tool" --db "$database" "$@" --weeks 52 --html "$out/report.html" --csv "$out" 2>"$errors"; then
    cat "$errors" >&2
    say "tallykeep-stats failed: $(tail -n 1 "$errors" 2>/dev/null | sed 's/^tallykeep-stats: //')"
    [ "$errors" = /dev/null ] || rm -f "$errors"
    rmdir "$out" 2>/dev/null
    exit 1
fi
cat "$errors" >&2
[ "$errors" = /dev/null ] || rm -f "$errors"
printf '%s\n' "$out"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && command -v xdg-open >/dev/null 2>&1; then
    # In the background: some browsers keep xdg-open waiting until they are closed.
    xdg-open "$out/report.html" </dev/null >/dev/null 2>&1 &
fi
exit 0
