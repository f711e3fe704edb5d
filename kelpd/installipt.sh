#!/bin/sh
# installipt.sh install|remove - turns the interception of the LAN's web
# traffic by kelpd on and off. The settings page runs it (as
# ../../bin/installipt.sh from www/cgi-bin/) when filtering is switched on
# or off, and sends no SIGHUP of its own then, so both verbs also make a
# running kelpd take the new settings up.
#
#   install  starts kelpd (found beside this script) when it is not
#            running, or signals its process group with SIGHUP when it is;
#            then puts the rules in place: the LAN bridge's TCP 80 and 443
#            to kelpd's transparent ports, and, while filtering is on, the
#            LAN's forwarded UDP 443 (QUIC) and forwarded IPv6 web traffic
#            refused, so that browsers fall back to TCP over IPv4, where
#            kelpd decides.
#   remove   takes the rules away and signals a running kelpd, which stays
#            running for devices set to use it as their proxy.
#
# The rules live in the nftables table "inet kelpd" of their own; each verb
# replaces or deletes that table in one transaction and touches no other.
# Both verbs may be run any number of times.
#
# The ports and the interface are kelpd's settings (module "kelpd" of the
# configuration store: lan_interface, http_port, tls_port), read through
# the store tool beside this script; an absent or unusable value takes the
# daemon's default (br0, 3129, 3130).
#
# Environment, for tests and integrators:
#   ZV_ROOT         prefix of /etc/zv.conf and /var/run/kelpd.pid
#   KELPD_NFT       the nft program (default: nft from PATH)
#   KELPD_PROGRAM   the daemon (default: kelpd beside this script)
#   KELPD_ZVCFG     the store tool (default: zvcfg beside this script)
#   KELPD_ARGS      extra arguments for a daemon this script starts
#
# Exit status: 0 done; 1 the rules could not be changed or kelpd did not
# start; 2 usage.

set -u
# The web server may run the settings page with a short search path.
PATH=$PATH:/usr/sbin:/sbin:/usr/bin:/bin

here=$(cd "$(dirname "$0")" && pwd)
root=${ZV_ROOT:-}
nft=${KELPD_NFT:-nft}
program=${KELPD_PROGRAM:-$here/kelpd}
zvcfg=${KELPD_ZVCFG:-$here/zvcfg}
store=$root/etc/zv.conf
pidfile=$root/var/run/kelpd.pid
table="inet kelpd"

say() { echo "installipt.sh: $*" >&2; }

# setting KEY DEFAULT KIND: the stored value when it is well formed, else
# the default. Values end up in an nft command, so only plain interface
# names and port numbers pass.
setting() {
    value=
    if [ -x "$zvcfg" ] && [ -f "$store" ]; then
        value=$("$zvcfg" -f "$store" get kelpd "$1" 2>/dev/null) || value=
    fi
    case $3 in
    port)
        case $value in
        '' | *[!0-9]* | 0*) value= ;;
        *) [ ${#value} -le 5 ] && [ "$value" -le 65535 ] || value= ;;
        esac
        ;;
    interface)
        case $value in
        '' | *[!A-Za-z0-9._-]* | -*) value= ;;
        *) [ ${#value} -le 15 ] || value= ;;
        esac
        ;;
    esac
    echo "${value:-$2}"
}

# The pid of the running kelpd, or nothing. The pid file alone is not
# trusted: the process must exist and be called kelpd.
running_kelpd() {
    [ -r "$pidfile" ] || return 1
    pid=$(sed -n '1{s/[^0-9].*//;p;}' "$pidfile" 2>/dev/null)
    case $pid in '' | 0 | 1) return 1 ;; esac
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = kelpd ] || return 1
    echo "$pid"
}

# SIGHUP to the process group of a running kelpd (every process of it
# reloads); nothing when none runs. 0 when one was signalled.
signal_kelpd() {
    pid=$(running_kelpd) || return 1
    # Field 5 of /proc/PID/stat is the process group; the name before it is
    # in parentheses and, being "kelpd", holds no space.
    set -- $(cat "/proc/$pid/stat" 2>/dev/null)
    # kelpd leads a group of its own; a group it does not lead (a daemon
    # started by hand without one) may hold other programs, and only the
    # daemon itself is signalled then.
    if [ "${5:-}" != "$pid" ]; then
        kill -HUP "$pid" 2>/dev/null
        return
    fi
    # Shells differ in whether kill takes "--" before a negative id.
    kill -HUP -- "-$pid" 2>/dev/null || kill -HUP "-$pid" 2>/dev/null || kill -HUP "$pid" 2>/dev/null
}

# Starts kelpd and waits (up to five seconds) until it has written its pid
# file. The daemon puts itself in the background; its standard streams are
# not the caller's, so that a web server running the settings page does not
# wait for it.
start_kelpd() {
    if [ ! -x "$program" ]; then
        say "no kelpd at $program"
        return 1
    fi
    # shellcheck disable=SC2086
    "$program" ${KELPD_ARGS:-} </dev/null >/dev/null 2>&1
    # Tenths of a second, where sleep takes fractions (not every small
    # system's does: then whole seconds).
    waited=0
    while [ $waited -lt 50 ]; do
        running_kelpd >/dev/null && return 0
        if sleep 0.1 2>/dev/null; then
            waited=$((waited + 1))
        else
            sleep 1
            waited=$((waited + 10))
        fi
    done
    say "kelpd did not start"
    return 1
}

rules() {
    lan=$(setting lan_interface br0 interface)
    http=$(setting http_port 3129 port)
    tls=$(setting tls_port 3130 port)
    cat <<EOF
table $table {}
delete table $table
table $table {
    chain intercept {
        type nat hook prerouting priority dstnat; policy accept;
        # The router's own addresses (its web interface, kelpd's proxy
        # port) are reached directly.
        iifname "$lan" fib daddr type local return
        iifname "$lan" meta nfproto ipv4 tcp dport 80 redirect to :$http
        iifname "$lan" meta nfproto ipv4 tcp dport 443 redirect to :$tls
    }
    chain leaks {
        type filter hook forward priority filter; policy accept;
        # Refused rather than silently dropped, so that browsers fall back
        # to TCP over IPv4 at once instead of after a time-out.
        iifname "$lan" udp dport 443 reject
        iifname "$lan" meta nfproto ipv6 tcp dport { 80, 443 } reject with tcp reset
    }
}
EOF
}

case ${1:-} in
install)
    status=0
    if ! signal_kelpd; then
        start_kelpd || status=1
    fi
    # The rules go in even when kelpd did not start: with filtering on, the
    # web stays closed rather than open without a filter.
    if ! rules | "$nft" -f -; then
        say "could not install the rules"
        status=1
    fi
    exit $status
    ;;
remove)
    status=0
    if ! printf 'table %s {}\ndelete table %s\n' "$table" "$table" | "$nft" -f -; then
        say "could not remove the rules"
        status=1
    fi
    signal_kelpd || :
    exit $status
    ;;
*)
    echo "usage: $0 install|remove" >&2
    exit 2
    ;;
esac
