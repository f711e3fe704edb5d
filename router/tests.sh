#!/bin/sh
# tests.sh - the emulated router's test cases, run by /init after the
# router's start-up (zv.mode=test), with the test bench of house.sh. Each
# case prints one line, "ok N - WHAT" or "not ok N - WHAT" followed by its
# evidence as "#" lines; the last line is
#
#   router tests: P passed, F failed
#
# which the host (router/run.sh) checks: a missing last line is a failure.
#
# Every request comes from the LAN device, which has no proxy settings
# unless a case gives them: the interception is the router's packet filter
# (installipt.sh's rules) and kelpd reading the original destination under
# the router's own kernel.
# busybox's shell runs its own applets before the search path: ip is
# iproute2's (busybox's knows no veth, bridge or netns).
ip() { /bin/ip "$@"; }
set -u
ZV=/opt/zvguard
bench=/srv/bench
tmp=/tmp/tests
mkdir -p $tmp
mac=02:00:00:00:01:02
n=0
passed=0
failed=0

lan() { ip netns exec lan "$@"; }
inet() { ip netns exec inet "$@"; }
# curl from the LAN device; the first output line is the status code.
fetch() { lan curl -s --max-time 30 -o $tmp/body -w '%{http_code}\n' "$@"; }
body() { cat $tmp/body 2>/dev/null; }
has() {
    grep -q -- "$1" $tmp/body && return 0
    echo "no \"$1\" in the answer:"
    # A page's title, headings and paragraphs say what it is.
    grep -E '<title>|<h[1-3]|<p[ >]' $tmp/body | sed 's/<[^>]*>//g; s/^ *//' | head -8
    return 1
}
client_ip() { lan ip -4 -o addr show dev eth0 | awk '{ sub(/\/.*/, "", $4); print $4 }'; }
kelpd_pid() { sed -n '1{s/[^0-9].*//;p;}' /var/run/kelpd.pid 2>/dev/null; }
loads() { grep -c 'filter settings loaded' /var/log/messages 2>/dev/null; }

uptime() { cut -d' ' -f1 /proc/uptime; }

# check WHAT FUNCTION: runs one case; its emulated time follows its name.
check() {
    n=$((n + 1))
    t=$(uptime)
    if "$2" >$tmp/evidence 2>&1; then
        passed=$((passed + 1))
        echo "ok $n - $1 ($(awk -v a="$t" -v b="$(uptime)" 'BEGIN { printf "%.1f s", b - a }'))"
    else
        failed=$((failed + 1))
        echo "not ok $n - $1"
        sed 's/^/#   /' $tmp/evidence | head -40
    fi
}

# --- The router's start-up -------------------------------------------------
startup() {
    for f in dnsmasq lighttpd kelpd; do
        [ -s /var/run/$f.pid ] || { echo "no /var/run/$f.pid"; return 1; }
    done
    l=$(cat /var/run/lighttpd.pid)
    k=$(kelpd_pid)
    [ "$(cat /proc/$k/comm)" = kelpd ] || { echo "the pid file names no kelpd"; return 1; }
    [ "$(cat /proc/$(cat /var/run/dnsmasq.pid)/comm)" = dnsmasq ] || { echo "no dnsmasq"; return 1; }
    # kelpd after lighttpd (pids grow with every process made; dnsmasq
    # came first but was restarted with zvguard's DNS settings).
    [ "$l" -lt "$k" ] || { echo "order: lighttpd $l, kelpd $k"; return 1; }
    [ -s /tmp/dnsmasq.d/kelpd.conf ] || { echo "no DNS settings for dnsmasq"; return 1; }
    # The event process and its four decision processes (more are made
    # on demand for ratings and lookups).
    count=0
    for p in /proc/[0-9]*; do
        [ "$(cat $p/comm 2>/dev/null)" = kelpd ] && count=$((count + 1))
    done
    [ $count -ge 5 ] || { echo "$count kelpd processes"; return 1; }
    nft list table inet kelpd | grep -q 'redirect to :3129' || { nft list ruleset; return 1; }
    grep -q 'filter settings loaded' /var/log/messages || { cat /var/log/messages; return 1; }
}

# --- The LAN device joins ---------------------------------------------------
dhcp() {
    lan udhcpc -i eth0 -n -q -t 5 -T 2 -s $bench/udhcpc.script || return 1
    addr=$(lan ip -4 -o addr show dev eth0 | awk '{ print $4 }')
    echo "address $addr"
    case $addr in 10.0.1.1[0-9][0-9]/24) ;; *) return 1 ;; esac
    # dnsmasq runs its lease script a little after the answer.
    tries=0
    until $ZV/bin/zvclient list | grep -q "^${addr%/*} $mac "; do
        tries=$((tries + 1))
        [ $tries -lt 50 ] || { $ZV/bin/zvclient list; return 1; }
        sleep 0.2
    done
}

names() {
    lan nslookup news.example 10.0.1.1 >$tmp/body 2>&1
    cat $tmp/body
    grep -q '10.0.2.3' $tmp/body
}

# zvguard's DNS settings in the router's dnsmasq: a search engine's name
# stands for its safe-search name, the browsers' encrypted-DNS canary does
# not exist.
dns_settings() {
    lan nslookup www.bing.com 10.0.1.1 >$tmp/body 2>&1
    cat $tmp/body
    grep -q 'strict.bing.com' $tmp/body && grep -q '10.0.2.6' $tmp/body || return 1
    ! lan nslookup use-application-dns.net 10.0.1.1 >$tmp/body 2>&1 || { cat $tmp/body; return 1; }
}

# A device that asks another name server is answered by the router's:
# router.lan is a name only the router knows.
dns_elsewhere() {
    lan nslookup router.lan 10.0.2.5 >$tmp/body 2>&1
    cat $tmp/body
    grep -q '10.0.1.1' $tmp/body
}

# --- Intercepted HTTP and TLS -----------------------------------------------
http_allowed() {
    status=$(lan curl -s --max-time 60 -o $tmp/blob -w '%{http_code}' -H 'Host: allowed.test' http://10.0.2.2/blob.bin)
    echo "status $status"
    [ "$status" = 200 ] && cmp $tmp/blob /srv/www/blob.bin
}

http_blocked() {
    status=$(fetch -H 'Host: casino.example' http://10.0.2.2/poker)
    echo "status $status"
    [ "$status" = 403 ] && has 'This site is blocked' && has Gambling && has casino.example && has "$(client_ip)"
}

# Forwarded to the address the device connected to when its Host names
# that address (allowed.test is 10.0.2.2), else to the address of the name
# (recipes.example is zvorigin's, 10.0.2.3): a made-up Host reaches the
# site it names. Without a Host, the request names only an address and a
# filtered device is refused.
http_destination() {
    status=$(fetch -H 'Host: allowed.test' http://10.0.2.2/index.html)
    echo "Host of that address: $status"
    [ "$status" = 200 ] && has "the origin's own page" || return 1
    status=$(fetch -H 'Host: recipes.example' http://10.0.2.2/index.html)
    echo "Host of another address: $status"
    [ "$status" = 200 ] && has 'This is the demo site recipes.example' || return 1
    status=$(fetch --http1.0 -H 'Host:' http://10.0.2.2/index.html)
    echo "HTTP/1.0 without Host: $status"
    [ "$status" = 403 ] && ! has "the origin's own page" >/dev/null
}

tls_allowed() {
    lan curl -sk -v --max-time 60 https://tls.test/ -o $tmp/body 2>$tmp/log
    status=$?
    echo "curl: $status"
    grep -E 'subject:|SSL connection|HTTP/|curl:|Connected|alert' $tmp/log
    [ $status = 0 ] && grep -q 'subject: CN=origin.test' $tmp/log && has 's_server'
}

tls_blocked() {
    lan curl -sk -v --max-time 60 --resolve casino.example:443:10.0.2.2 https://casino.example/ -o $tmp/body 2>$tmp/log
    status=$?
    echo "curl: $status"
    grep -i alert $tmp/log
    [ $status != 0 ] && grep -qi 'alert access denied' $tmp/log && ! grep -q 'CN=origin.test' $tmp/log
}

# The router's web interface is reached directly, not through the filter.
own_address() {
    status=$(fetch http://10.0.1.1/cgi-bin/guardpanel)
    echo "settings page: $status"
    [ "$status" = 200 ] && has '<title>Parental Controls</title>' || return 1
    status=$(fetch --data-binary GetBuildVersion http://10.0.1.1/cgi-bin/verbeacon)
    echo "build information: $status"
    [ "$status" = 200 ] && has '\[routerversion\]'
}

# --- kelpd as the devices' proxy (the demo's fetches) -------------------------
proxy_demo() {
    status=$(fetch -x http://10.0.1.1:3128 http://casino.example/)
    echo "casino.example: $status"
    [ "$status" = 403 ] && has Gambling || return 1
    status=$(fetch -x http://10.0.1.1:3128 http://news.example/)
    echo "news.example: $status"
    [ "$status" = 200 ] && has news.example || return 1
    status=$(fetch -x http://10.0.1.1:3128 http://library.example/)
    echo "library.example (not rated): $status"
    [ "$status" = 200 ] && has library.example
}

# An origin whose head ends its lines with a bare LF (house.sh's
# barelf.sh), on an alternative web port: intercepted (kelpd's alt_port),
# and through the proxy.
bare_lf() {
    status=$(fetch http://bare.test:8080/)
    echo "intercepted: $status"
    [ "$status" = 200 ] && has 'bare line feeds ok' || return 1
    status=$(fetch -x http://10.0.1.1:3128 http://bare.test:8080/)
    echo "through the proxy: $status"
    [ "$status" = 200 ] && has 'bare line feeds ok'
}

# --- What gets past the router while filtering is on -------------------------
# Datagrams reaching the internet side are counted there by port.
count_udp() { inet nft list chain inet bench in | awk -v p="$1" '$0 ~ "dport " p " " { for (i = 1; i < NF; i++) if ($i == "packets") print $(i + 1) }'; }
send_udp() { lan timeout 1 tftp -g -r probe -l /dev/null 10.0.2.2 "$1" >/dev/null 2>&1; }
leaks() {
    inet nft -f - <<'EOF' || return 1
table inet bench {
    chain in {
        type filter hook input priority filter; policy accept;
        udp dport 443 counter
        udp dport 4443 counter
    }
}
EOF
    v6="lan curl -s -g --max-time 20 -o /dev/null -w %{http_code} http://[fd00:2::2]/index.html"
    send_udp 443
    send_udp 4443
    echo "filtering on: QUIC $(count_udp 443), other UDP $(count_udp 4443)"
    [ "$(count_udp 443)" = 0 ] && [ "$(count_udp 4443)" -ge 1 ] || return 1
    status=$($v6)
    echo "IPv6 web: $status"
    [ "$status" != 200 ] || return 1

    $ZV/bin/installipt.sh remove || return 1
    send_udp 443
    echo "after remove: QUIC $(count_udp 443)"
    [ "$(count_udp 443)" -ge 1 ] || return 1
    status=$($v6)
    echo "IPv6 web: $status"
    [ "$status" = 200 ] || return 1
    status=$(fetch -H 'Host: casino.example' http://10.0.2.2/index.html)
    echo "not intercepted: $status"
    [ "$status" = 200 ] && has "the origin's own page" || return 1

    $ZV/bin/installipt.sh install || return 1
    status=$(fetch -H 'Host: casino.example' http://10.0.2.2/index.html)
    echo "installed again: $status"
    [ "$status" = 403 ]
}

# --- A parent saves on the settings page -------------------------------------
# The fields a browser sends from the main page: every named input but
# unticked boxes, values unescaped, then URL-encoded.
form_fields() {
    grep -o '<input[^>]*>' | awk -v overrides="$1" '
        function attr(tag, a,   v) {
            if (!match(tag, "[ \t]" a "=\"[^\"]*\"")) return ""
            v = substr(tag, RSTART, RLENGTH)
            sub(/^[^"]*"/, "", v)
            sub(/"$/, "", v)
            return v
        }
        function unescape(v) {
            gsub(/&quot;/, "\"", v); gsub(/&#39;/, "\047", v); gsub(/&lt;/, "<", v); gsub(/&gt;/, ">", v); gsub(/&amp;/, "\\&", v)
            return v
        }
        function enc(s,   out, i, c) {
            out = ""
            for (i = 1; i <= length(s); i++) {
                c = substr(s, i, 1)
                if (c ~ /[A-Za-z0-9._~-]/) out = out c
                else out = out sprintf("%%%02X", ord[c])
            }
            return out
        }
        BEGIN { for (i = 1; i < 256; i++) ord[sprintf("%c", i)] = i }
        {
            name = attr($0, "name")
            type = attr($0, "type")
            if (name == "") next
            if ((type == "checkbox" || type == "radio") && $0 !~ /[ \t]checked/) next
            if (!(name in value)) names[++count] = name
            value[name] = unescape(attr($0, "value"))
        }
        END {
            n = split(overrides, o, "&")
            for (i = 1; i <= n; i++) {
                k = substr(o[i], 1, index(o[i], "=") - 1)
                if (!(k in value)) names[++count] = k
                value[k] = substr(o[i], index(o[i], "=") + 1)
            }
            for (i = 1; i <= count; i++) printf "%s%s=%s", (i > 1 ? "&" : ""), enc(names[i]), enc(value[names[i]])
        }'
}

settings_save() {
    status=$(fetch -x http://10.0.1.1:3128 http://games.example/)
    echo "games.example before: $status"
    [ "$status" = 200 ] || return 1
    before=$(loads)
    page=http://10.0.1.1/cgi-bin/guardpanel
    status=$(fetch $page)
    [ "$status" = 200 ] || { echo "page: $status"; return 1; }
    # Games (code 19) blocked beside the defaults.
    form_fields 'Submit=save_settings&default_category_preset=5&default_category_custom=00010719' <$tmp/body >$tmp/form
    grep -q 'zv_token=' $tmp/form || { echo "no token in the page"; return 1; }
    status=$(fetch -H "Origin: http://10.0.1.1" -H "Referer: $page" --data-binary @$tmp/form $page)
    echo "save: $status"
    [ "$status" = 200 ] && has 'Settings saved' || return 1
    $ZV/bin/zvcfg get url_filtering default_category_custom
    tries=0
    until [ "$(loads)" -gt "$before" ]; do
        tries=$((tries + 1))
        [ $tries -lt 50 ] || { echo "kelpd did not reload:"; tail -5 /var/log/messages; return 1; }
        sleep 0.2
    done
    status=$(fetch -x http://10.0.1.1:3128 http://games.example/)
    echo "games.example after: $status"
    [ "$status" = 403 ] && has Games
}

echo "router tests: start"
check "start-up: dnsmasq, lighttpd, then kelpd with four decision processes and its rules" startup
check "the LAN device takes an address from dnsmasq and is in the client table" dhcp
check "the LAN device's names come from the router's dnsmasq" names
check "dnsmasq has zvguard's DNS settings: safe-search names, no encrypted-DNS canary" dns_settings
check "DNS to another server is answered by the router" dns_elsewhere
check "intercepted HTTP: an allowed page arrives byte for byte" http_allowed
check "intercepted HTTP: a blocked site gets the block page" http_blocked
check "intercepted HTTP goes where its Host names, a request naming only an address is refused" http_destination
check "intercepted TLS: an allowed site is spliced to the origin" tls_allowed
check "intercepted TLS: a blocked site is refused with an alert" tls_blocked
check "the router's own web interface is reached directly" own_address
check "kelpd as the proxy: blocked, allowed and unrated sites" proxy_demo
check "an origin whose head ends its lines with a bare LF is read, intercepted on an alternative web port and through the proxy" bare_lf
check "QUIC and IPv6 web traffic stay out until installipt.sh remove, and the rules come back" leaks
check "a save on the settings page through lighttpd is taken up by kelpd" settings_save
echo "router tests: $passed passed, $failed failed"
