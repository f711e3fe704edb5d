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
#            to kelpd's transparent ports and the alternative web ports to
#            its fourth one, DNS to other servers to the router's own, and,
#            while filtering is on, the LAN's forwarded UDP 443 (QUIC) and
#            UDP to the alternative web ports, DNS over TLS (853) and
#            forwarded IPv6 web traffic refused, so that browsers fall back
#            to TCP over IPv4, where kelpd decides. Last it gives the
#            router's dnsmasq our settings (see below) and restarts it.
#   remove   takes the rules and the dnsmasq settings away, restarts
#            dnsmasq when it had them, and signals a running kelpd, which
#            stays running for devices set to use it as their proxy.
#
# The rules live in the nftables table "inet kelpd" of their own; each verb
# replaces or deletes that table in one transaction and touches no other.
# Both verbs may be run any number of times.
#
# The ports and the interface are kelpd's settings (module "kelpd" of the
# configuration store: lan_interface, http_port, tls_port, alt_port), read
# through the store tool beside this script; an absent or unusable value
# takes the daemon's default (br0, 3129, 3130, 3131).
#
# The router's dnsmasq gets one file of ours, kelpd.conf, in a folder it
# reads its configuration from (conf-dir): no HTTPS records (they carry the
# keys of encrypted ClientHellos), NXDOMAIN for the browsers' encrypted-DNS
# canary and the phones' relay names, and, with safe_search on, the search
# engines' and the video site's names pointed at their safe-search names,
# whose addresses are looked up (through zvresolve beside this script)
# each time the file is written. dnsmasq reads its configuration only when
# it starts, so the file is followed by a restart, but only when it
# changed (or a restart failed before). Settings of module "kelpd":
#   dns_port           53                           the router's DNS port
#   safe_search        1                            0: no safe-search names
#   dnsmasq_conf_dir   /tmp/dnsmasq.d               the folder
#   dnsmasq_restart    /etc/init.d/dnsmasq restart  program and arguments,
#                                                   run without a shell;
#                                                   "none": no restart
# The two defaults are under ZV_ROOT; a stored folder or program must be an
# absolute path of plain characters.
#
# Environment, for tests and integrators:
#   ZV_ROOT         prefix of /etc/zv.conf and /var/run/kelpd.pid
#   KELPD_NFT       the nft program (default: nft from PATH)
#   KELPD_PROGRAM   the daemon (default: kelpd beside this script)
#   KELPD_ZVCFG     the store tool (default: zvcfg beside this script)
#   KELPD_ARGS      extra arguments for a daemon this script starts
#   KELPD_ZVRESOLVE the name lookup tool (default: zvresolve beside this
#                   script)
#   KELPD_DNSMASQ   the dnsmasq program that checks our file before it is
#                   used (default: dnsmasq from PATH; none there: no check)
#
# Exit status: 0 done; 1 the rules could not be changed, kelpd did not
# start or dnsmasq could not be given its settings; 2 usage.

set -u
# The web server may run the settings page with a short search path.
PATH=$PATH:/usr/sbin:/sbin:/usr/bin:/bin

here=$(cd "$(dirname "$0")" && pwd)
root=${ZV_ROOT:-}
nft=${KELPD_NFT:-nft}
program=${KELPD_PROGRAM:-$here/kelpd}
zvcfg=${KELPD_ZVCFG:-$here/zvcfg}
zvresolve=${KELPD_ZVRESOLVE:-$here/zvresolve}
dnsmasq=${KELPD_DNSMASQ:-$(command -v dnsmasq 2>/dev/null)}
store=$root/etc/zv.conf
pidfile=$root/var/run/kelpd.pid
table="inet kelpd"
snippet_name=kelpd.conf
# The alternative web ports sent to kelpd's fourth port; UDP to them is
# refused as UDP 443 is (a site may announce HTTP/3 on any port).
alt_ports="8000, 8008, 8080, 8081, 8443, 8888"

say() { echo "installipt.sh: $*" >&2; }

# setting KEY DEFAULT KIND: the stored value when it is well formed, else
# the default. Values end up in an nft command, a file name or a command
# line, so only plain interface names, port numbers, flags, absolute paths
# and words of plain characters pass.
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
    flag)
        case $value in 0 | 1) ;; *) value= ;; esac
        ;;
    folder)
        case $value in
        /*) plain_words "$value" && [ "$value" = "${value%% *}" ] || value= ;;
        *) value= ;;
        esac
        ;;
    command)
        case $value in
        none) ;;
        /*) plain_words "$value" || value= ;;
        *) value= ;;
        esac
        ;;
    esac
    echo "${value:-$2}"
}

# True when $1 is words of plain characters (no quotes, globs, variables or
# other shell syntax), none of them "..", at most 255 characters.
plain_words() {
    [ ${#1} -le 255 ] || return 1
    case $1 in *[!A-Za-z0-9/._,:=+@%\ -]* | *..* | *"  "*) return 1 ;; esac
    return 0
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
    "$program" ${KELPD_ARGS:-} </dev/null >/dev/null 2>&1 9>&-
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

# The safe-search names, one engine and the name it publishes for safe
# search on each line, then names of the engine that are pointed at it (an
# engine may take several lines). Google: its SafeSearch name for every
# search domain of www.google.com/supported_domains; YouTube: the strict
# Restricted Mode name for the names Google lists for it; Bing: its strict
# SafeSearch name; DuckDuckGo: its safe-search name for the names it
# serves search on.
safe_search_table() {
    cat <<'EOF'
google forcesafesearch.google.com www.google.com www.google.ad www.google.ae www.google.com.af www.google.com.ag www.google.al www.google.am
google forcesafesearch.google.com www.google.co.ao www.google.com.ar www.google.as www.google.at www.google.com.au www.google.az www.google.ba
google forcesafesearch.google.com www.google.com.bd www.google.be www.google.bf www.google.bg www.google.com.bh www.google.bi www.google.bj
google forcesafesearch.google.com www.google.com.bn www.google.com.bo www.google.com.br www.google.bs www.google.bt www.google.co.bw www.google.by
google forcesafesearch.google.com www.google.com.bz www.google.ca www.google.cd www.google.cf www.google.cg www.google.ch www.google.ci
google forcesafesearch.google.com www.google.co.ck www.google.cl www.google.cm www.google.cn www.google.com.co www.google.co.cr www.google.com.cu
google forcesafesearch.google.com www.google.cv www.google.com.cy www.google.cz www.google.de www.google.dj www.google.dk www.google.dm
google forcesafesearch.google.com www.google.com.do www.google.dz www.google.com.ec www.google.ee www.google.com.eg www.google.es www.google.com.et
google forcesafesearch.google.com www.google.fi www.google.com.fj www.google.fm www.google.fr www.google.ga www.google.ge www.google.gg
google forcesafesearch.google.com www.google.com.gh www.google.com.gi www.google.gl www.google.gm www.google.gr www.google.com.gt www.google.gy
google forcesafesearch.google.com www.google.com.hk www.google.hn www.google.hr www.google.ht www.google.hu www.google.co.id www.google.ie
google forcesafesearch.google.com www.google.co.il www.google.im www.google.co.in www.google.iq www.google.is www.google.it www.google.je
google forcesafesearch.google.com www.google.com.jm www.google.jo www.google.co.jp www.google.co.ke www.google.com.kh www.google.ki www.google.kg
google forcesafesearch.google.com www.google.co.kr www.google.com.kw www.google.kz www.google.la www.google.com.lb www.google.li www.google.lk
google forcesafesearch.google.com www.google.co.ls www.google.lt www.google.lu www.google.lv www.google.com.ly www.google.co.ma www.google.md
google forcesafesearch.google.com www.google.me www.google.mg www.google.mk www.google.ml www.google.com.mm www.google.mn www.google.com.mt
google forcesafesearch.google.com www.google.mu www.google.mv www.google.mw www.google.com.mx www.google.com.my www.google.co.mz www.google.com.na
google forcesafesearch.google.com www.google.com.ng www.google.com.ni www.google.ne www.google.nl www.google.no www.google.com.np www.google.nr
google forcesafesearch.google.com www.google.nu www.google.co.nz www.google.com.om www.google.com.pa www.google.com.pe www.google.com.pg www.google.com.ph
google forcesafesearch.google.com www.google.com.pk www.google.pl www.google.pn www.google.com.pr www.google.ps www.google.pt www.google.com.py
google forcesafesearch.google.com www.google.com.qa www.google.ro www.google.ru www.google.rw www.google.com.sa www.google.com.sb www.google.sc
google forcesafesearch.google.com www.google.se www.google.com.sg www.google.sh www.google.si www.google.sk www.google.com.sl www.google.sn
google forcesafesearch.google.com www.google.so www.google.sm www.google.sr www.google.st www.google.com.sv www.google.td www.google.tg
google forcesafesearch.google.com www.google.co.th www.google.com.tj www.google.tl www.google.tm www.google.tn www.google.to www.google.com.tr
google forcesafesearch.google.com www.google.tt www.google.com.tw www.google.co.tz www.google.com.ua www.google.co.ug www.google.co.uk www.google.com.uy
google forcesafesearch.google.com www.google.co.uz www.google.com.vc www.google.co.ve www.google.co.vi www.google.com.vn www.google.vu www.google.ws
google forcesafesearch.google.com www.google.rs www.google.co.za www.google.co.zm www.google.co.zw www.google.cat
youtube restrict.youtube.com www.youtube.com m.youtube.com youtubei.googleapis.com youtube.googleapis.com www.youtube-nocookie.com
bing strict.bing.com www.bing.com
duckduckgo safe.duckduckgo.com duckduckgo.com www.duckduckgo.com
EOF
}

# True for a dotted IPv4 address that a public name may stand for (not
# 0.0.0.0, loopback or broadcast, which a filtering upstream may give for
# a name it refuses).
public_address() {
    case $1 in
    '' | *[!0-9.]* | *..* | .* | *.) return 1 ;;
    0.* | 127.* | 255.255.255.255) return 1 ;;
    esac
    old_ifs=$IFS
    IFS=.
    # shellcheck disable=SC2086
    set -- $1
    IFS=$old_ifs
    [ $# -eq 4 ] || return 1
    for part in "$@"; do
        [ ${#part} -le 3 ] && [ "$part" -le 255 ] || return 1
    done
}

# The snippet for the router's dnsmasq, on standard output. $1 is the
# folder (for the lookups' scratch files and the addresses of the file in
# place, which stand when a lookup fails).
snippet() {
    echo "# Written by kelpd's installipt.sh install and removed by installipt.sh"
    echo "# remove; do not edit (the next install writes it again)."
    echo "#"
    echo "# No HTTPS records (type 65): the keys of encrypted ClientHellos come in"
    echo "# them, and without a key a browser sends the site's real name."
    echo "filter-rr=HTTPS"
    echo "# NXDOMAIN for the browsers' encrypted-DNS canary (a browser then keeps"
    echo "# to this DNS) and for the phones' private relay (the phone then tells"
    echo "# its user and stops relaying)."
    echo "address=/use-application-dns.net/"
    echo "address=/mask.icloud.com/"
    echo "address=/mask-h2.icloud.com/"
    [ "$(setting safe_search 1 flag)" = 1 ] || return 0

    # Every engine's name is looked up at once; each lookup is bounded.
    scratch=$1/.$snippet_name.lookup.$$
    rm -rf "$scratch" && mkdir "$scratch" || return 1
    targets=$(safe_search_table | while read -r engine target names; do echo "$target"; done | uniq)
    for target in $targets; do
        "$zvresolve" "$target" 3 >"$scratch/$target" 2>/dev/null &
    done
    wait
    previous=$1/$snippet_name
    safe_search_table | while read -r engine target names; do
        if [ "$target" != "${last:-}" ]; then
            last=$target
            address=$(cat "$scratch/$target" 2>/dev/null)
            if ! public_address "$address"; then
                old=
                [ -r "$previous" ] && old=$(sed -n "s/^host-record=$target,//p" "$previous" | head -n 1)
                if public_address "$old"; then
                    say "safe search: $target did not resolve; $engine keeps the address it had, $old"
                    address=$old
                else
                    say "safe search: $target did not resolve; $engine left as it is"
                    address=
                fi
            fi
            [ -n "$address" ] || continue
            echo "# Safe search of $engine: its names stand for $target."
            echo "host-record=$target,$address"
        fi
        [ -n "$address" ] || continue
        echo "cname=$(printf '%s' "$names" | tr ' ' ,),$target"
    done
    rm -rf "$scratch"
}

# Runs the dnsmasq restart command (words, no shell); 0 when it succeeded.
restart_dnsmasq() {
    [ "$1" = none ] && return 0
    set -f
    # shellcheck disable=SC2086
    set -- $1
    set +f
    if [ ! -x "$1" ]; then
        say "no dnsmasq restart program at $1: dnsmasq has not taken its DNS settings up"
        return 1
    fi
    if ! "$@" </dev/null >/dev/null 2>&1 9>&-; then
        say "$* failed: dnsmasq has not taken its DNS settings up"
        return 1
    fi
}

# dns install|remove: puts our file in dnsmasq's folder or takes it away,
# and restarts dnsmasq when that changed something. A marker beside the
# file remembers a restart that failed, so that the next run tries again.
dns() {
    dir=$(setting dnsmasq_conf_dir "$root/tmp/dnsmasq.d" folder)
    restart=$(setting dnsmasq_restart "$root/etc/init.d/dnsmasq restart" command)
    file=$dir/$snippet_name
    unread=$dir/.$snippet_name.unread
    if [ "$1" = install ]; then
        if ! mkdir -p "$dir" 2>/dev/null; then
            say "cannot make the dnsmasq folder $dir"
            return 1
        fi
        new=$dir/.$snippet_name.new.$$
        if ! snippet "$dir" >"$new"; then
            rm -f "$new"
            say "cannot write $new"
            return 1
        fi
        # A dnsmasq that refused the file would answer no DNS at all.
        if [ -n "$dnsmasq" ] && ! "$dnsmasq" --test --conf-file="$new" >/dev/null 2>&1; then
            rm -f "$new"
            say "$dnsmasq does not take our DNS settings (too old?); dnsmasq left as it was"
            return 1
        fi
        if [ ! -e "$unread" ] && cmp -s "$new" "$file"; then
            rm -f "$new"
            return 0
        fi
        : >"$unread" && mv -f "$new" "$file" || {
            rm -f "$new"
            say "cannot write $file"
            return 1
        }
        sync
    else
        [ -e "$file" ] || [ -e "$unread" ] || return 0
        : >"$unread" && rm -f "$file" || {
            say "cannot remove $file"
            return 1
        }
    fi
    restart_dnsmasq "$restart" || return 1
    rm -f "$unread"
}

rules() {
    lan=$(setting lan_interface br0 interface)
    http=$(setting http_port 3129 port)
    tls=$(setting tls_port 3130 port)
    alt=$(setting alt_port 3131 port)
    dns=$(setting dns_port 53 port)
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
        iifname "$lan" meta nfproto ipv4 tcp dport { $alt_ports } redirect to :$alt
        # DNS to any other server is answered by the router's own, which
        # filters what the LAN must not see.
        iifname "$lan" meta l4proto { tcp, udp } th dport 53 redirect to :$dns
    }
    chain leaks {
        type filter hook forward priority filter; policy accept;
        # Refused rather than silently dropped, so that browsers fall back
        # to TCP over IPv4 at once instead of after a time-out.
        iifname "$lan" udp dport { 443, 853, $alt_ports } reject
        iifname "$lan" tcp dport 853 reject with tcp reset
        iifname "$lan" meta nfproto ipv6 tcp dport { 80, 443, $alt_ports } reject with tcp reset
    }
}
EOF
}

# One run at a time: two saves of the settings page in a row may run an
# install and a remove at once, and the rules of one with the DNS settings
# of the other would be left. The lock is held on descriptor 9 until the
# script ends; programs it starts (kelpd, the dnsmasq restart) do not get
# the descriptor, or they would hold the lock for as long as they run.
# Without flock (a small system's shell may lack it) the runs are not
# serialised.
lock_runs() {
    command -v flock >/dev/null 2>&1 || return 0
    lockfile=$root/var/run/installipt.lock
    if ! { exec 9>>"$lockfile"; } 2>/dev/null; then
        say "cannot open $lockfile; running without the lock"
        return 0
    fi
    flock -w 60 9 || say "another run holds $lockfile for a minute; running all the same"
}

case ${1:-} in
install | remove) lock_runs ;;
esac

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
    dns install || status=1
    exit $status
    ;;
remove)
    status=0
    if ! printf 'table %s {}\ndelete table %s\n' "$table" "$table" | "$nft" -f -; then
        say "could not remove the rules"
        status=1
    fi
    dns remove || status=1
    signal_kelpd || :
    exit $status
    ;;
*)
    echo "usage: $0 install|remove" >&2
    exit 2
    ;;
esac
