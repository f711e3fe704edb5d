#!/usr/bin/env bash
# Stripped sizes in bytes of what ships, for the build in BUILD_DIR, and the
# cost of the hardening flags (a second build of the shipped targets
# without them).
#
# Usage: footprint.sh [--markdown | --update-doc FILE | --check-doc FILE] BUILD_DIR [TOOL_PREFIX]
#   (no option)       the report as text
#   --markdown        the report as a Markdown table
#   --update-doc FILE writes that table into FILE between the lines
#                     "<!-- footprint table: begin -->" and "<!-- footprint table: end -->"
#   --check-doc FILE  prints the text report, then exits 1 (and shows the
#                     difference) when the table in FILE is not this build's
# The table in the documents is only ever written by --update-doc, so it
# cannot drift from the build: the test suite runs --check-doc on the router
# build.
set -uo pipefail
mode=text
doc=
case ${1:-} in
  --markdown) mode=markdown; shift ;;
  --update-doc|--check-doc) mode=${1#--}; doc=${2:?"$1 needs a file"}; shift 2 ;;
esac
[ $# -ge 1 ] || { echo "usage: $0 [--markdown | --update-doc FILE | --check-doc FILE] BUILD_DIR [TOOL_PREFIX]" >&2; exit 2; }
dir=$1
prefix=${2:-}
begin='<!-- footprint table: begin -->'
end='<!-- footprint table: end -->'
if [ -n "$doc" ]; then
  [ -f "$doc" ] || { echo "footprint: $doc not found" >&2; exit 2; }
  [ "$(grep -cxF "$begin" "$doc")" = 1 ] && [ "$(grep -cxF "$end" "$doc")" = 1 ] ||
    { echo "footprint: $doc needs exactly one line \"$begin\" and one \"$end\"" >&2; exit 2; }
fi
strip=${prefix}strip
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
items="verbeacon/verbeacon guardpanel/guardpanel external/zvcfg external/zvclient tools/zvload tools/zvcheck tools/zvresolve kelpd/kelpd filterlib/libzvfilter.a portal/libzvportal.a external/libzvcfg.a external/libzvClientInfo.a external/libqDecoder.a"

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
     cmake --build "$dir-plain" -j "$(nproc)" --target verbeacon guardpanel zvcfg_tool zvclient_tool zvload zvcheck zvresolve kelpd zvfilter zvportal >/dev/null 2>&1; then
    sizes "$dir-plain" > "$tmp/plain"
    plain=yes
  fi
fi

# 84220 -> "84 220"; +5116 -> "+5 116"
group() { sed -E ':a; s/([0-9])([0-9]{3})($|[^0-9])/\1 \2\3/; ta' <<<"$1"; }

text_report() {
  echo "footprint (stripped bytes)         hardened   unhardened   hardening cost"
  while read -r name size; do
    if [ -n "$plain" ]; then
      p=$(awk -v n="$name" '$1==n {print $2}' "$tmp/plain")
      printf '  %-30s %9s   %10s   %+d\n' "$name" "$size" "${p:-?}" "$((size - ${p:-$size}))"
    else
      printf '  %-30s %9s\n' "$name" "$size"
    fi
  done < "$tmp/hard"
}

markdown_report() {
  if [ -n "$plain" ]; then
    echo "| What ships | hardened | unhardened | hardening cost |"
    echo "|---|---|---|---|"
  else
    echo "| What ships | hardened |"
    echo "|---|---|"
  fi
  while read -r name size; do
    if [ -n "$plain" ]; then
      p=$(awk -v n="$name" '$1==n {print $2}' "$tmp/plain")
      if [ -n "$p" ]; then
        printf '| `%s` | %s | %s | %s |\n' "$name" "$(group "$size")" "$(group "$p")" \
          "$(group "$(printf '%+d' "$((size - p))")")"
      else
        printf '| `%s` | %s | ? | ? |\n' "$name" "$(group "$size")"
      fi
    else
      printf '| `%s` | %s |\n' "$name" "$(group "$size")"
    fi
  done < "$tmp/hard"
}

case $mode in
  text) text_report ;;
  markdown) markdown_report ;;
  update-doc|check-doc)
    [ "$mode" = check-doc ] && text_report
    markdown_report > "$tmp/table"
    awk -v b="$begin" -v e="$end" -v t="$tmp/table" '
      $0 == b { print; while ((getline l < t) > 0) print l; skip = 1; next }
      $0 == e { skip = 0 }
      !skip { print }' "$doc" > "$tmp/doc"
    if [ "$mode" = update-doc ]; then
      if cmp -s "$tmp/doc" "$doc"; then echo "footprint: $doc already up to date"
      else cat "$tmp/doc" > "$doc"; echo "footprint: table in $doc updated"; fi
    elif cmp -s "$tmp/doc" "$doc"; then
      echo "footprint: the table in $doc matches this build"
    else
      echo "footprint: the table in $doc is not this build's; the difference:"
      diff "$doc" "$tmp/doc"
      echo "footprint: write it with: scripts/footprint.sh --update-doc $doc $dir${prefix:+ $prefix}"
      exit 1
    fi ;;
esac
