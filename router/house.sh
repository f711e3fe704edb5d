#!/bin/sh
# house.sh up - the emulated router's test bench: what is plugged into the
# router's ports, each in a network namespace of its own, made before the
# router starts (its ports exist when the firmware brings them up).
#
#   lan   a device on the LAN port: eth0 (02:00:00:00:01:02), its peer
#         lan0 on the router; it takes its IPv4 address by DHCP from the
#         router (tests.sh), IPv6 fd00:1::2 by hand
#   inet  the internet provider's side: eth0, its peer wan0 on the router
#         10.0.2.2  the house origin: lighttpd on port 80 (also on
#                   [fd00:2::2]:80), openssl s_server on 443, a server
#                   whose response heads end lines with a bare LF on 8080
#         10.0.2.3  zvorigin, every demo site (*.example)
#         10.0.2.4  zvrated with the demo database on port 80: the
#                   built-in rating service host
#         10.0.2.5  the provider's name server (dnsmasq): *.example to
#                   zvorigin, the rating service host to zvrated, *.test
#                   to the house origin, the search engines' safe-search
#                   names to 10.0.2.6
#
# The servers' pids are kept in /var/run/bench/NAME.pid.
# busybox's shell runs its own applets before the search path: ip is
# iproute2's (busybox's knows no veth, bridge or netns).
ip() { /bin/ip "$@"; }
set -u
ZV=/opt/zvguard
bench=/srv/bench
pids=/var/run/bench

say() { echo "house: $*"; }
in_lan() { ip netns exec lan "$@"; }
in_inet() { ip netns exec inet "$@"; }

# start NAME COMMAND...: a server of the internet namespace, in the
# background; ip netns exec becomes the command, so the pid is its own.
start() {
    name=$1
    shift
    ip netns exec inet "$@" </dev/null >>/var/log/bench-$name.log 2>&1 &
    echo $! >$pids/$name.pid
}

wait_listen() {
    tries=0
    until in_inet ss -Htln "sport = :$2" | grep -Eq "($1|\*|0.0.0.0):$2"; do
        tries=$((tries + 1))
        [ $tries -lt 100 ] || { say "nothing listens on $1:$2"; return 1; }
        sleep 0.1
    done
}

up() {
    mkdir -p $pids /srv/www
    ip netns add lan || return 1
    ip netns add inet || return 1
    ip link add lan0 type veth peer name eth0 netns lan || return 1
    ip link add wan0 type veth peer name eth0 netns inet || return 1

    # Each device's own name server (ip netns exec puts /etc/netns/NS/ over
    # /etc): the LAN device asks the router, as DHCP tells it to.
    mkdir -p /etc/netns/lan /etc/netns/inet
    echo "nameserver 10.0.1.1" >/etc/netns/lan/resolv.conf
    echo "nameserver 10.0.2.5" >/etc/netns/inet/resolv.conf
    in_lan ip link set lo up
    in_lan sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.eth0.accept_dad=0
    in_lan ip link set eth0 address 02:00:00:00:01:02
    in_lan ip -6 addr add fd00:1::2/64 dev eth0 nodad
    in_lan ip link set eth0 up
    in_lan ip -6 route add default via fd00:1::1

    in_inet ip link set lo up
    in_inet sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.eth0.accept_dad=0
    for a in 2 3 4 5; do in_inet ip addr add 10.0.2.$a/24 dev eth0; done
    in_inet ip -6 addr add fd00:2::2/64 dev eth0 nodad
    in_inet ip link set eth0 up
    in_inet ip route add 10.0.1.0/24 via 10.0.2.1
    in_inet ip -6 route add fd00:1::/64 via fd00:2::1

    # The origin's pages: a small one and 300 000 bytes of noise that must
    # arrive byte for byte.
    echo "<p>the origin's own page</p>" >/srv/www/index.html
    dd if=/dev/urandom of=/srv/www/blob.bin bs=1000 count=300 2>/dev/null
    cat >$bench/origin.conf <<EOF
server.document-root = "/srv/www"
server.bind = "10.0.2.2"
server.port = 80
\$SERVER["socket"] == "[fd00:2::2]:80" { }
server.pid-file = "/var/run/bench/origin.pid.own"
server.errorlog = "/var/log/bench-origin.log"
mimetype.assign = (".html" => "text/html", "" => "application/octet-stream")
EOF
    start origin lighttpd -D -f $bench/origin.conf
    start tls openssl s_server -quiet -accept 10.0.2.2:443 -cert $bench/origin.pem -key $bench/origin.key -www
    start barelf nc -ll -p 8080 -e $bench/barelf.sh
    start sites $ZV/bin/zvorigin --listen 10.0.2.3:80
    start rated $ZV/bin/zvrated --db $ZV/share/zvrated/db --listen 10.0.2.4:80
    cat >$bench/isp-dns.conf <<EOF
listen-address=10.0.2.5
bind-interfaces
no-resolv
no-hosts
address=/example/10.0.2.3
address=/zvguard.example/10.0.2.4
address=/test/10.0.2.2
address=/forcesafesearch.google.com/10.0.2.6
address=/restrict.youtube.com/10.0.2.6
address=/strict.bing.com/10.0.2.6
address=/safe.duckduckgo.com/10.0.2.6
pid-file=/var/run/bench/isp-dns.pid.own
user=nobody
group=nogroup
EOF
    start dns dnsmasq -k -C $bench/isp-dns.conf
    wait_listen 10.0.2.2 80 && wait_listen 10.0.2.2 443 && wait_listen 10.0.2.2 8080 &&
        wait_listen 10.0.2.3 80 && wait_listen 10.0.2.4 80
}

case ${1:-} in
up) up ;;
*)
    echo "usage: house.sh up" >&2
    exit 2
    ;;
esac
