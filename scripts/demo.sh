#!/bin/bash
# Runs the settings page on this machine: builds the system (Release),
# installs it into a private root folder (out/demo by default) and serves it
# with lighttpd on http://127.0.0.1:8080/ until Ctrl-C.
#
#   scripts/demo.sh [--reset]       --reset starts again from the default store
#
# Environment: ZV_DEMO_DIR (install folder, default out/demo),
# ZV_DEMO_PORT (default 8080), ZV_DEMO_JOBS (build jobs, default 4).
#
# As root it installs the Debian packages it misses and runs inside a
# private IPC namespace, so the program's shared blocks never meet the
# machine's own. Nothing outside the install folder is written: the store
# is <dir>/root/etc/zv.conf, the programs see that root through ZV_ROOT, the
# hook script <dir>/bin/installipt.sh and a stand-in filtering daemon only
# log what they are asked to do (<dir>/log/).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
dir=${ZV_DEMO_DIR:-$here/out/demo}
port=${ZV_DEMO_PORT:-8080}
jobs=${ZV_DEMO_JOBS:-4}
reset=0
for arg in "$@"; do
  case $arg in
    --reset) reset=1 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "demo: unknown argument $arg" >&2; exit 2 ;;
  esac
done

say() { printf 'demo: %s\n' "$*"; }

# --- Packages (root only; as another user the tools must already be there)
if [ "$(id -u)" -eq 0 ] && [ -z "${ZV_DEMO_IN_NAMESPACE:-}" ]; then
  missing=()
  for pkg in cmake make g++ lighttpd util-linux; do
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

# --- Build and install
build=$dir/build
say "building into $build (log: $log/build.log)"
{ cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=OFF -DZV_BENCH=OFF &&
  cmake --build "$build" -j"$jobs" &&
  cmake --install "$build" --prefix "$dir"; } >"$log/build.log" 2>&1 ||
  { tail -30 "$log/build.log" >&2; echo "demo: the build failed; see $log/build.log" >&2; exit 1; }
store=$root/etc/zv.conf
zvcfg=$dir/bin/zvcfg

# The hook script the program runs from cgi-bin as ../../bin/installipt.sh.
cat >"$dir/bin/installipt.sh" <<EOF
#!/bin/sh
echo "\$(date '+%F %T') installipt.sh \$1" >> '$log/hook.log'
EOF
chmod 755 "$dir/bin/installipt.sh"

# --- Default store
if [ "$reset" -eq 1 ]; then
  rm -f "$store" "$store.lock" "$store.tmp"
fi
if [ ! -s "$store" ]; then
  say "writing the default store $store"
  while read -r module key value; do
    "$zvcfg" -f "$store" set "$module" "$key" "$value"
  done <<'EOF'
url_filtering url_filter_enable 0
url_filtering per_user_setting 0
url_filtering idle_timeout 1800
url_filtering default_category_preset 0
url_filtering default_category_custom 000102030405060708091425
url_filtering deny_on_error 0
hardwareinfo vendor_id USS1003002
hardwareinfo box_ip 127.0.0.1
EOF
fi

# --- Stand-in filtering daemon: its own session and process group (the
# program signals the whole group), its pid in var/run/kelpd.pid. Like the
# real daemon it publishes the stored settings into the shared record at
# start and on every SIGHUP (with the library's loader, through zvload), so
# verbeacon reports them; each reload is logged in log/kelpd.log.
setsid bash -c "reload() { { echo \"\$(date \"+%F %T\") kelpd: taking the settings up\"; ZV_ROOT=\"$root\" \"$dir/bin/zvload\"; } >> \"$log/kelpd.log\" 2>&1; }
                trap reload HUP
                trap 'exit 0' TERM
                echo \$\$ > \"$root/var/run/kelpd.pid\"
                reload
                while :; do sleep 1 & wait \$! 2>/dev/null; done" </dev/null >/dev/null 2>&1 &
daemon_pid=$!

# --- Web server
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
setenv.add-environment = ("ZV_ROOT" => "$root")
EOF

server_pid=
stop() {
  trap - INT TERM EXIT
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  # The daemon leads its own process group: stop it with its sleep.
  kill -TERM -- "-$daemon_pid" 2>/dev/null
  wait "$daemon_pid" 2>/dev/null
  rm -f "$root/var/run/kelpd.pid"
  say "stopped"
}
trap 'stop; exit 0' INT TERM
trap stop EXIT

"$lighttpd_bin" -tt -f "$conf" >/dev/null
"$lighttpd_bin" -D -f "$conf" &
server_pid=$!
for _ in $(seq 50); do
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "demo: lighttpd did not start (is port $port in use?); see $log/lighttpd-error.log" >&2
    server_pid=
    exit 1
  fi
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

say "settings page:      http://127.0.0.1:$port/cgi-bin/guardpanel"
say "build information:  curl -d GetBuildVersion http://127.0.0.1:$port/cgi-bin/verbeacon"
say "store:              $zvcfg -f $store show"
say "logs:               $log (hook script, daemon reloads, web server)"
say "Ctrl-C stops"
wait "$server_pid" || true
server_pid=
