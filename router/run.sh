#!/bin/sh
# run.sh - boots the emulated router that router/image.sh built, under
# qemu-system-mipsel (Malta board, 256 MiB, no network card: nothing leaves
# the emulated machine; its LAN and internet are namespaces inside it).
#
#   router/run.sh [test|bench|shell] [OUT]
#
#   test   runs the image's test cases and checks their last line; exit 0
#          when every case passed, 1 otherwise (a failed case, a missing
#          last line, a boot or run past ZV_ROUTER_TIMEOUT seconds,
#          default 240); the last line printed is
#          "router tests: P passed, F failed"
#   bench  prints the image's memory figures
#   shell  a shell on the router's console (the default); exit powers off
#
# OUT is image.sh's folder (default build/router). The console goes to
# OUT/console-MODE.log as well.
set -u
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
mode=${1:-shell}
out=${2:-$top/build/router}
limit=${ZV_ROUTER_TIMEOUT:-240}
memory=${ZV_ROUTER_MEMORY:-256}

case $mode in test | bench | shell) ;; *)
    echo "usage: router/run.sh [test|bench|shell] [OUT]" >&2
    exit 2
    ;;
esac
for f in vmlinux router.cpio.gz; do
    [ -f "$out/$f" ] || { echo "router: no $out/$f (run router/image.sh first)" >&2; exit 1; }
done
command -v qemu-system-mipsel >/dev/null || { echo "router: qemu-system-mipsel is missing" >&2; exit 1; }

# The function becomes qemu (exec), so that the pid of "qemu ... &" is
# qemu's own and a run past its time limit stops qemu itself.
qemu() {
    exec qemu-system-mipsel -M malta -m "$memory" -kernel "$out/vmlinux" -initrd "$out/router.cpio.gz" \
        -append "console=ttyS0 panic=-1 quiet zv.mode=$mode" -nic none -no-reboot "$@"
}

if [ "$mode" = shell ]; then
    exec qemu -nographic
fi

log=$out/console-$mode.log
: >"$log"
start=$(date +%s)
qemu -display none -monitor none -serial "file:$log" </dev/null &
qpid=$!
tail -n +1 -f --pid=$qpid "$log" &
tpid=$!

# Until the router powers off, or the time limit.
finished=0
while kill -0 $qpid 2>/dev/null; do
    if [ $(($(date +%s) - start)) -ge "$limit" ]; then
        echo "router: no end within $limit s: stopped"
        break
    fi
    if grep -q '^router: power off' "$log"; then
        finished=1
        # qemu ends by itself on the board's reset; a little time for that.
        for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 $qpid 2>/dev/null || break; sleep 0.5; done
        break
    fi
    sleep 0.5
done
kill $qpid 2>/dev/null
wait $qpid 2>/dev/null
# qemu may have ended by itself before the loop saw the last line.
grep -q '^router: power off' "$log" && finished=1
sleep 0.2
kill $tpid 2>/dev/null
wait $tpid 2>/dev/null
echo "router: $mode run took $(($(date +%s) - start)) s"

[ "$mode" = test ] || exit $((1 - finished))
tr -d '\r' <"$log" >"$log.txt"
summary=$(grep -E '^router tests: [0-9]+ passed, [0-9]+ failed$' "$log.txt" | tail -1)
oks=$(grep -cE '^ok [0-9]+ - ' "$log.txt")
bad=$(grep -cE '^not ok [0-9]+ - ' "$log.txt")
rm -f "$log.txt"
if [ -z "$summary" ]; then
    echo "router tests: $oks passed, $((bad + 1)) failed (no last line: the run did not end)"
    exit 1
fi
p=$(echo "$summary" | sed -E 's/^router tests: ([0-9]+) passed.*/\1/')
f=$(echo "$summary" | sed -E 's/.* ([0-9]+) failed$/\1/')
if [ "$p" != "$oks" ] || [ "$f" != "$bad" ]; then
    echo "router tests: $oks passed, $((bad + 1)) failed (the last line does not add up)"
    exit 1
fi
echo "$summary"
[ "$f" = 0 ] && [ "$p" -gt 0 ]
