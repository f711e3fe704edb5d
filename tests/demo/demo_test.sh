#!/bin/bash
# The run command itself, briefly: scripts/demo.sh installed from an
# existing build (no rebuild) into a private folder, with ports of its own,
# inside private network, IPC and pid namespaces (their loopback only). Through
# the proxy a blocked site gives the block page and an allowed one the
# site; the settings page answers; this computer is a device the login page
# knows; a second demo of the same folder refuses to start and leaves the
# first alone; SIGINT, as Ctrl-C sends, stops every process the demo started
# and removes kelpd's pid file. Then: --reset empties the list of devices; a
# process that dies is named and the demo exits 1; a port in use stops the
# demo before anything starts.
#
#   demo_test.sh SOURCE_DIR BUILD_DIR
#
# Exit status: 0 passed, 1 failed, 77 skipped.
set -u

src=$1
build=$2

if [ -z "${ZV_DEMO_TEST_PRIVATE:-}" ]; then
  export ZV_DEMO_TEST_PRIVATE=1
  # A pid namespace too: when the test ends, however it ends, every
  # process in it goes (kelpd leaves the test's process group).
  own=(--net --ipc --pid --fork --kill-child --mount-proc)
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare "${own[@]}" -- bash "$0" "$@"
  elif unshare --user --map-root-user "${own[@]}" true 2>/dev/null; then
    exec unshare --user --map-root-user "${own[@]}" -- bash "$0" "$@"
  fi
  echo "SKIP: no private network namespace"
  exit 77
fi
command -v curl >/dev/null || { echo "SKIP: curl is missing"; exit 77; }
ip link set lo up || { echo "not ok - loopback of the private namespace"; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zv-demo-test.XXXXXX")
demo_pid=
failures=0
ok() { echo "ok - $*"; }
fail() { echo "not ok - $*"; failures=$((failures + 1)); }

cleanup() {
  if [ -n "$demo_pid" ] && kill -0 "$demo_pid" 2>/dev/null; then
    kill -TERM "$demo_pid" 2>/dev/null
    wait "$demo_pid" 2>/dev/null
  fi
  # Whatever the demo left, by the pids recorded while it ran.
  for pid in ${started:-}; do kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# The processes below a pid, from /proc (parent ids), depth first.
descendants() {
  local pid ppid stat
  for stat in /proc/[0-9]*/stat; do
    { read -r pid _ _ ppid _ <"$stat"; } 2>/dev/null || continue
    # The name in field 2 holds no space for the programs asked about.
    if [ "$ppid" = "$1" ]; then echo "$pid"; descendants "$pid"; fi
  done
}

ports=(ZV_DEMO_PORT=18080 ZV_DEMO_PROXY_PORT=13128 ZV_DEMO_PORTAL_PORT=13129 ZV_DEMO_RATED_PORT=18088)
# Job control: the demo gets SIGINT as from a terminal (an asynchronous
# command of a shell without job control would ignore it).
# run_demo OUT [ARGS...]: starts the demo in the background (demo_pid) and
# waits until it is up or has ended.
run_demo() {
  local out=$1
  shift
  set -m
  env ZV_DEMO_DIR="$tmp/demo" ZV_DEMO_BUILD="$build" "${ports[@]}" \
    bash "$src/scripts/demo.sh" "$@" >"$out" 2>&1 &
  demo_pid=$!
  set +m
  for _ in $(seq 600); do
    grep -q 'Ctrl-C stops' "$out" && break
    kill -0 "$demo_pid" 2>/dev/null || break
    sleep 0.1
  done
}
# ended_within SECONDS: sets status to the demo's exit status once it has
# ended, or to "running". Called in this shell, never in a command
# substitution: only the shell that started the demo can wait for it (a
# subshell's wait gives a made-up status whenever the demo ends while the
# subshell polls).
ended_within() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do kill -0 "$demo_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$demo_pid" 2>/dev/null; then status=running; return; fi
  wait "$demo_pid"
  status=$?
  demo_pid=
}
zvclient() { ZV_ROOT="$tmp/demo/root" "$tmp/demo/bin/zvclient" "$@"; }
run_demo "$tmp/out"
if ! grep -q 'Ctrl-C stops' "$tmp/out"; then
  echo "not ok - the demo did not come up:"; sed 's/^/# /' "$tmp/out"
  for f in "$tmp"/demo/log/*.log; do [ -f "$f" ] && { echo "# $f:"; tail -5 "$f" | sed 's/^/#   /'; }; done
  exit 1
fi
ok "the demo started from the given build"
started=$(descendants "$demo_pid" | tr '\n' ' ')
names=$(for p in $started; do cat "/proc/$p/comm" 2>/dev/null; done | sort -u | tr '\n' ' ')
[ "$names" = "kelpd lighttpd zvorigin zvrated " ] && ok "it runs kelpd, lighttpd, zvorigin, zvrated" ||
  fail "the demo's processes are: $names"
[ ! -e "$tmp/demo/build" ] && ok "nothing was built" || fail "the demo built although a build was given"
grep -q 'curl -x http://127.0.0.1:13128 http://casino.example/' "$tmp/out" && grep -q 'proxy to 127.0.0.1:13128' "$tmp/out" &&
  ok "it says what to try, with its own port" || fail "what to try is not printed: $(cat "$tmp/out")"

# fetch URL: "<status> <body>" through the demo's proxy.
fetch() {
  curl -s -m 20 -o "$tmp/body" -w '%{http_code}' -x http://127.0.0.1:13128 "$1"
}
# URL  status  text the answer must hold
while read -r url status text; do
  got=$(fetch "$url")
  if [ "$got" = "$status" ] && grep -q -- "$text" "$tmp/body"; then
    ok "$url: $status with \"$text\""
  else
    fail "$url: $got, body: $(head -c 300 "$tmp/body" | tr '\n' ' ')"
  fi
done <<'EOF2'
http://casino.example/ 403 <title>Site blocked: casino.example
http://www.poker.example/cards 403 Gambling
http://news.example/ 200 <h1>news.example</h1>
http://library.example/ 200 <h1>library.example</h1>
EOF2
got=$(curl -s -m 20 -o "$tmp/body" -w '%{http_code}' http://127.0.0.1:18080/cgi-bin/guardpanel)
[ "$got" = 200 ] && grep -q 'Gambling' "$tmp/body" && ok "the settings page answers" || fail "the settings page: $got"
grep -q 'this-computer' "$tmp/body" && ok "the devices section lists this computer" ||
  fail "no device on the settings page"
[ "$(zvclient list)" = "127.0.0.1 02:00:00:00:00:01 this-computer - -" ] &&
  ok "this computer is a named device of the table" || fail "the table: $(zvclient list)"
grep -q 'login page: *http://127.0.0.1:13129/' "$tmp/out" && ok "it prints the login page's address" ||
  fail "no login page address in: $(cat "$tmp/out")"
got=$(curl -s -m 20 -o "$tmp/body" -w '%{http_code}' http://127.0.0.1:13129/)
[ "$got" = 200 ] && ! grep -q 'does not know this device' "$tmp/body" &&
  ok "the login page knows this computer" || fail "the login page: $got $(head -c 300 "$tmp/body")"
kelpd_pid=$(cat "$tmp/demo/root/var/run/kelpd.pid" 2>/dev/null)

# A second demo of the same folder: refused at once, naming the first; the
# first goes on as it was.
first_pid=$demo_pid
env ZV_DEMO_DIR="$tmp/demo" ZV_DEMO_BUILD="$build" "${ports[@]}" \
  timeout 60 bash "$src/scripts/demo.sh" >"$tmp/out2" 2>&1
second=$?
[ "$second" != 0 ] && grep -q "runs already (pid $first_pid)" "$tmp/out2" &&
  ok "a second demo of the folder refuses, naming the first ($second)" || fail "second demo: $second $(cat "$tmp/out2")"
kill -0 "$kelpd_pid" 2>/dev/null && [ "$(cat "$tmp/demo/root/var/run/kelpd.pid" 2>/dev/null)" = "$kelpd_pid" ] &&
  [ "$(fetch http://news.example/)" = 200 ] && ok "the first demo runs on untouched" ||
  fail "the first demo's kelpd after the second start"

kill -INT "$demo_pid"
status=0
for _ in $(seq 150); do kill -0 "$demo_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$demo_pid" 2>/dev/null; then
  fail "the demo still runs 15 s after SIGINT"
else
  wait "$demo_pid"; status=$?
  demo_pid=
  [ "$status" = 0 ] && ok "SIGINT stops the demo (status 0)" || fail "the demo exited with $status after SIGINT"
fi
left=
for _ in $(seq 50); do
  left=
  for pid in $started; do kill -0 "$pid" 2>/dev/null && left="$left $pid($(cat "/proc/$pid/comm" 2>/dev/null))"; done
  [ -z "$left" ] && break
  sleep 0.1
done
[ -z "$left" ] && ok "every process it started is gone" || fail "still running:$left"
[ -n "$kelpd_pid" ] && [[ " $started " == *" $kelpd_pid "* ]] && [ ! -e "$tmp/demo/root/var/run/kelpd.pid" ] &&
  ok "kelpd was its child and its pid file is gone" || fail "kelpd's pid file: pid '$kelpd_pid'"
grep -q 'demo: stopped' "$tmp/out" || fail "no 'stopped' line"
# --reset: the list of devices starts again too (a login, a pause and
# another device of the last run are gone).
zvclient add 127.0.0.9 02:00:00:00:00:09 old-phone >/dev/null
zvclient login 02:00:00:00:00:01 kid 1 >/dev/null
zvclient bypass 02:00:00:00:00:01 0 >/dev/null
run_demo "$tmp/out3" --reset
if grep -q 'Ctrl-C stops' "$tmp/out3"; then
  [ "$(zvclient list)" = "127.0.0.1 02:00:00:00:00:01 this-computer - -" ] &&
    ok "--reset empties the list of devices" || fail "after --reset: $(zvclient list)"
  curl -s -m 20 -o "$tmp/body" http://127.0.0.1:18080/cgi-bin/guardpanel
  ! grep -q 'Filtering paused' "$tmp/body" && ok "--reset leaves no pause" || fail "a pause survived --reset"
  # A process that dies: named, with its log, and the demo exits 1.
  for pid in $(descendants "$demo_pid"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = zvrated ] && kill -KILL "$pid"
  done
  ended_within 15
  [ "$status" = 1 ] && grep -q 'demo: zvrated stopped; its log' "$tmp/out3" &&
    ok "a process that dies is named and the demo exits 1" || fail "after zvrated died: $status $(cat "$tmp/out3")"
else
  fail "the demo did not come up with --reset: $(cat "$tmp/out3")"
fi

# A port in use: nothing starts, the port is named, the status is not 0.
"$build/zvrated/zvorigin" --listen 127.0.0.1:13128 >/dev/null 2>&1 &
squatter=$!
started="$started $squatter"
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/13128) 2>/dev/null && break; sleep 0.1; done
run_demo "$tmp/out4"
ended_within 15
kill -TERM "$squatter" 2>/dev/null
[ "$status" != 0 ] && [ "$status" != running ] &&
  grep -q "port 13128 on 127.0.0.1 (kelpd's proxy) is in use already" "$tmp/out4" &&
  grep -q 'nothing started' "$tmp/out4" && ! grep -q 'Ctrl-C stops' "$tmp/out4" &&
  ok "a port in use stops the demo before anything starts ($status)" || fail "port in use: $status $(cat "$tmp/out4")"

# In a sanitizer build the programs' reports land in the demo's logs.
if grep -l -E 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$tmp"/demo/log/*.log "$tmp"/out* 2>/dev/null; then
  fail "sanitizer reports in the logs above"
fi

[ "$failures" -eq 0 ] || { sed 's/^/# /' "$tmp/out"; exit 1; }
exit 0
