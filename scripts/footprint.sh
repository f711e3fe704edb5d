#!/usr/bin/env bash
# Stripped sizes in bytes of what ships, for the build in BUILD_DIR, and the
# cost of the hardening flags (a second build of the shipped targets
# without them). Usage: footprint.sh BUILD_DIR [TOOL_PREFIX]
set -uo pipefail
dir=$1
prefix=${2:-}
strip=${prefix}strip
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
items="verbeacon/verbeacon guardpanel/guardpanel external/zvcfg external/zvclient tools/zvload tools/zvcheck kelpd/kelpd filterlib/libzvfilter.a portal/libzvportal.a external/libzvcfg.a external/libzvClientInfo.a external/libqDecoder.a"

sizes() {
  local d=$1
  for it in $items; do
    if [ -f "$d/$it" ]; then
      cp "$d/$it" "$tmp/x"
      case $it in *.a) $strip --strip-debug "$tmp/x" ;; *) $strip "$tmp/x" ;; esac
      printf '%s %s\n' "$(basename "$it")" "$(stat -c %s "$tmp/x")"
    fi
  done
}

sizes "$dir" > "$tmp/hard"
plain=""
cache=$(grep -E '^CMAKE_TOOLCHAIN_FILE' "$dir/CMakeCache.txt" | cut -d= -f2-)
if [ -n "$cache" ]; then
  if cmake -S "$(dirname "$0")/.." -B "$dir-plain" -DCMAKE_TOOLCHAIN_FILE="$cache" -DCMAKE_BUILD_TYPE=MinSizeRel \
       -DZV_TARGET_RELEASE=ON -DZV_TARGET_HARDEN=OFF -DZV_BUILD_TESTS=OFF -DZV_BENCH=OFF >/dev/null 2>&1 &&
     cmake --build "$dir-plain" -j "$(nproc)" --target verbeacon guardpanel zvcfg_tool zvclient_tool zvload zvcheck kelpd zvfilter zvportal >/dev/null 2>&1; then
    sizes "$dir-plain" > "$tmp/plain"
    plain=yes
  fi
fi

echo "footprint (stripped bytes)         hardened   unhardened   hardening cost"
while read -r name size; do
  if [ -n "$plain" ]; then
    p=$(awk -v n="$name" '$1==n {print $2}' "$tmp/plain")
    printf '  %-30s %9s   %10s   %+d\n' "$name" "$size" "${p:-?}" "$((size - ${p:-$size}))"
  else
    printf '  %-30s %9s\n' "$name" "$size"
  fi
done < "$tmp/hard"
