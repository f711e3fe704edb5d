#!/bin/sh
# kelpd_bench.sh [BUILD_DIR] - how fast and how small the filtering daemon
# is, beside the same load sent straight to the origin and through
# tinyproxy (a proxy that filters nothing).
#
# Load: wrk, keep-alive, the same small page (allowed, answered from the
# rating cache after its first request) at 1, 50 and 500 connections, for
# KELPD_BENCH_SECONDS (default 5) each. Figures: requests per second and
# the 50th and 99th percentile latency. Memory: the private resident memory
# (the Private_* lines of /proc/PID/smaps_rollup) of all kelpd processes
# together, idle, and while 500 keep-alive connections are held open.
#
# Everything runs in network and IPC namespaces of its own, on their
# loopback: nothing reaches the machine's network, its shared segments or
# its files (the store and pid file live under a temporary ZV_ROOT). Run as
# root; needs wrk, tinyproxy, lighttpd and a built tree (default
# build/native). Only processes it started are stopped, by pid.

set -u

build=${1:-build/native}
seconds=${KELPD_BENCH_SECONDS:-5}

if [ -z "${KELPD_BENCH_INNER:-}" ]; then
    for tool in unshare wrk tinyproxy lighttpd ip; do
        command -v $tool >/dev/null || { echo "kelpd_bench: $tool is not installed" >&2; exit 77; }
    done
    [ -x "$build/kelpd/kelpd" ] || { echo "kelpd_bench: no $build/kelpd/kelpd (build first)" >&2; exit 2; }
    KELPD_BENCH_INNER=1 exec unshare --net --ipc "$0" "$@"
fi

build=$(cd "$build" && pwd)
kelpd=$build/kelpd/kelpd
zvcfg=$build/external/zvcfg
html=$build/kelpd/html
tmp=$(mktemp -d /tmp/kelpd-bench.XXXXXX)
pids=

stop_all() {
    for pid in $pids; do kill "$pid" 2>/dev/null; done
    sleep 0.5
    for pid in $pids; do kill -9 "$pid" 2>/dev/null; done
    rm -rf "$tmp"
}
trap stop_all EXIT
trap 'exit 1' INT TERM

ip link set lo up
ulimit -n 8192 2>/dev/null || ulimit -n 4096

wait_port() {
    tries=0
    while ! ss -Htln "sport = :$1" | grep -q .; do
        tries=$((tries + 1))
        [ $tries -lt 100 ] || { echo "kelpd_bench: nothing listens on $1" >&2; exit 1; }
        sleep 0.05
    done
}

origin=18080
rating=18081
kport=13128
tport=18888

# The origin: one small page.
mkdir -p "$tmp/www" "$tmp/rating" "$tmp/root/etc" "$tmp/root/var/run"
head -c 512 /dev/zero | tr '\0' 'x' >"$tmp/www/page.html"
cat >"$tmp/origin.conf" <<EOF
server.document-root = "$tmp/www"
server.bind = "127.0.0.1"
server.port = $origin
server.max-connections = 4096
server.max-keep-alive-requests = 100000
server.errorlog = "$tmp/origin.log"
EOF
lighttpd -D -f "$tmp/origin.conf" </dev/null >/dev/null 2>&1 &
pids="$pids $!"

# The rating service: every URL is rated as news (allowed by the profile).
printf '<DomC>2e</DomC>\r\n' >"$tmp/rating/rated.txt"
cat >"$tmp/rating.conf" <<EOF
server.document-root = "$tmp/rating"
server.modules = ( "mod_rewrite", "mod_accesslog" )
url.rewrite-once = ( ".*" => "/rated.txt" )
accesslog.filename = "$tmp/rating.access"
server.bind = "127.0.0.1"
server.port = $rating
server.errorlog = "$tmp/rating.log"
EOF
lighttpd -D -f "$tmp/rating.conf" </dev/null >/dev/null 2>&1 &
pids="$pids $!"

# tinyproxy, filtering nothing.
cat >"$tmp/tinyproxy.conf" <<EOF
Port $tport
Listen 127.0.0.1
Timeout 600
MaxClients 2048
LogLevel Critical
EOF
tinyproxy -d -c "$tmp/tinyproxy.conf" </dev/null >/dev/null 2>&1 &
pids="$pids $!"

# kelpd with filtering on: the default profile blocks Gambling all week.
export ZV_ROOT=$tmp/root
store=$ZV_ROOT/etc/zv.conf
set_key() { "$zvcfg" -f "$store" set url_filtering "$1" "$2"; }
set_key url_filter_enable 1
set_key url_filter_host 127.0.0.1
set_key url_filter_host_port $rating
set_key default_category_preset 5
set_key default_category_custom 07
for d in 0 1 2 3 4 5 6; do
    set_key default_schedule_day_$d $d
    set_key default_schedule_time_start_$d 0
    set_key default_schedule_time_end_$d 47
done
"$kelpd" -f --listen_address=127.0.0.1 --proxy_port=$kport --http_port=13129 --tls_port=13130 \
    --max_connections=2048 --html_dir="$html" </dev/null >/dev/null 2>"$tmp/kelpd.log" &
kelpd_pid=$!
pids="$pids $kelpd_pid"

for port in $origin $rating $tport $kport; do wait_port $port; done

# The first request is rated and cached; every later one is a cache hit.
url=http://127.0.0.1:$origin/page.html
if ! curl -s -o /dev/null -x "http://127.0.0.1:$kport" "$url"; then
    echo "kelpd_bench: no answer through kelpd" >&2
    cat "$tmp/kelpd.log" >&2
    exit 1
fi

# Requests through a proxy carry the absolute URL.
cat >"$tmp/proxy.lua" <<EOF
wrk.path = "$url"
wrk.headers["Host"] = "127.0.0.1:$origin"
EOF
# One request per connection, then the connection stays open and idle.
cat >"$tmp/hold.lua" <<EOF
wrk.path = "$url"
wrk.headers["Host"] = "127.0.0.1:$origin"
function delay() return 600000 end
EOF

# to_ms VALUE: wrk's "1.23ms", "456.00us", "1.02s" in milliseconds.
to_ms() {
    case $1 in
    *us) echo "${1%us}" | awk '{ printf "%.3f", $1 / 1000 }' ;;
    *ms) echo "${1%ms}" | awk '{ printf "%.3f", $1 }' ;;
    *s) echo "${1%s}" | awk '{ printf "%.3f", $1 * 1000 }' ;;
    *) echo nan ;;
    esac
}

# run TARGET CONNECTIONS: prints "rps p50 p99".
run() {
    case $1 in
    origin) target=$url script= ;;
    tinyproxy) target=http://127.0.0.1:$tport script="-s $tmp/proxy.lua" ;;
    kelpd) target=http://127.0.0.1:$kport script="-s $tmp/proxy.lua" ;;
    esac
    threads=2
    [ "$2" -lt 2 ] && threads=1
    # shellcheck disable=SC2086
    out=$(timeout $((seconds + 30)) wrk -t$threads -c"$2" -d"${seconds}s" --timeout 10s --latency $script "$target" 2>&1)
    rps=$(echo "$out" | awk '/^Requests\/sec:/ { print $2 }')
    p50=$(echo "$out" | awk '$1 == "50%" { print $2 }')
    p99=$(echo "$out" | awk '$1 == "99%" { print $2 }')
    errors=$(echo "$out" | awk '/Non-2xx|Socket errors/ { print }' | tr '\n' ' ')
    [ -n "$errors" ] && echo "  ($1 at $2: $errors)" >&2
    echo "${rps:-0} $(to_ms "${p50:-x}") $(to_ms "${p99:-x}")"
}

# Private resident memory of the kelpd this run started (the daemon and its
# decision processes, its children), in KiB; other kelpd processes on the
# machine are not counted. KELPD_BENCH_MEMORY=Pss counts proportional
# resident memory instead, which also charges the pages the processes share.
kelpd_private_kib() {
    total=0
    field=${KELPD_BENCH_MEMORY:-Private_}
    for stat in /proc/[0-9]*/stat; do
        dir=${stat%/stat}
        pid=${dir#/proc/}
        [ "$(cat "$dir/comm" 2>/dev/null)" = kelpd ] || continue
        ppid=$(sed 's/.*) //' "$stat" 2>/dev/null | cut -d' ' -f2)
        [ "$pid" = "$kelpd_pid" ] || [ "$ppid" = "$kelpd_pid" ] || continue
        kb=$(awk -v f="$field" 'index($1, f) == 1 { s += $2 } END { print s + 0 }' "$dir/smaps_rollup" 2>/dev/null)
        total=$((total + ${kb:-0}))
    done
    echo $total
}

idle_before=$(kelpd_private_kib)

echo "kelpd benchmark: ${seconds}s per run, page of 512 bytes, cache-answered allowed requests"
printf '%-10s %6s %12s %10s %10s\n' target conns req/s p50_ms p99_ms
for c in 1 50 500; do
    for t in origin tinyproxy kelpd; do
        set -- $(run $t $c)
        printf '%-10s %6d %12s %10s %10s\n' $t $c "$1" "$2" "$3"
        eval "rps_${t}_$c=$1 p99_${t}_$c=$3"
    done
done

idle_after=$(kelpd_private_kib)

# 500 connections held open through kelpd, each after one request.
timeout 60 wrk -t2 -c500 -d20s --timeout 30s -s "$tmp/hold.lua" "http://127.0.0.1:$kport" >/dev/null 2>&1 &
hold=$!
pids="$pids $hold"
tries=0
open=0
while [ $tries -lt 100 ]; do
    open=$(ss -Htn state established "sport = :$kport" | wc -l)
    [ "$open" -ge 500 ] && break
    sleep 0.1
    tries=$((tries + 1))
done
sleep 1
held=$(kelpd_private_kib)
open=$(ss -Htn state established "sport = :$kport" | wc -l)
kill "$hold" 2>/dev/null

awk -v kr="$rps_kelpd_50" -v tr="$rps_tinyproxy_50" -v kp="$p99_kelpd_50" -v tp="$p99_tinyproxy_50" \
    -v ratings="$(wc -l <"$tmp/rating.access" 2>/dev/null || echo 0)" -v i0="$idle_before" -v i1="$idle_after" -v h="$held" -v n="$open" 'BEGIN {
    printf "\nratio kelpd/tinyproxy at 50 connections: req/s %.2f (goal >= 1), p99 %.2f (goal <= 1)\n",
           kr / tr, kp / tp
    printf "ratings asked of the rating service during the whole run: %d\n", ratings
    printf "kelpd private memory: idle %d KiB at start, %d KiB after the load (goal <= 4096)\n", i0, i1
    # Connection state lives in buffers the daemon sets aside at start and
    # touches as connections come: what counts per connection is the growth
    # over the daemon as started.
    if (n > 0)
        printf "with %d open keep-alive connections: %d KiB, %.1f KiB per connection over the start (goal <= 16)\n",
               n, h, (h - i0) / n
}'

# --- Starvation: quick answers beside stalled name lookups -----------------
#
# Another device (127.0.0.2) asks for 64 static files on hosts whose name
# server never answers (nftables in the bench's namespace drops every
# question to it as it arrives), so 64 name lookups stall in kelpd's slow
# lane. Meanwhile wrk (127.0.0.1)
# asks at 50 connections for a page whose rating is cached, and for a
# static file, on a host the hosts file names: quick decisions, which must
# be answered as fast as with nothing stalled.
command -v nft >/dev/null || { echo "kelpd_bench: nft is not installed: no starvation figures" >&2; exit 0; }
printf '127.0.0.1 origin.example\n' >"$ZV_ROOT/etc/hosts"
printf 'nameserver 127.0.0.53\n' >"$ZV_ROOT/etc/resolv.conf"
nft -f - <<EOF 2>/dev/null
table ip kelpd_bench {
    chain in { type filter hook input priority 0; ip daddr 127.0.0.53 udp dport 53 drop; }
}
EOF
# Lookups stall for connect_timeout: longer than every run here.
"$zvcfg" -f "$store" set kelpd connect_timeout 120
kill -HUP "$kelpd_pid"
head -c 64 /dev/zero >"$tmp/www/logo.png"
named=http://origin.example:$origin
curl -s -o /dev/null -x "http://127.0.0.1:$kport" "$named/page.html"
for what in page.html logo.png; do
    cat >"$tmp/named_$what.lua" <<EOF
wrk.path = "$named/$what"
wrk.headers["Host"] = "origin.example:$origin"
EOF
done

# stall_p99 WHAT: p99 in ms of wrk at 50 connections for the named WHAT.
stall_p99() {
    out=$(timeout $((seconds + 30)) wrk -t2 -c50 -d"${seconds}s" --timeout 10s --latency \
        -s "$tmp/named_$1.lua" "http://127.0.0.1:$kport" 2>&1)
    p99=$(echo "$out" | awk '$1 == "99%" { print $2 }')
    to_ms "${p99:-x}"
}

quiet_page=$(stall_p99 page.html)
quiet_static=$(stall_p99 logo.png)
stallers=
for i in $(seq 1 64); do
    curl -s -o /dev/null -m 200 --interface 127.0.0.2 -x "http://127.0.0.1:$kport" \
        "http://stall$i.example:$origin/x.png" &
    stallers="$stallers $!"
done
pids="$pids $stallers"
tries=0
while [ "$(ss -Htn state established "( sport = :$kport and dst 127.0.0.2 )" | wc -l)" -lt 64 ] && [ $tries -lt 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
done
sleep 0.5
in_flight=$(ss -Htn state established "( sport = :$kport and dst 127.0.0.2 )" | wc -l)
stalled_page=$(stall_p99 page.html)
stalled_static=$(stall_p99 logo.png)
still=$(ss -Htn state established "( sport = :$kport and dst 127.0.0.2 )" | wc -l)
for pid in $stallers; do kill "$pid" 2>/dev/null; done

awk -v n="$in_flight" -v still="$still" -v qp="$quiet_page" -v qs="$quiet_static" -v sp="$stalled_page" \
    -v ss="$stalled_static" 'BEGIN {
    printf "\nstarvation (p99 at 50 connections; %d stalled name lookups of another device, %d still stalled after)\n", n, still
    printf "%-26s %12s %12s %8s\n", "request", "quiet_ms", "stalled_ms", "ratio"
    printf "%-26s %12.3f %12.3f %8.2f\n", "cached page", qp, sp, (qp > 0 ? sp / qp : 0)
    printf "%-26s %12.3f %12.3f %8.2f\n", "static file", qs, ss, (qs > 0 ? ss / qs : 0)
    printf "goal: stalled p99 under 50 ms and at most 2x the quiet one\n"
}'
