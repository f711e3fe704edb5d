#!/bin/sh
# router_memory.sh [MIPSEL_BUILD] - the memory figures of the emulated
# router: builds its image from a router build (default build/mipsel; see
# router/image.sh) and boots it under qemu-system-mipsel in benchmark mode
# (router/bench.sh inside it). Prints the private memory, Pss and Rss of
# every zvguard process after the start-up, under the house's load and
# after it, the peak of one run of each CGI program, and the router's free
# memory, for sizing a 64 MB or 128 MB device. The emulated processor's
# speed is not a router's: no speed figure is printed.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/mipsel}
out=${ZV_ROUTER_OUT:-$here/build/router}
sh "$here/router/image.sh" "$build" "$out" | tail -1
ZV_ROUTER_TIMEOUT=${ZV_ROUTER_TIMEOUT:-300} sh "$here/router/run.sh" bench "$out" >"$out/bench.log" 2>&1 || {
    tail -20 "$out/bench.log"
    exit 1
}
# The figures, without the boot's messages.
sed -n '/^router bench: start/,/^router bench: done/p' "$out/bench.log" | tr -d '\r'
