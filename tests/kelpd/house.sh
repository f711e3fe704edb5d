#!/bin/sh
# house.sh - a small house in network namespaces, for tests: a LAN with one
# client, the router with the LAN bridge, and a piece of internet with
# origin servers. Nothing of it has a name outside the test: each namespace
# is held by a process of its own (entered through /proc/PID/ns/net, never
# through `ip netns`, which writes to the machine's /var/run and /etc), so
# two houses at once never meet, and all of it goes when those processes
# are stopped.
#
#   house.sh up DIR            builds the house; DIR (an empty folder) keeps
#                              its state: pids, server configs, certificate
#   house.sh in DIR NS CMD...  runs CMD in namespace NS (lan, router, inet)
#   house.sh pid DIR NS        prints the pid whose /proc/PID/ns/net is NS
#   house.sh dns-restart DIR   restarts the router's dnsmasq, which reads
#                              its configuration (DIR/router-dns.d) anew
#   house.sh down DIR          stops every process whose pid is kept in
#                              DIR/*.pid (those `up` started, and any a test
#                              adds there, such as the daemon), by pid; the
#                              namespaces and links go with them
#
# With HOUSE_OWNER set to a pid, `up` leaves a watcher that takes the house
# down when that process ends, however it ends (a test that crashed).
#
#   lan     eth0  10.0.1.2/24  fd00:1::2/64   default via the router
#   router  br0   10.0.1.1/24  fd00:1::1/64   (LAN bridge, port lan0)
#           wan0  10.0.2.1/24  fd00:2::1/64   forwarding on, both families
#   inet    eth0  10.0.2.2/24  fd00:2::2/64   routes to the LAN via wan0
#           lighttpd on 10.0.2.2:80 and [fd00:2::2]:80 (files in DIR/www),
#           openssl s_server on 10.0.2.2:443 (certificate DIR/origin.pem)
#           dnsmasq on 10.0.2.2:53, the internet's DNS: the names of
#           DIR/upstream.hosts (read again on SIGHUP to the pid in
#           DIR/upstream-dns.pid) and an HTTPS record with an ECH key
#           for ech.test; unknown names are NXDOMAIN; every query is
#           logged in DIR/upstream-dns.log
#   router  dnsmasq on br0 (10.0.1.1, fd00:1::1) and loopback, port 53,
#           the LAN's DNS: forwards to 10.0.2.2 and reads the files of
#           DIR/router-dns.d; queries logged in DIR/router-dns.log
#
# The router runs no filter of its own (its dnsmasq filters nothing until
# a test puts a file in DIR/router-dns.d and restarts it): tests start kelpd there and put its
# rules in with installipt.sh. `up` cleans up after itself when a step
# fails; `down` may be run any number of times.

set -u

die() {
    echo "house.sh: $*" >&2
    exit 1
}

pid_of() {
    [ -r "$1/$2.pid" ] || die "no $2 in $1"
    cat "$1/$2.pid"
}

in_ns() {
    dir=$1
    ns=$2
    shift 2
    pid=$(pid_of "$dir" "$ns")
    exec nsenter --net="/proc/$pid/ns/net" -- "$@"
}

# A process holding a fresh network namespace; its pid goes to DIR/NAME.pid.
hold() {
    unshare --net sleep 2147483647 </dev/null >/dev/null 2>&1 &
    echo $! >"$1/$2.pid"
    own=$(readlink /proc/self/ns/net)
    tries=0
    # unshare turns into the sleeping holder once the namespace exists.
    while [ "$(readlink "/proc/$!/ns/net" 2>/dev/null)" = "$own" ] ||
        [ -z "$(readlink "/proc/$!/ns/net" 2>/dev/null)" ]; do
        tries=$((tries + 1))
        [ $tries -lt 100 ] || return 1
        sleep 0.05
    done
}

run() {
    ns=$1
    shift
    nsenter --net="/proc/$(cat "$dir/$ns.pid")/ns/net" -- "$@"
}

# Waits until something listens on TCP port $2 in namespace $1.
wait_listen() {
    tries=0
    while ! run "$1" ss -Htln "sport = :$2" | grep -q .; do
        tries=$((tries + 1))
        [ $tries -lt 100 ] || return 1
        sleep 0.05
    done
}

# The HTTPS record (type 65) of ech.test: priority 1, the name itself,
# alpn "h2" and an ech key (an ECHConfigList of one version 0xfe0d config:
# id 7, X25519, a 32-byte key 00..1f, HKDF-SHA256 and AES-128-GCM, public
# name cover.test), as a site behind an ECH-fronting provider has.
ech_record=000100000100030268320005003f003dfe0d00390700200020000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f000400010001000a636f7665722e746573740000

# Starts the router's dnsmasq (the LAN's DNS) and waits until it listens.
router_dns() {
    nsenter --net="/proc/$(cat "$dir/router.pid")/ns/net" -- dnsmasq -k -C "$dir/router-dns.conf" \
        </dev/null >>"$dir/router-dns.log" 2>&1 &
    echo $! >"$dir/router-dns.pid"
    wait_listen router 53
}

dns_up() {
    # The internet's DNS. Its names: the site with an ECH key, the names
    # the router's settings refuse (which exist in the real DNS too), and
    # the search engines with their safe-search names, except
    # DuckDuckGo's, which does not resolve here.
    cat >"$dir/upstream.hosts" <<EOF
10.0.2.2 ech.test
10.0.2.2 plain.test
10.0.2.99 use-application-dns.net
10.0.2.98 mask.icloud.com
10.0.2.97 mask-h2.icloud.com
10.0.2.60 www.google.com
10.0.2.60 www.google.co.uk
10.0.2.50 forcesafesearch.google.com
10.0.2.61 www.youtube.com
10.0.2.51 restrict.youtube.com
10.0.2.62 www.bing.com
10.0.2.52 strict.bing.com
10.0.2.63 duckduckgo.com
EOF
    cat >"$dir/upstream-dns.conf" <<EOF
no-resolv
no-hosts
listen-address=10.0.2.2
bind-interfaces
port=53
user=root
pid-file=
local=/#/
addn-hosts=$dir/upstream.hosts
dns-rr=ech.test,65,$ech_record
log-queries
log-facility=$dir/upstream-dns.log
EOF
    nsenter --net="/proc/$(cat "$dir/inet.pid")/ns/net" -- dnsmasq -k -C "$dir/upstream-dns.conf" \
        </dev/null >>"$dir/upstream-dns.log" 2>&1 &
    echo $! >"$dir/upstream-dns.pid"
    wait_listen inet 53 || return 1

    # The router's own, as a home router runs it.
    mkdir -p "$dir/router-dns.d" || return 1
    cat >"$dir/router-dns.conf" <<EOF
no-resolv
no-hosts
server=10.0.2.2
interface=br0
bind-interfaces
port=53
user=root
pid-file=
log-queries
log-facility=$dir/router-dns.log
conf-dir=$dir/router-dns.d,*.conf
EOF
    router_dns
}

# Stops the router's dnsmasq by its pid and starts it again.
dns_restart() {
    dir=$1
    pid=$(pid_of "$dir" router-dns)
    case $pid in '' | *[!0-9]*) die "no router dnsmasq in $dir" ;; esac
    kill "$pid" 2>/dev/null
    tries=0
    while alive "$pid" && [ $tries -lt 100 ]; do
        sleep 0.02
        tries=$((tries + 1))
    done
    kill -9 "$pid" 2>/dev/null
    # The port goes with the process; a new one binds as soon as it is free.
    tries=0
    while run router ss -Htln "sport = :53" | grep -q . && [ $tries -lt 100 ]; do
        sleep 0.02
        tries=$((tries + 1))
    done
    router_dns || die "the router's dnsmasq did not start again"
}

up() {
    dir=$1
    [ -d "$dir" ] || die "no folder $dir"
    for tool in unshare nsenter ip ss lighttpd openssl dnsmasq; do
        command -v $tool >/dev/null || die "$tool is not installed"
    done
    for ns in lan router inet; do
        hold "$dir" $ns || return 1
    done
    lan=$(cat "$dir/lan.pid")
    inet=$(cat "$dir/inet.pid")

    # Links: created in the router, one end of each moved out.
    run router ip link add lan0 type veth peer name eth0 netns "$lan" || return 1
    run router ip link add wan0 type veth peer name eth0 netns "$inet" || return 1
    run router ip link add br0 type bridge || return 1
    run router ip link set lan0 master br0 || return 1
    for ns in lan router inet; do
        run $ns ip link set lo up || return 1
        run $ns sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 || return 1
    done
    run lan ip addr add 10.0.1.2/24 dev eth0 || return 1
    run lan ip -6 addr add fd00:1::2/64 dev eth0 nodad || return 1
    run lan ip link set eth0 up || return 1
    run lan ip route add default via 10.0.1.1 || return 1
    run lan ip -6 route add default via fd00:1::1 || return 1

    run router ip addr add 10.0.1.1/24 dev br0 || return 1
    run router ip -6 addr add fd00:1::1/64 dev br0 nodad || return 1
    run router ip addr add 10.0.2.1/24 dev wan0 || return 1
    run router ip -6 addr add fd00:2::1/64 dev wan0 nodad || return 1
    for link in lan0 br0 wan0; do run router ip link set $link up || return 1; done
    run router sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 || return 1

    run inet ip addr add 10.0.2.2/24 dev eth0 || return 1
    run inet ip -6 addr add fd00:2::2/64 dev eth0 nodad || return 1
    run inet ip link set eth0 up || return 1
    run inet ip route add 10.0.1.0/24 via 10.0.2.1 || return 1
    run inet ip -6 route add fd00:1::/64 via fd00:2::1 || return 1

    # The HTTP origin.
    mkdir -p "$dir/www" || return 1
    cat >"$dir/lighttpd.conf" <<EOF
server.document-root = "$dir/www"
server.bind = "10.0.2.2"
server.port = 80
\$SERVER["socket"] == "[fd00:2::2]:80" { }
server.errorlog = "$dir/lighttpd.log"
server.pid-file = "$dir/lighttpd.pid.own"
mimetype.assign = ( ".html" => "text/html", ".txt" => "text/plain", "" => "application/octet-stream" )
EOF
    # Started straight from nsenter (which becomes the server), so that the
    # pid kept is the server's own.
    nsenter --net="/proc/$inet/ns/net" -- lighttpd -D -f "$dir/lighttpd.conf" </dev/null >>"$dir/lighttpd.log" 2>&1 &
    echo $! >"$dir/httpd.pid"

    # The TLS origin, with a certificate of its own.
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=origin.test \
        -keyout "$dir/origin.key" -out "$dir/origin.pem" >/dev/null 2>&1 || return 1
    nsenter --net="/proc/$inet/ns/net" -- openssl s_server -quiet -accept 10.0.2.2:443 -cert "$dir/origin.pem" -key "$dir/origin.key" -www \
        </dev/null >>"$dir/s_server.log" 2>&1 &
    echo $! >"$dir/tlsd.pid"

    wait_listen inet 80 || return 1
    wait_listen inet 443 || return 1
    dns_up || return 1

    if [ -n "${HOUSE_OWNER:-}" ]; then
        owner=$HOUSE_OWNER
        self=$0
        (
            while kill -0 "$owner" 2>/dev/null; do sleep 1; done
            "$self" down "$dir"
        ) </dev/null >/dev/null 2>&1 &
        echo $! >"$dir/watcher.pid"
    fi
}

# True while the process exists and is not a zombie (processes `up` left
# behind are reaped by whoever inherited them, maybe never).
alive() {
    state=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    state=${state##*) }
    [ "${state%% *}" != Z ]
}

# Stops what `up` started and what tests added: the processes first, the
# namespace holders last (their namespaces, links and everything still
# bound in them go with them).
down() {
    dir=$1
    others=
    for f in "$dir"/*.pid; do
        name=${f##*/}
        name=${name%.pid}
        case $name in lan | router | inet | watcher | '*') ;; *) others="$others $name" ;; esac
    done
    for name in $others lan router inet; do
        [ -r "$dir/$name.pid" ] || continue
        pid=$(cat "$dir/$name.pid")
        case $pid in '' | *[!0-9]*) continue ;; esac
        kill "$pid" 2>/dev/null
        tries=0
        while alive "$pid" && [ $tries -lt 40 ]; do
            sleep 0.05
            tries=$((tries + 1))
        done
        kill -9 "$pid" 2>/dev/null
        rm -f "$dir/$name.pid"
    done
    # The watcher, when it is not the one running this.
    if [ -r "$dir/watcher.pid" ]; then
        pid=$(cat "$dir/watcher.pid")
        rm -f "$dir/watcher.pid"
        case $pid in '' | *[!0-9]*) ;; *) [ "$pid" = "${PPID:-}" ] || kill "$pid" 2>/dev/null ;; esac
    fi
    return 0
}

case ${1:-} in
up)
    [ $# -eq 2 ] || die "usage: house.sh up DIR"
    if ! up "$2"; then
        down "$2"
        die "the house could not be built"
    fi
    ;;
in)
    [ $# -ge 4 ] || die "usage: house.sh in DIR NS CMD..."
    dir=$2
    ns=$3
    shift 3
    in_ns "$dir" "$ns" "$@"
    ;;
pid)
    [ $# -eq 3 ] || die "usage: house.sh pid DIR NS"
    pid_of "$2" "$3"
    ;;
dns-restart)
    [ $# -eq 2 ] || die "usage: house.sh dns-restart DIR"
    dns_restart "$2"
    ;;
down)
    [ $# -eq 2 ] || die "usage: house.sh down DIR"
    down "$2"
    ;;
*)
    die "usage: house.sh up|in|pid|dns-restart|down DIR ..."
    ;;
esac
