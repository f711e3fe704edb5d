#!/bin/bash
# Shows filtering happen on this machine: builds the system (Release),
# installs it into a private root folder (out/demo by default) and runs,
# on loopback only, until Ctrl-C:
#
#   zvrated    the rating service with the demo database     127.0.0.1:8088
#   zvorigin   a stand-in for every *.example web site        127.0.80.80:80
#   kelpd      the filtering daemon, as an explicit proxy     127.0.0.1:3128
#              and its login and pause pages                  127.0.0.1:3129
#   lighttpd   the settings page (guardpanel, verbeacon)      127.0.0.1:8080
#
#   scripts/demo.sh [--reset]       --reset starts again from the default
#                                   store and an empty list of devices
#
# This computer (127.0.0.1) is a device of the demo's router from the start,
# named this-computer, so the devices section, the parents' pause and the
# children's login work at once.
#
# Every port is checked before anything starts; a second demo of the same
# folder refuses to start beside a running one; a process that fails is
# named with the last lines of its log, and the demo then exits with 1.
#
# Environment: ZV_DEMO_DIR (install folder, default out/demo),
# ZV_DEMO_BUILD (an existing build folder to install from instead of
# building), ZV_DEMO_JOBS (build jobs, default 4), ZV_DEMO_PORT (settings
# page, 8080), ZV_DEMO_PROXY_PORT (kelpd, 3128), ZV_DEMO_PORTAL_PORT
# (kelpd's login and pause pages, 3129), ZV_DEMO_RATED_PORT (zvrated,
# 8088), ZV_DEMO_ORIGIN_ADDR and ZV_DEMO_ORIGIN_PORT (zvorigin, 127.0.80.80
# and 80).
#
# As root it installs the Debian packages it misses and runs inside a
# private IPC namespace, so the program's shared blocks never meet the
# machine's own. Nothing outside the install folder is written: the store
# is <dir>/root/etc/zv.conf and the programs see that root through ZV_ROOT.
# The demo's hosts file <dir>/root/etc/hosts sends every demo site to
# zvorigin. The hook script installipt.sh is the real one, but its packet
# filter program is a stand-in that only logs the rules (<dir>/log/), so
# the machine's packet filter is never touched: devices reach kelpd only as
# their proxy.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
dir=${ZV_DEMO_DIR:-$here/out/demo}
prebuilt=${ZV_DEMO_BUILD:-}
jobs=${ZV_DEMO_JOBS:-4}
port=${ZV_DEMO_PORT:-8080}
proxy_port=${ZV_DEMO_PROXY_PORT:-3128}
portal_port=${ZV_DEMO_PORTAL_PORT:-3129}
rated_port=${ZV_DEMO_RATED_PORT:-8088}
origin_addr=${ZV_DEMO_ORIGIN_ADDR:-127.0.80.80}
origin_port=${ZV_DEMO_ORIGIN_PORT:-80}
reset=0
for arg in "$@"; do
  case $arg in
    --reset) reset=1 ;;
    -h|--help) sed -n '2,39p' "$0"; exit 0 ;;
    *) echo "demo: unknown argument $arg" >&2; exit 2 ;;
  esac
done

say() { printf 'demo: %s\n' "$*"; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }

for p in "$port" "$proxy_port" "$portal_port" "$rated_port" "$origin_port"; do
  case $p in ''|*[!0-9]*) die "not a port number: '$p'" ;; esac
  [ "$p" -ge 1 ] && [ "$p" -le 65535 ] || die "not a port number: $p"
done
case $origin_addr in
  127.*.*.*) ;;
  *) die "ZV_DEMO_ORIGIN_ADDR must be a loopback address (127.x.y.z), not '$origin_addr'" ;;
esac

# --- Packages (root only; as another user the tools must already be there)
if [ "$(id -u)" -eq 0 ] && [ -z "${ZV_DEMO_IN_NAMESPACE:-}" ]; then
  missing=()
  for pkg in cmake make g++ lighttpd util-linux node-llhttp curl; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    say "installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
fi

# --- A private IPC namespace for everything below
if [ -z "${ZV_DEMO_IN_NAMESPACE:-}" ]; then
  export ZV_DEMO_IN_NAMESPACE=1
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare --ipc -- bash "$0" "$@"
  elif unshare --user --map-root-user --ipc true 2>/dev/null; then
    exec unshare --user --map-root-user --ipc -- bash "$0" "$@"
  fi
  say "warning: no private IPC namespace here; the demo uses this machine's shared blocks"
fi

for tool in cmake lighttpd; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "demo: $tool is missing (run as root to install it)" >&2; exit 1; }
done
lighttpd_bin=$(command -v lighttpd || echo /usr/sbin/lighttpd)

root=$dir/root
log=$dir/log
mkdir -p "$root/etc" "$root/var/run" "$log" "$dir/bin"

# --- One demo per folder: the lock is held while this demo runs (the
# processes it starts do not inherit it).
exec 9>>"$dir/demo.lock"
if ! flock -n 9; then
  other=$(cat "$dir/demo.pid" 2>/dev/null || true)
  die "a demo of $dir runs already${other:+ (pid $other)}: stop it first (Ctrl-C where it runs${other:+, or kill $other})"
fi
echo $$ >"$dir/demo.pid"

# --- Every port free before anything starts. What holds one is named when
# ss can tell.
holder() {
  command -v ss >/dev/null || return 0
  ss -ltnpH "sport = :$2" 2>/dev/null | sed -n 's/.*users:(("\([^"]*\)",pid=\([0-9]*\).*/ (\1, pid \2)/p' | head -1
}
busy=
for spec in "127.0.0.1 $port settings page" "127.0.0.1 $proxy_port kelpd's proxy" \
            "127.0.0.1 $portal_port kelpd's login pages" "127.0.0.1 $rated_port zvrated" \
            "$origin_addr $origin_port zvorigin"; do
  read -r addr p what <<<"$spec"
  if (exec 3<>"/dev/tcp/$addr/$p") 2>/dev/null; then
    say "port $p on $addr ($what) is in use already$(holder "$addr" "$p")" >&2
    busy=1
  fi
done
[ -z "$busy" ] || die "nothing started: free the ports above or choose others (ZV_DEMO_PORT, ZV_DEMO_PROXY_PORT, ZV_DEMO_PORTAL_PORT, ZV_DEMO_RATED_PORT, ZV_DEMO_ORIGIN_PORT)"

# --- Build and install
if [ -n "$prebuilt" ]; then
  [ -f "$prebuilt/CMakeCache.txt" ] || die "ZV_DEMO_BUILD=$prebuilt is not a build folder"
  say "installing from $prebuilt (log: $log/build.log)"
  cmake --install "$prebuilt" --prefix "$dir" >"$log/build.log" 2>&1 ||
    { tail -30 "$log/build.log" >&2; die "the install failed; see $log/build.log"; }
else
  build=$dir/build
  say "building into $build (log: $log/build.log)"
  { cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=OFF -DZV_BENCH=OFF &&
    cmake --build "$build" -j"$jobs" &&
    cmake --install "$build" --prefix "$dir"; } >"$log/build.log" 2>&1 ||
    { tail -30 "$log/build.log" >&2; die "the build failed; see $log/build.log"; }
fi
for f in kelpd zvrated zvorigin zvcfg zvclient installipt.sh; do
  [ -x "$dir/bin/$f" ] || die "not installed: $dir/bin/$f"
done
store=$root/etc/zv.conf
zvcfg=$dir/bin/zvcfg
db=$dir/share/zvrated/db

# --- Name resolution of the demo: every host of the demo database, its
# www. name and a few unrated hosts go to zvorigin. kelpd resolves origins
# through the library's resolver, which reads this file first; any other
# name is asked of a name server on 127.0.0.1 only.
{
  echo "# written by demo.sh: the demo sites, all served by zvorigin"
  for name in $(cat "$db"/*/domains 2>/dev/null | sed 's/#.*//' | tr -s ' \t' '\n' | sort -u) \
              library.example weather.example recipes.example; do
    printf '%s %s\n%s www.%s\n' "$origin_addr" "$name" "$origin_addr" "$name"
  done
} >"$root/etc/hosts"
echo "nameserver 127.0.0.1" >"$root/etc/resolv.conf"
# The router's time zone, so that the schedule and the page read UTC.
[ -s "$root/etc/TZ" ] || echo UTC0 >"$root/etc/TZ"

# --- The packet filter program the hook script runs: a stand-in that logs.
cat >"$dir/bin/nft-standin" <<EOF
#!/bin/sh
{ echo "\$(date '+%F %T') nft \$*"; [ "\${1:-}" = -f ] && [ "\${2:-}" = - ] && sed 's/^/    /'; } >> '$log/hook.log'
exit 0
EOF
chmod 755 "$dir/bin/nft-standin"

# --- Store: the parents' settings on a fresh store only, the demo's wiring
# (rating service, no proxy for it) on every start.
if [ "$reset" -eq 1 ]; then
  rm -f "$store" "$store.lock" "$store.tmp" "$root/var/run/zvclients.tbl"
fi
set_keys() {
  while read -r module key value; do
    [ -n "$module" ] && "$zvcfg" -f "$store" set "$module" "$key" "$value"
  done
}
fresh=0
if [ ! -s "$store" ]; then
  fresh=1
  say "writing the default store $store"
  # Filtering on for everyone, all week, all day; blocked: Adult/Mature
  # Content (code 00), Pornography (01) and Gambling (07).
  {
    cat <<'EOF'
url_filtering url_filter_enable 1
url_filtering per_user_setting 0
url_filtering idle_timeout 1800
url_filtering default_category_preset 5
url_filtering default_category_custom 000107
url_filtering deny_on_error 0
hardwareinfo vendor_id USS1003002
hardwareinfo box_ip 127.0.0.1
EOF
    for d in 0 1 2 3 4 5 6; do
      echo "url_filtering default_schedule_day_$d $d"
      echo "url_filtering default_schedule_time_start_$d 0"
      echo "url_filtering default_schedule_time_end_$d 47"
    done
  } | set_keys
fi
set_keys <<EOF
url_filtering url_filter_host 127.0.0.1
url_filtering url_filter_host_port $rated_port
proxy proxy_enable 0
kelpd dnsmasq_restart none
EOF
# The hook script writes its DNS settings for dnsmasq under the demo's root
# (root/tmp/dnsmasq.d) and, with the restart set to none, restarts no
# dnsmasq of the machine's.

# kelpd's own settings go on its command line (they beat the store's), so
# that a port given to this run is the one used. The hook script passes the
# same ones to a kelpd it has to start.
# The demo's sites live on this machine's loopback, which a router's
# filter refuses as a destination: the demo allows it.
kelpd_args="--listen_address=127.0.0.1 --proxy_port=$proxy_port --http_port=$portal_port --tls_port=0 --alt_port=0 --router_destinations=allow"

# --- Processes: each started one is stopped by its pid.
pids=()
names=()
logs=()
stop() {
  trap - INT TERM EXIT
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[$i]}" 2>/dev/null || true
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    wait "${pids[$i]}" 2>/dev/null || true
  done
  # A kelpd that the hook script had to start (when ours had stopped) is
  # not our child: the pid file names it, and only a process called kelpd
  # is stopped.
  local pid
  pid=$(sed -n '1{s/[^0-9].*//;p;}' "$root/var/run/kelpd.pid" 2>/dev/null || true)
  if [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = kelpd ]; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  say "stopped"
}
trap 'stop; exit 0' INT TERM
trap stop EXIT

# start NAME PORT_ADDR PORT LOG COMMAND...: runs COMMAND in the background
# and waits until it listens on ADDR:PORT.
start() {
  local name=$1 addr=$2 p=$3 out=$4
  shift 4
  : >"$out"
  "$@" >>"$out" 2>&1 </dev/null 9>&- &
  local pid=$!
  pids+=("$pid")
  names+=("$name")
  logs+=("$out")
  for _ in $(seq 100); do
    if ! kill -0 "$pid" 2>/dev/null; then
      tail -5 "$out" | sed 's/^/  /' >&2
      grep -q 'Permission denied' "$out" && [ "$p" -lt 1024 ] &&
        say "port $p needs root; any user can run ZV_DEMO_ORIGIN_PORT=8090 $0 and use http://news.example:8090/" >&2
      die "$name did not start; its log ($out) ends as above"
    fi
    (exec 3<>"/dev/tcp/$addr/$p") 2>/dev/null && kill -0 "$pid" 2>/dev/null && return 0
    sleep 0.1
  done
  die "$name does not listen on $addr:$p; see $out"
}

start zvrated 127.0.0.1 "$rated_port" "$log/zvrated.log" \
  "$dir/bin/zvrated" --db "$db" --listen "127.0.0.1:$rated_port"
# Port 80 needs root (or a private network namespace): without it the log
# says "Permission denied", and ZV_DEMO_ORIGIN_PORT=8090 works for anyone,
# with the port in every address (http://news.example:8090/).
start zvorigin "$origin_addr" "$origin_port" "$log/zvorigin.log" \
  "$dir/bin/zvorigin" --listen "$origin_addr:$origin_port"

export ZV_ROOT=$root
# This computer as a device of the router, by a name of its own (its
# hardware address a locally administered one): a login or a pause then
# has a record to go to. Adding it again keeps its login and pause.
"$dir/bin/zvclient" add 127.0.0.1 02:00:00:00:00:01 this-computer ||
  die "this computer could not be added to the list of devices ($root/var/run/zvclients.tbl)"
# shellcheck disable=SC2086
start kelpd 127.0.0.1 "$proxy_port" "$log/kelpd.log" "$dir/bin/kelpd" -f $kelpd_args

# --- Web server for the settings page
conf=$dir/lighttpd.conf
cat >"$conf" <<EOF
server.document-root = "$dir/www"
server.bind = "127.0.0.1"
server.port = $port
server.modules = ("mod_redirect", "mod_cgi", "mod_setenv")
server.errorlog = "$log/lighttpd-error.log"
server.upload-dirs = ("$dir")
url.redirect = ("^/$" => "/cgi-bin/guardpanel")
\$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }
setenv.add-environment = ("ZV_ROOT" => "$root", "KELPD_NFT" => "$dir/bin/nft-standin", "KELPD_ARGS" => "$kelpd_args")
EOF
"$lighttpd_bin" -tt -f "$conf" >/dev/null
start lighttpd 127.0.0.1 "$port" "$log/lighttpd-error.log" "$lighttpd_bin" -D -f "$conf"

origin_url_port=
[ "$origin_port" = 80 ] || origin_url_port=":$origin_port"
if [ "$fresh" -eq 1 ]; then
  say "running; blocked: Adult/Mature Content, Pornography, Gambling (for everyone, all week)"
else
  say "running with the settings of the last run (--reset: the default ones)"
fi
cat <<EOF

  curl -x http://127.0.0.1:$proxy_port http://casino.example$origin_url_port/     # blocked: the block page
  curl -x http://127.0.0.1:$proxy_port http://news.example$origin_url_port/       # allowed: the site
  curl -x http://127.0.0.1:$proxy_port http://library.example$origin_url_port/    # not rated: allowed

  or set a browser's proxy to 127.0.0.1:$proxy_port and open http://games.example$origin_url_port/
  settings page:   http://127.0.0.1:$port/cgi-bin/guardpanel  (categories, schedule, statistics, devices)
  login page:      http://127.0.0.1:$portal_port/  (this computer's login and pause, once users are set up)
  demo sites:      $root/etc/hosts   (database: $db)
  store:           $zvcfg -f $store show
  logs:            $log  (kelpd, zvrated, zvorigin, hook script, web server)

demo: Ctrl-C stops
EOF
# Until one of them stops or Ctrl-C.
wait -n "${pids[@]}" || true
for i in "${!pids[@]}"; do
  kill -0 "${pids[$i]}" 2>/dev/null && continue
  say "${names[$i]} stopped; its log (${logs[$i]}) ends:" >&2
  tail -5 "${logs[$i]}" | sed 's/^/  /' >&2
  break
done
exit 1
