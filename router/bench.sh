#!/bin/sh
# bench.sh - memory figures of the emulated router (zv.mode=bench), for an
# integrator sizing a 64 MB or 128 MB device: the private memory of every
# zvguard process right after the router's start-up and under the house's
# load, the settings page's and build information's peak as one request
# runs them, and what the router has left. No speed: the emulated
# processor says nothing about a real one's.
#
# Private memory is Private_Clean + Private_Dirty of /proc/PID/smaps_rollup
# (pages of that process alone); Pss also charges its share of the pages
# it shares (libc, and the daemon's pages its decision processes share);
# Rss counts shared pages whole.
set -u
ZV=/opt/zvguard
tmp=/tmp/bench
mkdir -p $tmp

lan() { ip netns exec lan "$@"; }
# busybox's shell runs its own applets before the search path: ip is
# iproute2's.
ip() { /bin/ip "$@"; }

# kib PID FIELD: a field of the process's smaps_rollup, in KiB.
kib() { awk -v f="$2:" '$1 == f { print $2 }' /proc/$1/smaps_rollup 2>/dev/null; }
private() { echo $(($(kib $1 Private_Clean) + $(kib $1 Private_Dirty))); }

# The processes: the daemon's event process (the pid file), its decision
# processes (its children named kelpd), lighttpd and dnsmasq beside.
kelpd=$(sed -n '1{s/[^0-9].*//;p;}' /var/run/kelpd.pid)
deciders() {
    for p in /proc/[0-9]*; do
        [ "$(cat $p/comm 2>/dev/null)" = kelpd ] || continue
        set -- $(cat $p/stat)
        [ "$4" = "$kelpd" ] && echo "${p#/proc/}"
    done
}

# table TITLE: one line per process, private / Pss / Rss, and the sum of
# the zvguard ones.
table() {
    echo "router memory: $1"
    printf '  %-34s %9s %9s %9s\n' process private Pss Rss
    total=0
    i=0
    row() {
        printf '  %-34s %9s %9s %9s\n' "$1" "$(private $2)" "$(kib $2 Pss)" "$(kib $2 Rss)"
    }
    row "kelpd, event process" $kelpd
    total=$(private $kelpd)
    for d in $(deciders); do
        i=$((i + 1))
        row "kelpd, decision process $i" $d
        total=$((total + $(private $d)))
    done
    printf '  %-34s %9s\n' "zvguard's processes together" $total
    [ $i -le 4 ] || echo "  (decision processes past the fourth: made on demand for ratings and lookups, ended after a minute idle)"
    row "(beside) lighttpd" "$(cat /var/run/lighttpd.pid)"
    row "(beside) dnsmasq" "$(cat /var/run/dnsmasq.pid)"
    free_memory
}

free_memory() {
    # The initramfs is memory here (Shmem); on a router the files are on
    # flash, so "in use" leaves it out.
    awk '/^(MemTotal|MemFree|MemAvailable|Shmem):/ { v[$1] = $2 }
        END { printf "  memory: total %d KiB, free %d KiB, available %d KiB; the initramfs holds %d KiB; in use apart from it %d KiB\n",
            v["MemTotal:"], v["MemFree:"], v["MemAvailable:"], v["Shmem:"], v["MemTotal:"] - v["MemFree:"] - v["Shmem:"] }' /proc/meminfo
}

# cgi PROGRAM METHOD BODY: the peak resident memory of one run of a CGI
# program as lighttpd starts it (wait4's maximum resident set, through
# /srv/bench/peak: the C library's shared pages included).
cgi() {
    cd $ZV/www/cgi-bin || return
    if [ "$2" = POST ]; then
        printf '%s' "$3" | env -i REQUEST_METHOD=POST CONTENT_LENGTH=${#3} \
            CONTENT_TYPE=application/x-www-form-urlencoded SERVER_NAME=10.0.1.1 SERVER_PORT=80 HTTP_HOST=10.0.1.1 \
            /srv/bench/peak ./$1 2>$tmp/peak >$tmp/cgi.out
    else
        env -i REQUEST_METHOD=GET QUERY_STRING= SERVER_NAME=10.0.1.1 SERVER_PORT=80 HTTP_HOST=10.0.1.1 \
            /srv/bench/peak ./$1 </dev/null 2>$tmp/peak >$tmp/cgi.out
    fi
    echo "$(sed -n 's/^peak: //p' $tmp/peak) ($(wc -c <$tmp/cgi.out) bytes out)"
    cd /
}

echo "router bench: start"
# The LAN device joins as in the tests.
lan udhcpc -i eth0 -n -q -t 5 -T 2 -s /srv/bench/udhcpc.script >/dev/null 2>&1 ||
    echo "router bench: the LAN device took no address"
sleep 2
table "after start-up (idle)"
echo "router memory: one request of each CGI program (maximum resident set, KiB, the C library's pages included)"
printf '  %-34s %9s\n' "guardpanel, main page" "$(cgi guardpanel GET)"
printf '  %-34s %9s\n' "verbeacon, build information" "$(cgi verbeacon POST GetBuildVersion)"
printf '  %-34s %9s\n' "(a small program: zvcfg show)" "$(/srv/bench/peak $ZV/bin/zvcfg -f /etc/zv.conf show 2>&1 >/dev/null | sed -n 's/^peak: //p')"

# The house's load: 64 intercepted downloads held open at 4 KB/s each
# (every one fills kelpd's relay buffers), and one device asking through
# the proxy for 300 sites never seen before (each a decision with a rating
# request, the rating cache filling).
urls=
for i in $(seq 1 64); do urls="$urls http://10.0.2.2/blob.bin?$i"; done
# shellcheck disable=SC2086
lan curl -s --parallel --parallel-max 64 --limit-rate 4k --max-time 40 -H 'Host: load.test' $urls \
    -o /dev/null >/dev/null 2>&1 &
slow=$!
sites=
for i in $(seq 1 300); do sites="$sites http://site$i.test/"; done
# shellcheck disable=SC2086
lan curl -s -x http://10.0.1.1:3128 --max-time 60 $sites -o /dev/null >/dev/null 2>&1 &
many=$!
# Samples while both run; the table of the largest sum of kelpd's
# private memory is kept.
best=0
for s in 1 2 3 4 5 6 7 8; do
    sleep 2
    sum=$(private $kelpd)
    for d in $(deciders); do sum=$((sum + $(private $d))); done
    conns=$(ss -Htn state established "( sport = :3129 or sport = :3128 )" | wc -l)
    if [ "$sum" -gt "$best" ]; then
        best=$sum
        table "under the house's load ($conns client connections open)" >$tmp/loaded
    fi
done
cat $tmp/loaded
kill $slow $many 2>/dev/null
wait $slow $many 2>/dev/null
sleep 3
table "after the load"
echo "router memory: the load's own processes (curl in the LAN device) run on this machine too: free memory under load counts them"
echo "router bench: done"
