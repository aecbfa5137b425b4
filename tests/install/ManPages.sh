#!/usr/bin/env bash
# Every manual page renders without a warning of man (groff's and man's own), at 80 columns.
#   ManPages.sh SOURCE_DIR
set -euo pipefail
status=0
for page in "$1"/man/*.[18]; do
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    if [ -n "$warnings" ]; then
        echo "FAIL: $page: $warnings" >&2
        status=1
    fi
done
exit $status
