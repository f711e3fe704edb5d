#!/usr/bin/env bash
# The whole test suite, from a fresh Debian machine (run as root):
#   1. installs what the build and the tests need,
#   2. native build, all tests (unit, multi-process, web server, browser),
#   3. the same tests built with AddressSanitizer and UBSan,
#   4. every libFuzzer harness for a short run,
#   5. the mipsel cross build, its tests under qemu-mipsel, the run-time
#      needs check and the footprint report, whose table must match the one
#      in docs/benchmarks.md (scripts/footprint.sh --update-doc writes it),
#   6. the router emulated whole: an image of that build booted under
#      qemu-system-mipsel, and its test cases inside.
# Ends with one summary line "tests: N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
jobs=$(nproc)
fuzz_seconds=${ZV_FUZZ_SECONDS:-15}
passed=0
failed=0
log=$top/build/ci-logs
mkdir -p "$log"

step() { printf '\n=== %s ===\n' "$*"; }

need_pkgs=()
want() { dpkg -s "$1" >/dev/null 2>&1 || need_pkgs+=("$1"); }
for p in cmake make g++ libgtest-dev libbenchmark-dev clang libclang-rt-14-dev \
         lighttpd tinyproxy curl iproute2 chromium g++-mipsel-linux-gnu qemu-user \
         binutils-mipsel-linux-gnu util-linux node-llhttp nftables openssl wrk valgrind \
         dnsmasq-base bind9-dnsutils qemu-system-mips cpio; do
  want "$p"
done
command -v node >/dev/null 2>&1 || need_pkgs+=(nodejs npm)
if [ ${#need_pkgs[@]} -gt 0 ]; then
  step "installing ${need_pkgs[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q "${need_pkgs[@]}" >"$log/apt.log" 2>&1 || { tail -20 "$log/apt.log"; exit 1; }
fi

if [ -f tests/browser/package-lock.json ]; then
  step "browser test dependencies"
  (cd tests/browser && npm ci --no-audit --no-fund >"$log/npm.log" 2>&1) || { tail -20 "$log/npm.log"; exit 1; }
fi

# The machine's own System V objects under the system's keys (1922-1929):
# the suite runs in private namespaces and must never create any.
system_ipc() { ipcs -m -s 2>/dev/null | grep -E '0x0000078[2-9]' | awk '{print $1, $2}' | sort; }
ipc_before=$(system_ipc)

# run_ctest NAME BUILD_DIR [ctest args...]: runs and adds up the counts.
run_ctest() {
  local name=$1 dir=$2; shift 2
  step "tests: $name"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@") 2>&1 | tee "$log/ctest-$name.log"
  local line total nfail
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log/ctest-$name.log" | tail -1)
  if [ -z "$line" ]; then
    if grep -q 'No tests were found' "$log/ctest-$name.log"; then return; fi
    failed=$((failed + 1)); return
  fi
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  nfail=$(sed -E 's/.*tests passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  passed=$((passed + total - nfail))
  failed=$((failed + nfail))
}

build() {
  local dir=$1; shift
  cmake -S "$top" -B "$dir" "$@" >"$log/cmake-$(basename "$dir").log" 2>&1 \
    || { tail -30 "$log/cmake-$(basename "$dir").log"; return 1; }
  cmake --build "$dir" -j "$jobs" >"$log/build-$(basename "$dir").log" 2>&1 \
    || { grep -E 'error|Error' "$log/build-$(basename "$dir").log" | head -40; return 1; }
}

step "native build"
if build build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
  run_ctest native build/native
  bash scripts/check-runtime-needs.sh build/native || failed=$((failed + 1))
else
  failed=$((failed + 1))
fi

step "sanitizer build"
if build build/asan -DCMAKE_BUILD_TYPE=Debug -DZV_SANITIZE=ON -DZV_BENCH=OFF; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest asan build/asan -LE browser
else
  failed=$((failed + 1))
fi

step "fuzz build"
if [ "$(id -u)" = 0 ]; then fuzz_ns="unshare --ipc"; else fuzz_ns="unshare -r --ipc"; fi
if CC=clang CXX=clang++ build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_FUZZ=ON \
     -DZV_BUILD_TESTS=OFF -DZV_BENCH=OFF; then
  for f in $(cat build/fuzz/fuzzers.txt); do
    exe=$(find build/fuzz -type f -name "$f" -perm -u+x | head -1)
    [ -n "$exe" ] || { echo "fuzzer $f not built"; failed=$((failed + 1)); continue; }
    corpus=$(find tests -type d -path "*/corpus/$f" | head -1)
    work=$(mktemp -d)
    [ -n "$corpus" ] && cp -r "$corpus"/. "$work"/
    # In an IPC namespace of its own: a harness that reaches the shared
    # blocks (the CGI entries do) must not create them in the machine's.
    if $fuzz_ns "$exe" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$work" >"$log/fuzz-$f.log" 2>&1; then
      echo "fuzzer $f: ok ($(grep -c '' "$log/fuzz-$f.log") log lines)"; passed=$((passed + 1))
    else
      echo "fuzzer $f: FAILED"; tail -40 "$log/fuzz-$f.log"; failed=$((failed + 1))
    fi
    rm -rf "$work"
  done
else
  failed=$((failed + 1))
fi

step "mipsel build"
if build build/mipsel -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mipsel-linux-gnu.cmake" \
     -DCMAKE_BUILD_TYPE=MinSizeRel -DZV_TARGET_RELEASE=ON -DZV_BENCH=OFF; then
  run_ctest mipsel build/mipsel -LE native
  step "cross-process layout: host and router builds on one kernel"
  if bash scripts/cross-layout-test.sh build/native build/mipsel; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
  bash scripts/check-runtime-needs.sh build/mipsel mipsel-linux-gnu- || failed=$((failed + 1))
  step "footprint: the table in docs/benchmarks.md is this build's"
  if bash scripts/footprint.sh --check-doc docs/benchmarks.md build/mipsel mipsel-linux-gnu-; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi

  # Each case of the image counts as one test; an image that does not
  # build or a run without its last line counts as a failure.
  step "the router emulated: image of the mipsel build, booted under qemu-system-mipsel"
  router_start=$(date +%s)
  if sh router/image.sh build/mipsel build/router 2>&1 | tee "$log/router-image.log"; then
    sh router/run.sh test build/router >"$log/router-test.log" 2>&1
    router_rc=$?
    grep -vE '^\[ *[0-9]+\.[0-9]+\]' "$log/router-test.log"
    # run.sh's own verdict is the last such line.
    line=$(grep -E '^router tests: [0-9]+ passed, [0-9]+ failed' "$log/router-test.log" | tail -1)
    router_failed=1
    if [ -n "$line" ]; then
      passed=$((passed + $(sed -E 's/^router tests: ([0-9]+) passed.*/\1/' <<<"$line")))
      router_failed=$(sed -E 's/^router tests: [0-9]+ passed, ([0-9]+) failed.*/\1/' <<<"$line")
    fi
    [ "$router_rc" -eq 0 ] || [ "$router_failed" -gt 0 ] || router_failed=1
    failed=$((failed + router_failed))
  else
    failed=$((failed + 1))
  fi
  echo "router step: $(($(date +%s) - router_start)) s"
else
  failed=$((failed + 1))
fi

step "isolation: no System V object under the system's keys appeared"
if [ "$(system_ipc)" = "$ipc_before" ]; then
  passed=$((passed + 1))
else
  # Both ways: a test that clears the machine's objects has left its own
  # namespace too. (One removed by hand during the run shows here as well.)
  ipc_after=$(system_ipc)
  echo "objects under keys 1922-1929 in the machine's own IPC namespace (key, id):"
  echo "  appeared during the run: $(comm -13 <(echo "$ipc_before") <(echo "$ipc_after") | grep . | paste -sd, - || true)"
  echo "  gone during the run:     $(comm -23 <(echo "$ipc_before") <(echo "$ipc_after") | grep . | paste -sd, - || true)"
  failed=$((failed + 1))
fi

echo
echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
