#!/bin/sh
# kelpd_bench.sh [BUILD_DIR] - how fast and how small the filtering daemon
# is, beside the same load sent straight to the origin ("direct") and
# through tinyproxy (a proxy that filters nothing).
#
# Loads (wrk, keep-alive, a 512-byte page):
#   one  one allowed host, answered from the rating cache after its first
#        request, at 1, 50 and 500 connections;
#   mix  100 hosts in turn (a wrk Lua script), one in ten rated Gambling
#        and blocked by the default profile, at 50 and 500 connections.
#        Every host is rated once before the rounds; then all decisions
#        come from the rating cache. Direct and tinyproxy fetch the page
#        for every host (they filter nothing).
# Each load runs KELPD_BENCH_SECONDS (default 5) against each target, the
# targets in turn, and the whole set KELPD_BENCH_ROUNDS times (default 3),
# interleaved, so that a noisy moment of the machine hits one round of one
# target and not a whole figure: the figures printed are the medians of
# the rounds. Where the machine has at least 10 processors, the proxies
# run on processors 0-3, the origin on 4-5 and wrk on 6-9
# (KELPD_BENCH_PIN=0: no pinning).
#
# Then the cost of the name check of intercepted HTTP at 50 connections,
# its names' addresses cached and looked up every time, beside tinyproxy
# (KELPD_BENCH_NAMES=0 leaves it out; needs nft and dnsmasq).
#
# Then the cost of one allowed request in instructions (callgrind: user
# space only) and in system calls (strace -c), for the event process and
# for a decision process apart, with what the instructions mean on one
# 880 MHz MIPS core (KELPD_BENCH_COUNT=0 leaves this out). Last, memory:
# the private resident memory (the Private_* lines of
# /proc/PID/smaps_rollup) of all kelpd processes together, idle, and while
# 500 keep-alive connections are held open. After that, the activity
# log's cost per decision, and the cost of the time budgets' counting per
# request and per relayed megabyte (a daemon with an all-web budget beside
# one without).
#
# Everything runs in network, IPC and mount namespaces of its own, on their
# loopback: nothing reaches the machine's network or its shared segments;
# the store and pid file live under a temporary ZV_ROOT, and the names of
# the 100 hosts are in a temporary hosts file mounted over /etc/hosts in
# the private mount namespace only (tinyproxy reads that one; kelpd reads
# ZV_ROOT's). Run as root; needs wrk, tinyproxy, lighttpd, valgrind,
# strace and a built tree (default build/native). Only processes it
# started are stopped, by pid.

set -u

build=${1:-build/native}
seconds=${KELPD_BENCH_SECONDS:-5}
rounds=${KELPD_BENCH_ROUNDS:-3}
count=${KELPD_BENCH_COUNT:-1}

if [ -z "${KELPD_BENCH_INNER:-}" ]; then
    for tool in unshare wrk tinyproxy lighttpd ip; do
        command -v $tool >/dev/null || { echo "kelpd_bench: $tool is not installed" >&2; exit 77; }
    done
    [ -x "$build/kelpd/kelpd" ] || { echo "kelpd_bench: no $build/kelpd/kelpd (build first)" >&2; exit 2; }
    KELPD_BENCH_INNER=1 exec unshare --net --ipc --mount --propagation private "$0" "$@"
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
    umount /etc/hosts 2>/dev/null
    rm -rf "$tmp"
}
trap stop_all EXIT
trap 'exit 1' INT TERM

ip link set lo up
ulimit -n 8192 2>/dev/null || ulimit -n 4096

# Processor sets: proxies, origin, load generator.
pin_proxy= pin_origin= pin_wrk=
if [ "${KELPD_BENCH_PIN:-1}" != 0 ] && [ "$(nproc)" -ge 10 ] && command -v taskset >/dev/null; then
    pin_proxy="taskset -c 0-3" pin_origin="taskset -c 4,5" pin_wrk="taskset -c 6-9"
fi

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

# The 100 hosts of the mix: okNN allowed, gbNN (every tenth) rated Gambling.
mix_host() { if [ $(($1 % 10)) -eq 0 ]; then printf 'gb%02d.example' "$1"; else printf 'ok%02d.example' "$1"; fi; }
mkdir -p "$tmp/www" "$tmp/rating" "$tmp/root/etc" "$tmp/root/var/run"
{
    echo "127.0.0.1 localhost"
    i=0
    while [ $i -lt 100 ]; do echo "127.0.0.1 $(mix_host $i)"; i=$((i + 1)); done
} >"$tmp/root/etc/hosts"
cp "$tmp/root/etc/hosts" "$tmp/hosts"
mount --bind "$tmp/hosts" /etc/hosts || { echo "kelpd_bench: cannot mount a private /etc/hosts" >&2; exit 1; }

# The origin: one small page, for any host.
head -c 512 /dev/zero | tr '\0' 'x' >"$tmp/www/page.html"
cat >"$tmp/origin.conf" <<EOF
server.document-root = "$tmp/www"
server.bind = "127.0.0.1"
server.port = $origin
server.max-connections = 4096
server.max-keep-alive-requests = 100000
server.errorlog = "$tmp/origin.log"
EOF
$pin_origin lighttpd -D -f "$tmp/origin.conf" </dev/null >/dev/null 2>&1 &
pids="$pids $!"

# The rating service: every URL is rated as news (allowed by the profile),
# the gbNN hosts as Gambling.
printf '<DomC>2e</DomC>\r\n' >"$tmp/rating/rated.txt"
printf '<DomC>0b</DomC>\r\n' >"$tmp/rating/gamble.txt"
cat >"$tmp/rating.conf" <<EOF
server.document-root = "$tmp/rating"
server.modules = ( "mod_rewrite", "mod_accesslog" )
url.rewrite-once = ( "/gb[0-9]+\.example/" => "/gamble.txt", ".*" => "/rated.txt" )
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
$pin_proxy tinyproxy -d -c "$tmp/tinyproxy.conf" </dev/null >/dev/null 2>&1 &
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
# The origin lives on the namespace's loopback, which the daemon refuses
# as a destination unless told (a router's own services are no sites), and
# the "one" load names it by address, which a filtered device may only have
# rated when told (address_only).
$pin_proxy "$kelpd" -f --listen_address=127.0.0.1 --proxy_port=$kport --http_port=13129 --tls_port=13130 --alt_port=13131 \
    --router_destinations=allow --address_only=rate --max_connections=2048 --html_dir="$html" </dev/null >/dev/null 2>"$tmp/kelpd.log" &
kelpd_pid=$!
pids="$pids $kelpd_pid"

for port in $origin $rating $tport $kport; do wait_port $port; done

# The first request of each host is rated and cached; every later one is a
# cache hit. An allowed host must get the page, a gbNN host the block page.
url=http://127.0.0.1:$origin/page.html
warm() { # PROXY_PORT
    i=0
    while [ $i -lt 100 ]; do
        h=$(mix_host $i)
        code=$(curl -s -o /dev/null -w '%{http_code}' -x "http://127.0.0.1:$1" "http://$h:$origin/page.html")
        want=200
        [ $((i % 10)) -eq 0 ] && want=403
        if [ "$code" != $want ]; then
            echo "kelpd_bench: $h through kelpd answered $code, not $want" >&2
            cat "$tmp/kelpd.log" >&2
            exit 1
        fi
        i=$((i + 1))
    done
    curl -s -o /dev/null -x "http://127.0.0.1:$1" "$url" || { echo "kelpd_bench: no answer through kelpd" >&2; exit 1; }
}
warm $kport

# Requests through a proxy carry the absolute URL.
cat >"$tmp/one.lua" <<EOF
wrk.path = "$url"
wrk.headers["Host"] = "127.0.0.1:$origin"
EOF
# mix.lua: the 100 hosts in turn; MIX_PROXY false sends origin-form requests.
write_mix() { # FILE PROXY(true|false)
    cat >"$1" <<EOF
local proxy = $2
local reqs = {}
local n = 0
function init(args)
    for i = 0, 99 do
        local name = string.format(i % 10 == 0 and "gb%02d.example:$origin" or "ok%02d.example:$origin", i)
        local path = proxy and ("http://" .. name .. "/page.html") or "/page.html"
        reqs[i + 1] = wrk.format("GET", path, { Host = name })
    end
end
function request()
    n = n % 100 + 1
    return reqs[n]
end
EOF
}
write_mix "$tmp/mix-proxy.lua" true
write_mix "$tmp/mix-direct.lua" false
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

# run LOAD TARGET CONNECTIONS [SECONDS [PORT]]: prints "rps p50 p99 requests".
run() {
    port=${5:-$kport}
    case $1-$2 in
    one-origin) target=$url script= ;;
    one-tinyproxy) target=http://127.0.0.1:$tport script="-s $tmp/one.lua" ;;
    one-kelpd) target=http://127.0.0.1:$port script="-s $tmp/one.lua" ;;
    log-kelpd) target=http://127.0.0.1:$port script="-s $tmp/log.lua" ;;
    mix-origin) target=http://127.0.0.1:$origin script="-s $tmp/mix-direct.lua" ;;
    mix-tinyproxy) target=http://127.0.0.1:$tport script="-s $tmp/mix-proxy.lua" ;;
    mix-kelpd) target=http://127.0.0.1:$port script="-s $tmp/mix-proxy.lua" ;;
    esac
    threads=2
    [ "$3" -lt 2 ] && threads=1
    d=${4:-$seconds}
    # shellcheck disable=SC2086
    out=$(timeout $((d + 30)) $pin_wrk wrk -t$threads -c"$3" -d"${d}s" --timeout 10s --latency $script "$target" 2>&1)
    rps=$(echo "$out" | awk '/^Requests\/sec:/ { print $2 }')
    p50=$(echo "$out" | awk '$1 == "50%" { print $2 }')
    p99=$(echo "$out" | awk '$1 == "99%" { print $2 }')
    total=$(echo "$out" | awk '/requests in/ { print $1 }')
    # The block pages of the mix are expected non-2xx answers.
    errors=$(echo "$out" | awk -v load="$1" '/Socket errors/ || (/Non-2xx/ && load != "mix") { print }' | tr '\n' ' ')
    [ -n "$errors" ] && echo "  ($2 $1 at $3: $errors)" >&2
    echo "${rps:-0} $(to_ms "${p50:-x}") $(to_ms "${p99:-x}") ${total:-0}"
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

loads="one:1 one:50 one:500 mix:50 mix:500"
echo "kelpd benchmark: ${seconds}s per run, $rounds interleaved rounds (medians), page of 512 bytes"
[ -n "$pin_proxy" ] && echo "proxies on processors 0-3, origin on 4-5, wrk on 6-9"
r=1
while [ "$r" -le "$rounds" ]; do
    for lc in $loads; do
        for t in origin tinyproxy kelpd; do
            set -- $(run "${lc%:*}" $t "${lc#*:}")
            echo "${lc%:*} ${lc#*:} $t $r $1 $2 $3" >>"$tmp/rounds"
        done
    done
    r=$((r + 1))
done

# median LOAD CONNS TARGET COLUMN (5 req/s, 6 p50, 7 p99)
median() {
    awk -v l="$1" -v c="$2" -v t="$3" -v k="$4" '$1 == l && $2 == c && $3 == t { print $k }' "$tmp/rounds" |
        sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2];
                                            else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
printf '%-5s %-10s %6s %12s %10s %10s   %s\n' load target conns req/s p50_ms p99_ms "req/s of each round"
for lc in $loads; do
    l=${lc%:*} c=${lc#*:}
    for t in origin tinyproxy kelpd; do
        rps=$(median $l $c $t 5) p50=$(median $l $c $t 6) p99=$(median $l $c $t 7)
        each=$(awk -v l=$l -v c=$c -v t=$t '$1 == l && $2 == c && $3 == t { printf "%s ", $5 }' "$tmp/rounds")
        label=$t
        [ $t = origin ] && label=direct
        printf '%-5s %-10s %6d %12s %10s %10s   %s\n' $l $label $c "$rps" "$p50" "$p99" "$each"
        eval "rps_${l}_${t}_$c=$rps p99_${l}_${t}_$c=$p99"
    done
done

echo
for lc in one:50 mix:50 one:500 mix:500; do
    l=${lc%:*} c=${lc#*:}
    eval "kr=\$rps_${l}_kelpd_$c dr=\$rps_${l}_origin_$c tr=\$rps_${l}_tinyproxy_$c"
    eval "kp=\$p99_${l}_kelpd_$c dp=\$p99_${l}_origin_$c tp=\$p99_${l}_tinyproxy_$c"
    awk -v l=$l -v c=$c -v kr="$kr" -v dr="$dr" -v tr="$tr" -v kp="$kp" -v dp="$dp" -v tp="$tp" 'BEGIN {
        d = dr > 0 ? kr / dr : 0; t = tr > 0 ? kr / tr : 0; p = tp > 0 ? kp / tp : 0
        if (c == 50) printf "%s at %d: kelpd/direct req/s %.2f (goal >= 0.5), ", l, c, d
        else printf "%s at %d: kelpd/direct req/s %.2f, ", l, c, d
        printf "kelpd/tinyproxy req/s %.2f (goal >= 1), p99 %.2f (goal <= 1); p99 kelpd %s ms, direct %s ms\n",
               t, p, kp, dp
    }'
done
echo "ratings asked of the rating service during the whole run: $(wc -l <"$tmp/rating.access" 2>/dev/null || echo 0)"

# Processor time per request, by process: the event process and all its
# decision processes, from their user and system time in /proc during one
# more run of each load at 50 connections. A proxy's rate can be no more
# than the processors it runs on divided by the processor time of one
# request; that ceiling is printed beside direct's rate.
cpu_ticks() { # PID...: user + system clock ticks of those processes
    for p in "$@"; do awk '{ print $14 + $15 }' /proc/"$p"/stat 2>/dev/null; done | awk '{ s += $1 } END { print s + 0 }'
}
proxy_cpus=$(nproc)
[ -n "$pin_proxy" ] && proxy_cpus=4
hz=$(getconf CLK_TCK)
echo
echo "processor time per request at 50 connections (user + system, /proc; the proxies have $proxy_cpus processors):"
for l in one mix; do
    kids=$(cat /proc/$kelpd_pid/task/*/children 2>/dev/null)
    e0=$(cpu_ticks $kelpd_pid) d0=$(cpu_ticks $kids)
    set -- $(run $l kelpd 50)
    n=$4
    kids=$(cat /proc/$kelpd_pid/task/*/children 2>/dev/null)
    e1=$(cpu_ticks $kelpd_pid) d1=$(cpu_ticks $kids)
    eval "dr=\$rps_${l}_origin_50"
    awk -v l=$l -v n="$n" -v e=$((e1 - e0)) -v d=$((d1 - d0)) -v hz="$hz" -v p="$proxy_cpus" -v dr="$dr" 'BEGIN {
        if (n <= 0) { print "  " l ": no requests counted"; exit }
        eu = e * 1e6 / hz / n; du = d * 1e6 / hz / n
        printf "  %-4s event process %.1f us, decision processes %.1f us per request: at most %.0f req/s on %d processors (%.2f of direct)\n",
               l, eu, du, p * 1e6 / (eu + du), p, (dr > 0 ? p * 1e6 / (eu + du) / dr : 0)
    }'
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
wait "$hold" 2>/dev/null

awk -v i0="$idle_before" -v i1="$idle_after" -v h="$held" -v n="$open" 'BEGIN {
    printf "\nkelpd private memory: idle %d KiB at start, %d KiB after the load (goal <= 4096)\n", i0, i1
    # Connection state lives in buffers the daemon sets aside at start and
    # touches as connections come: what counts per connection is the growth
    # over the daemon as started.
    if (n > 0)
        printf "with %d open keep-alive connections: %d KiB, %.1f KiB per connection over the start (goal <= 16)\n",
               n, h, (h - i0) / n
}'

# --- The name check of intercepted HTTP ------------------------------------
#
# Intercepted HTTP goes only to an address its decided name resolves to.
# wrk sends origin-form requests for site.bench to 127.0.0.5, which
# nftables in the bench's namespace redirects to kelpd's HTTP interception
# port (as the router's rules redirect port 80); kelpd decides site.bench
# (its rating cached after the first request) and forwards to the address
# the name has, 127.0.0.1, from a dnsmasq of the bench's own (the name is
# not in kelpd's hosts file, so every lookup is a DNS question). "cached":
# the name's addresses are kept (name_cache_seconds 60, the default);
# "uncached": name_cache_seconds 0, one lookup in a decision process for
# every request. tinyproxy, which has no interception, gets the same load
# as a proxy. At 50 connections, medians of the rounds.
name_check() {
    if ! command -v nft >/dev/null || ! command -v dnsmasq >/dev/null; then
        echo "kelpd_bench: nft or dnsmasq missing: no name check figures" >&2
        return 0
    fi
    dnsmasq -k -C /dev/null --port=53 --listen-address=127.0.0.54 --bind-interfaces --no-resolv --no-hosts \
        --address=/site.bench/127.0.0.1 --pid-file= </dev/null >/dev/null 2>&1 &
    pids="$pids $!"
    printf 'nameserver 127.0.0.54\n' >"$ZV_ROOT/etc/resolv.conf"
    printf '127.0.0.1 site.bench\n' >>"$tmp/hosts" # tinyproxy's
    printf 'table ip kelpd_bench_nat {\n chain out {\n  type nat hook output priority -100;\n  ip daddr 127.0.0.5 tcp dport %s redirect to :13129\n }\n}\n' \
        "$origin" >"$tmp/nat.nft"
    nft -f "$tmp/nat.nft" || { echo "kelpd_bench: no redirect rule: no name check figures" >&2; return 0; }
    printf 'wrk.path = "/page.html"\nwrk.headers["Host"] = "site.bench:%s"\n' "$origin" >"$tmp/intercepted.lua"
    printf 'wrk.path = "http://site.bench:%s/page.html"\nwrk.headers["Host"] = "site.bench:%s"\n' "$origin" "$origin" \
        >"$tmp/named-proxy.lua"
    sleep 0.3
    code=$(curl -s -o /dev/null -w '%{http_code}' -H "Host: site.bench:$origin" "http://127.0.0.5:$origin/page.html")
    if [ "$code" != 200 ]; then
        echo "kelpd_bench: intercepted site.bench answered $code" >&2
        nft delete table ip kelpd_bench_nat
        return 0
    fi
    nc_run() { # TARGET SCRIPT: prints "rps p50 p99"
        out=$(timeout $((seconds + 30)) $pin_wrk wrk -t2 -c50 -d"${seconds}s" --timeout 10s --latency -s "$2" "$1" 2>&1)
        rps=$(echo "$out" | awk '/^Requests\/sec:/ { print $2 }')
        p50=$(echo "$out" | awk '$1 == "50%" { print $2 }')
        p99=$(echo "$out" | awk '$1 == "99%" { print $2 }')
        err=$(echo "$out" | awk '/Socket errors|Non-2xx/ { print }' | tr '\n' ' ')
        [ -n "$err" ] && echo "  (name check $1: $err)" >&2
        echo "${rps:-0} $(to_ms "${p50:-x}") $(to_ms "${p99:-x}")"
    }
    cache_seconds() {
        "$zvcfg" -f "$store" set kelpd name_cache_seconds "$1"
        kill -HUP "$kelpd_pid"
        sleep 0.5
    }
    : >"$tmp/names"
    r=1
    while [ "$r" -le "$rounds" ]; do
        cache_seconds 60
        echo "cached $(nc_run "http://127.0.0.5:$origin" "$tmp/intercepted.lua")" >>"$tmp/names"
        cache_seconds 0
        echo "uncached $(nc_run "http://127.0.0.5:$origin" "$tmp/intercepted.lua")" >>"$tmp/names"
        echo "tinyproxy $(nc_run "http://127.0.0.1:$tport" "$tmp/named-proxy.lua")" >>"$tmp/names"
        r=$((r + 1))
    done
    cache_seconds 60
    nft delete table ip kelpd_bench_nat
    nmed() { # WHAT COLUMN
        awk -v w="$1" -v k="$2" '$1 == w { print $k }' "$tmp/names" | sort -g |
            awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2];
                                      else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
    }
    echo
    echo "name check of intercepted HTTP at 50 connections (one site, rating cached):"
    printf '%-28s %12s %10s %10s\n' target req/s p50_ms p99_ms
    for w in cached uncached tinyproxy; do
        label="kelpd, names $w"
        [ $w = tinyproxy ] && label="tinyproxy (as a proxy)"
        printf '%-28s %12s %10s %10s\n' "$label" "$(nmed $w 2)" "$(nmed $w 3)" "$(nmed $w 4)"
    done
    awk -v c="$(nmed cached 2)" -v u="$(nmed uncached 2)" -v t="$(nmed tinyproxy 2)" 'BEGIN {
        printf "kelpd/tinyproxy req/s: cached %.2f, uncached %.2f (goal >= 1)\n", (t > 0 ? c / t : 0), (t > 0 ? u / t : 0)
    }'
}
[ "${KELPD_BENCH_NAMES:-1}" = 0 ] || name_check

[ "$count" = 0 ] && exit 0

# ---------------------------------------------------------------------------
# The cost of one request, by process.
# ---------------------------------------------------------------------------

# The children of a process (its decision processes).
children() { cat /proc/"$1"/task/*/children 2>/dev/null; }

# Instructions: kelpd (one quick decision process) under callgrind, in an IPC
# namespace of its own so that its rating cache starts empty, one
# connection. Each count is the difference of two runs that start and warm
# up the same way (every host rated once) and stop: one with the load
# after the warm-up, one without, divided by the requests of the load.
cport=13138
cg_run() { # NAME LOAD(none|one|mix): prints "event decision requests"
    d=$tmp/cg-$1
    mkdir -p "$d/root/etc" "$d/root/var/run"
    cp "$store" "$ZV_ROOT/etc/hosts" "$d/root/etc/"
    ZV_ROOT=$d/root unshare --ipc valgrind --tool=callgrind --callgrind-out-file="$d/out.%p" "$kelpd" -f \
        --listen_address=127.0.0.1 --proxy_port=$cport --http_port=13139 --tls_port=13140 --alt_port=13141 \
        --router_destinations=allow --address_only=rate --deciders=1 --max_connections=64 --html_dir="$html" </dev/null >/dev/null \
        2>"$d/log" &
    cg_pid=$!
    pids="$pids $cg_pid"
    wait_port $cport
    warm $cport
    n=0
    if [ "$2" != none ]; then
        set -- $(run "$2" kelpd 1 3 $cport)
        n=$4
    fi
    kill $cg_pid
    wait $cg_pid 2>/dev/null
    sleep 0.5 # the decision process writes its counts as it ends
    ev=$(awk '/^summary:/ { print $2 }' "$d/out.$cg_pid" 2>/dev/null)
    dec=$(cat "$d"/out.* 2>/dev/null | awk '/^summary:/ { s += $2 } END { print s + 0 }')
    echo "${ev:-0} $((${dec:-0} - ${ev:-0})) $n"
}
if command -v valgrind >/dev/null; then
    echo
    echo "instructions per request (callgrind, x86-64 user space; one connection, one quick decision process):"
    set -- $(cg_run base none)
    ev0=$1 dec0=$2
    for l in one mix; do
        set -- $(cg_run $l $l)
        awk -v l=$l -v n="$3" -v e="$(($1 - ev0))" -v d="$(($2 - dec0))" 'BEGIN {
            if (n <= 0) { print "  " l ": no requests counted"; exit }
            printf "  %-4s %d requests: event process %.0f, decision processes %.0f instructions per request\n",
                   l, n, e / n, d / n
            # An in-order MIPS core of 880 MHz retires at most one
            # instruction a cycle: a ceiling on what it can do, before the
            # kernel time of the system calls below.
            printf "       one 880 MHz MIPS core at one instruction a cycle: event process %.1f us (at most %.0f req/s), decision processes %.1f us\n",
                   e / n / 880, 880e6 / (e / n), d / n / 880
        }'
    done
else
    echo "instructions per request: valgrind is not installed"
fi

# System calls: strace -c on the event process and on its decision
# processes, apart, during one load at 50 connections.
if command -v strace >/dev/null; then
    echo
    echo "system calls per request (strace -c, 50 connections; strace slows the processes it watches):"
    for l in one mix; do
        dec_pids=$(children $kelpd_pid)
        strace -c -o "$tmp/strace.event" -p $kelpd_pid 2>/dev/null &
        s1=$!
        dec_args=
        for p in $dec_pids; do dec_args="$dec_args -p $p"; done
        # shellcheck disable=SC2086
        strace -c -o "$tmp/strace.dec" $dec_args 2>/dev/null &
        s2=$!
        pids="$pids $s1 $s2"
        sleep 0.5
        set -- $(run $l kelpd 50 3)
        n=$4
        kill -INT $s1 $s2 2>/dev/null
        wait $s1 $s2 2>/dev/null
        ndec=$(echo $dec_pids | wc -w)
        for side in event dec; do
            awk -v n="$n" -v side=$side -v l=$l -v k="$ndec" '
                $NF == "total" { total = $4 + 0 }
                NF >= 5 && $NF != "total" && $1 ~ /^[0-9.]+$/ { calls[$NF] = $4 + 0 }
                END {
                    if (n <= 0) exit
                    name = side == "event" ? "event process" : sprintf("%d decision processes", k)
                    printf "  %-4s %-22s %5.1f per request:", l, name, total / n
                    for (c in calls) if (calls[c] / n >= 0.05) printf " %s %.1f", c, calls[c] / n
                    printf "\n"
                }' "$tmp/strace.$side"
        done
    done
    # Which files the decision processes open, per request of the mix.
    dec_args=
    for p in $(children $kelpd_pid); do dec_args="$dec_args -p $p"; done
    # shellcheck disable=SC2086
    strace -f -e trace=openat,open,stat,newfstatat -o "$tmp/strace.files" $dec_args 2>/dev/null &
    s3=$!
    pids="$pids $s3"
    sleep 0.5
    set -- $(run mix kelpd 50 2)
    n=$4
    kill -INT $s3 2>/dev/null
    wait $s3 2>/dev/null
    echo "  files the decision processes open or stat, per request of the mix:"
    sed -n 's/.*\(openat\|open\|newfstatat\|stat\)(\(AT_FDCWD, \)\{0,1\}"\([^"]*\)".*/\1 \3/p' "$tmp/strace.files" |
        sed "s|$tmp|TMP|" | sort | uniq -c | sort -rn | head -8 |
        awk -v n="$n" '{ if (n > 0) printf "    %5.2f %s %s\n", $1 / n, $2, $3 }'
else
    echo "system calls per request: strace is not installed"
fi


# --- Starvation: quick answers beside stalled name lookups -----------------
#
# Another device (127.0.0.2) asks for 64 static files on hosts whose name
# server never answers (nftables in the bench's namespace drops every
# question to it as it arrives), so 64 name lookups stall in kelpd's slow
# lane. Meanwhile wrk (127.0.0.1) asks at 50 connections for a page whose
# rating is cached, and for a static file, on a host the hosts file names:
# quick decisions, which must be answered as fast as with nothing stalled.
# Afterwards the name server, the rule and the time limit are as before,
# for the sections after this one.
starvation() {
printf '127.0.0.1 origin.example\n' >>"$ZV_ROOT/etc/hosts"
had_resolv=
[ -e "$ZV_ROOT/etc/resolv.conf" ] && { cp "$ZV_ROOT/etc/resolv.conf" "$tmp/resolv.saved"; had_resolv=1; }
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

nft delete table ip kelpd_bench 2>/dev/null
if [ -n "$had_resolv" ]; then cp "$tmp/resolv.saved" "$ZV_ROOT/etc/resolv.conf"; else rm -f "$ZV_ROOT/etc/resolv.conf"; fi
"$zvcfg" -f "$store" del kelpd connect_timeout 2>/dev/null
kill -HUP "$kelpd_pid"
sleep 0.5
}
if command -v nft >/dev/null; then
    starvation
else
    echo "kelpd_bench: nft is not installed: no starvation figures" >&2
fi


# --- The activity log: its cost per decision ---------------------------------
#
# A second kelpd with the same settings but --activity_log=0 (its own root
# folder: one daemon holds a pid file), on port $kport_off. wrk asks both,
# in interleaved rounds, for the page whose rating is cached, at 1 and 50
# connections: every request is one decision, and with the log on each
# writes one record. The difference of the medians is the log's cost.
kport_off=$((kport + 7))
root_off=$tmp/root-off
mkdir -p "$root_off/etc" "$root_off/var/run"
cp "$store" "$root_off/etc/zv.conf"
[ -f "$ZV_ROOT/etc/hosts" ] && cp "$ZV_ROOT/etc/hosts" "$root_off/etc/hosts"
[ -f "$ZV_ROOT/etc/resolv.conf" ] && cp "$ZV_ROOT/etc/resolv.conf" "$root_off/etc/resolv.conf"
ZV_ROOT=$root_off $pin_proxy "$kelpd" -f --listen_address=127.0.0.1 --proxy_port=$kport_off --http_port=13139 \
    --tls_port=13140 --alt_port=13141 --router_destinations=allow --address_only=rate --max_connections=2048 --html_dir="$html" \
    --activity_log=0 </dev/null >/dev/null 2>"$tmp/kelpd-off.log" &
pids="$pids $!"
wait_port $kport_off
kill -HUP "$kelpd_pid" 2>/dev/null # lookups of the stalled names above: done with
sleep 0.5
# A named host whose rating is cached (a bare address is refused as such).
log_url=http://$(mix_host 1):$origin/page.html
cat >"$tmp/log.lua" <<EOF2
wrk.path = "$log_url"
wrk.headers["Host"] = "$(mix_host 1):$origin"
EOF2
curl -s -o /dev/null -x "http://127.0.0.1:$kport_off" "$log_url"
curl -s -o /dev/null -x "http://127.0.0.1:$kport" "$log_url"
log_records() { # the records the log holds now (the head of its ring)
    od -An -tu4 -j16 -N4 "$ZV_ROOT/var/run/zvactivity.log" 2>/dev/null | tr -d ' '
}
before_records=$(log_records)
: >"$tmp/log-on" && : >"$tmp/log-off"
for r in $(seq 1 "$rounds"); do
    for c in 1 50; do
        echo "$c $(run log kelpd $c "$seconds" "$kport")" >>"$tmp/log-on"
        echo "$c $(run log kelpd $c "$seconds" "$kport_off")" >>"$tmp/log-off"
    done
done
after_records=$(log_records)
echo
echo "activity log on and off (one-host load, cached rating; medians of $rounds rounds)"
printf "%-6s %12s %12s %10s %10s %14s\n" conns "on_req/s" "off_req/s" "on_p50_ms" "off_p50_ms" "cost_us/req"
for c in 1 50; do
    on=$(awk -v c=$c '$1 == c { print $2 }' "$tmp/log-on" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
    off=$(awk -v c=$c '$1 == c { print $2 }' "$tmp/log-off" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
    on50=$(awk -v c=$c '$1 == c { print $3 }' "$tmp/log-on" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
    off50=$(awk -v c=$c '$1 == c { print $3 }' "$tmp/log-off" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
    awk -v c=$c -v on="$on" -v off="$off" -v a="$on50" -v b="$off50" 'BEGIN {
        cost = (on > 0 && off > 0) ? (1e6 / on - 1e6 / off) : 0
        printf "%-6d %12.0f %12.0f %10.3f %10.3f %14.2f\n", c, on, off, a, b, cost
    }'
done
echo "records written with the log on: $((${after_records:-0} - ${before_records:-0})) (one per decision)"

# --- Daily time budgets: the cost of the counting -----------------------------
#
# A third kelpd with the same settings plus an all-web budget of 1440
# minutes a day for the default rules (its own root folder, port
# $kport_budget), beside the first one, which has no budget. Every request
# of the one-host load is then checked against the budget and noted in the
# minute meter, and every relayed byte of the 1 MiB file is noted too. The
# differences of the medians are the counting's cost per request and per
# relayed megabyte.
kport_budget=$((kport + 9))
root_budget=$tmp/root-budget
mkdir -p "$root_budget/etc" "$root_budget/var/run"
cp "$store" "$root_budget/etc/zv.conf"
[ -f "$ZV_ROOT/etc/hosts" ] && cp "$ZV_ROOT/etc/hosts" "$root_budget/etc/hosts"
[ -f "$ZV_ROOT/etc/resolv.conf" ] && cp "$ZV_ROOT/etc/resolv.conf" "$root_budget/etc/resolv.conf"
"$zvcfg" -f "$root_budget/etc/zv.conf" set time_budgets default_budget_0 "1440 1440 1440 1440 1440 1440 1440;all"
head -c 1048576 /dev/zero | tr '\0' 'm' >"$tmp/www/mb.bin"
ZV_ROOT=$root_budget $pin_proxy "$kelpd" -f --listen_address=127.0.0.1 --proxy_port=$kport_budget --http_port=13149 \
    --tls_port=13150 --alt_port=13151 --router_destinations=allow --max_connections=2048 --html_dir="$html" \
    </dev/null >/dev/null 2>"$tmp/kelpd-budget.log" &
pids="$pids $!"
wait_port $kport_budget
mb_url=http://$(mix_host 1):$origin/mb.bin
cat >"$tmp/mb.lua" <<EOF2
wrk.path = "$mb_url"
wrk.headers["Host"] = "$(mix_host 1):$origin"
EOF2
curl -s -o /dev/null -x "http://127.0.0.1:$kport_budget" "$log_url"
curl -s -o /dev/null -x "http://127.0.0.1:$kport_budget" "$mb_url"
curl -s -o /dev/null -x "http://127.0.0.1:$kport" "$mb_url"
mb_run() { # PORT: prints "req/s" of the 1 MiB file at one connection
    out=$(timeout $((seconds + 30)) $pin_wrk wrk -t1 -c1 -d"${seconds}s" --timeout 10s -s "$tmp/mb.lua" \
        "http://127.0.0.1:$1" 2>&1)
    echo "$out" | awk '/^Requests\/sec:/ { print $2 }'
}
: >"$tmp/budget-on" && : >"$tmp/budget-off"
for r in $(seq 1 "$rounds"); do
    for c in 1 50; do
        echo "$c $(run log kelpd $c "$seconds" "$kport_budget")" >>"$tmp/budget-on"
        echo "$c $(run log kelpd $c "$seconds" "$kport")" >>"$tmp/budget-off"
    done
    echo "mb $(mb_run "$kport_budget")" >>"$tmp/budget-on"
    echo "mb $(mb_run "$kport")" >>"$tmp/budget-off"
done
bmed() { # FILE KEY COLUMN
    awk -v k="$2" -v col="$3" '$1 == k { print $col }' "$1" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}
echo
echo "time budgets on and off (one-host load, cached rating; 1 MiB file at 1 connection; medians of $rounds rounds)"
printf "%-6s %12s %12s %10s %10s %14s\n" conns "on_req/s" "off_req/s" "on_p50_ms" "off_p50_ms" "cost_us/req"
for c in 1 50; do
    awk -v c=$c -v on="$(bmed "$tmp/budget-on" $c 2)" -v off="$(bmed "$tmp/budget-off" $c 2)" \
        -v a="$(bmed "$tmp/budget-on" $c 3)" -v b="$(bmed "$tmp/budget-off" $c 3)" 'BEGIN {
        cost = (on > 0 && off > 0) ? (1e6 / on - 1e6 / off) : 0
        printf "%-6d %12.0f %12.0f %10.3f %10.3f %14.2f\n", c, on, off, a, b, cost
    }'
done
awk -v on="$(bmed "$tmp/budget-on" mb 2)" -v off="$(bmed "$tmp/budget-off" mb 2)" 'BEGIN {
    cost = (on > 0 && off > 0) ? (1e6 / on - 1e6 / off) : 0
    printf "relayed MiB/s: on %.1f, off %.1f; cost %.1f us per relayed MiB\n", on, off, cost
}'
