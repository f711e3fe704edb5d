#!/bin/sh
# Instructions per in-process lookup of the rating service, counted by
# callgrind: zvrated_bench --count builds its generated index (one million
# domain entries unless ENTRIES says otherwise), looks each kind's 4096
# queries up once and dumps each kind apart; only instructions inside
# zvr_lookup are counted, so the build and the loop around it are left out.
# The count does not depend on the machine's load, unlike lookups per
# second.
#
#   bench/zvrated_callgrind.sh [BUILD_DIR]     (default build/native)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$(dirname "$here")/build/native}
bench=$build/zvrated/zvrated_bench
command -v valgrind >/dev/null || { echo "zvrated_callgrind: valgrind is missing" >&2; exit 77; }
[ -x "$bench" ] || { echo "zvrated_callgrind: $bench is not built" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
TMPDIR=$work valgrind --tool=callgrind --toggle-collect='zvr_lookup*' \
    --callgrind-out-file="$work/cg" "$bench" --count --entries "${ENTRIES:-1000000}" \
    > "$work/stdout" 2> "$work/stderr" || { cat "$work/stderr" >&2; exit 1; }
echo "instructions per lookup (callgrind, x86-64, inside zvr_lookup only)"
for f in "$work"/cg.*; do
    kind=$(sed -n 's/^desc: Trigger: Client Request: //p' "$f")
    [ -n "$kind" ] || continue
    ir=$(sed -n 's/^summary: *\([0-9]*\).*/\1/p;s/^totals: *\([0-9]*\).*/\1/p' "$f" | head -n 1)
    n=$(sed -n "s/^$kind: \([0-9]*\) lookups.*/\1/p" "$work/stdout")
    awk -v k="$kind" -v ir="$ir" -v n="$n" 'BEGIN { printf "  %-10s %7.1f  (%d lookups)\n", k, ir / n, n }'
done
