#!/bin/sh
# speed.sh [BUILD_DIR] - every speed goal of the project in one run, each
# figure beside its goal, after the full output of the benchmarks that
# make them:
#   zvbench             the cached decision against its IPC floor
#   cgi_callgrind.sh    the settings page's instructions against a minimal
#                       C program (main page, and 64 logged-in devices)
#   zvrated_bench       lookups per core of a parent domain
#   kelpd_bench.sh      kelpd against no proxy and tinyproxy, instructions,
#                       system calls and processor time per request
# As root; about ten minutes. The benchmarks' own variables apply
# (KELPD_BENCH_SECONDS, KELPD_BENCH_ROUNDS, ...). Each figure of the
# summary is read from the output above it; "-" when its benchmark could
# not run (a tool missing, a target not built).
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/native}
build=$(cd "$build" && pwd) || exit 2
out=$(mktemp -d /tmp/zv-speed.XXXXXX)
trap 'rm -rf "$out"' EXIT

section() { printf '\n===== %s =====\n' "$*"; }

section "zvbench"
if [ -x "$build/bench/zvbench" ]; then
    "$build/bench/zvbench" --benchmark_min_time=0.2 --benchmark_repetitions=5 \
        --benchmark_report_aggregates_only=true 2>&1 | tee "$out/zvbench"
else
    echo "not built" | tee "$out/zvbench"
fi

section "cgi_callgrind.sh"
sh "$here/cgi_callgrind.sh" "$build" 2>&1 | tee "$out/cgi"

section "zvrated_bench"
if [ -x "$build/zvrated/zvrated_bench" ]; then
    "$build/zvrated/zvrated_bench" --no-wrk --seconds 0.5 2>&1 | tee "$out/zvrated"
else
    echo "not built" | tee "$out/zvrated"
fi

section "kelpd_bench.sh"
sh "$here/kelpd_bench.sh" "$build" 2>&1 | tee "$out/kelpd"

# pick FILE AWK-PROGRAM: the first value the program prints, or "-".
pick() {
    v=$(awk "$2" "$1" 2>/dev/null | head -n 1)
    echo "${v:--}"
}

ipc=$(pick "$out/zvbench" '/cached decision \(500\) \/ its IPC calls with no work/ { print $(NF - 2) }')
gp=$(pick "$out/cgi" '/^guardpanel main page/ { print $(NF - 1) }')
gp64=$(pick "$out/cgi" '/^guardpanel, 64 logged-in devices/ { print $(NF - 1) }')
parent=$(pick "$out/zvrated" '/parent domain of/ { printf "%.2f\n", $5 / 1e6 }')
one=$(pick "$out/kelpd" '/^one at 50:/ { print $6 }')
mix=$(pick "$out/kelpd" '/^mix at 50:/ { print $6 }')
one_t=$(pick "$out/kelpd" '/^one at 50:/ { print $12 }')
mix_t=$(pick "$out/kelpd" '/^mix at 50:/ { print $12 }')
one_p=$(pick "$out/kelpd" '/^one at 50:/ { print $17 }')
mix_p=$(pick "$out/kelpd" '/^mix at 50:/ { print $17 }')
ceil_one=$(pick "$out/kelpd" '$1 == "one" && /processors \(/ { sub(/.*\(/, ""); print $1 }')
ceil_mix=$(pick "$out/kelpd" '$1 == "mix" && /processors \(/ { sub(/.*\(/, ""); print $1 }')
ins_one=$(pick "$out/kelpd" '$1 == "one" && /instructions per request/ { e = $6; sub(/,/, "", e); print e " / " $9 }')
ins_mix=$(pick "$out/kelpd" '$1 == "mix" && /instructions per request/ { e = $6; sub(/,/, "", e); print e " / " $9 }')

section "summary"
row() { printf '%-62s %12s   %s\n' "$1" "$2" "$3"; }
row "figure" "now" "goal"
row "kelpd/direct req/s, one host, 50 connections" "$one" ">= 0.5"
row "kelpd/direct req/s, mix of 100 hosts, 50 connections" "$mix" ">= 0.5"
row "  processor-time ceiling / direct, one host" "$ceil_one" "(what the proxies' processors allow)"
row "  processor-time ceiling / direct, mix" "$ceil_mix" ""
row "kelpd/tinyproxy req/s, one host / mix, 50 connections" "$one_t / $mix_t" ">= 1"
row "kelpd/tinyproxy p99, one host / mix, 50 connections" "$one_p / $mix_p" "<= 1"
row "instructions per request, event / decision processes, one host" "$ins_one" "(printed, no goal)"
row "instructions per request, event / decision processes, mix" "$ins_mix" "(printed, no goal)"
row "guardpanel main page / minimal C program (instructions)" "$gp" "<= 2.5"
row "guardpanel, 64 logged-in devices / minimal C program" "$gp64" "(measured; 2.5 as for the main page)"
row "zvrated lookups per core, parent domain of a 5-label host" "${parent} M/s" ">= 5 M/s"
row "cached decision / its IPC calls with no work" "$ipc" "<= 1.5"
