#!/bin/sh
# Instructions of one CGI run, counted by callgrind, beside a minimal C
# program that does the same input and output:
#   - verbeacon's full reply to "GetBuildVersion" / cgi_floor_verbeacon
#     printing the same bytes;
#   - guardpanel's main page from a fixed store and template /
#     cgi_floor_guardpanel reading the same store and template and writing a
#     page of the same size.
# Every run happens in private IPC and network namespaces (the LAN bridge
# br0 is a dummy interface there) and a private root folder, so nothing of
# the machine's own is read or changed.
#
#   bench/cgi_callgrind.sh [BUILD_DIR]      (default build/native; run as root
#                                            or where unshare -r works)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
build=${1:-$src/build/native}
case $build in /*) ;; *) build=$PWD/$build ;; esac

if [ "${ZV_CGI_BENCH_INNER:-}" != 1 ]; then
    command -v valgrind >/dev/null || { echo "cgi_callgrind: valgrind is missing" >&2; exit 77; }
    if [ "$(id -u)" = 0 ]; then ns="--ipc --net"; else ns="-r --ipc --net"; fi
    ZV_CGI_BENCH_INNER=1 exec unshare $ns sh "$0" "$build"
fi

work=$(mktemp -d)
trap '[ -n "${ZV_CGI_BENCH_KEEP:-}" ] || rm -rf "$work"' EXIT
verbeacon=$build/verbeacon/verbeacon
guardpanel=$build/guardpanel/guardpanel
for f in "$verbeacon" "$guardpanel"; do
    [ -x "$f" ] || { echo "cgi_callgrind: $f is not built" >&2; exit 1; }
done
ip link add br0 type dummy 2>/dev/null && ip link set br0 address 02:00:00:12:34:56 2>/dev/null || true

cc=${CC:-cc}
$cc -O2 -o "$work/floor_verbeacon" "$here/cgi_floor_verbeacon.c"
$cc -O2 -o "$work/floor_guardpanel" "$here/cgi_floor_guardpanel.c"

# The fixed world: the store, the build file, the templates.
root=$work/root
mkdir -p "$root/etc" "$root/var/run" "$work/www/cgi-bin" "$work/www/html"
cp "$here/cgi_store.conf" "$root/etc/zv.conf"
printf '2026.12-b7\n' > "$root/etc/version"
printf 'UTC0' > "$root/etc/TZ"
cp "$src/tests/guardpanel/golden/parental1.htm" "$src/tests/guardpanel/golden/parental_pcedit.htm" \
   "$src/tests/guardpanel/golden/errormessage.htm" "$work/www/html/"
export ZV_ROOT=$root

count() { # out-file command...: runs it under callgrind, prints its instruction count
    out=$1; shift
    valgrind --tool=callgrind --callgrind-out-file="$out" "$@" > "$out.stdout" 2>/dev/null < "$work/stdin"
    sed -n 's/^summary: *\([0-9]*\).*/\1/p;s/^totals: *\([0-9]*\).*/\1/p' "$out" | head -n 1
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# verbeacon: the full reply.
printf 'GetBuildVersion' > "$work/stdin"
export CONTENT_LENGTH=15
"$verbeacon" < "$work/stdin" > "$work/reply"
v=$(count "$work/cg.verbeacon" "$verbeacon")
vf=$(count "$work/cg.floor_verbeacon" "$work/floor_verbeacon" "$(cat "$work/reply")")
cmp -s "$work/cg.verbeacon.stdout" "$work/reply" || { echo "cgi_callgrind: verbeacon's reply changed under callgrind" >&2; exit 1; }
cmp -s "$work/cg.floor_verbeacon.stdout" "$work/reply" || echo "cgi_callgrind: note: the floor's reply differs (a trailing line end)" >&2
unset CONTENT_LENGTH

# guardpanel: the main page from the store, as a GET.
: > "$work/stdin"
export REQUEST_METHOD=GET QUERY_STRING=
cd "$work/www/cgi-bin"
"$guardpanel" < "$work/stdin" > "$work/page"
size=$(( $(wc -c < "$work/page") - 27 ))
g=$(count "$work/cg.guardpanel" "$guardpanel")
gf=$(count "$work/cg.floor_guardpanel" "$work/floor_guardpanel" "$root/etc/zv.conf" "$work/www/html/parental1.htm" "$size")
cmp -s "$work/cg.guardpanel.stdout" "$work/page" || { echo "cgi_callgrind: the page changed under callgrind" >&2; exit 1; }

# The page as installed (its template has the devices section) with 64
# devices in the client table, each with a child logged in: the section
# lists them all.
zvclient=$build/external/zvclient
g64= gf64= size64=
if [ -x "$zvclient" ] && [ -f "$build/guardpanel/html/parental1.htm" ]; then
    cp "$build/guardpanel/html/parental1.htm" "$work/www/html/parental1.htm"
    i=0
    while [ $i -lt 64 ]; do
        mac=$(printf '02:00:00:00:01:%02x' $i)
        "$zvclient" add "10.0.1.$((i + 10))" "$mac" "device-$i" >/dev/null || exit 1
        "$zvclient" login "$mac" kid 1 >/dev/null || exit 1
        i=$((i + 1))
    done
    "$guardpanel" < "$work/stdin" > "$work/page64"
    size64=$(( $(wc -c < "$work/page64") - 27 ))
    g64=$(count "$work/cg.guardpanel64" "$guardpanel")
    gf64=$(count "$work/cg.floor_guardpanel64" "$work/floor_guardpanel" "$root/etc/zv.conf" "$work/www/html/parental1.htm" "$size64")
    grep -q 'device-63' "$work/page64" || { echo "cgi_callgrind: the 64 devices are not on the page" >&2; exit 1; }
fi

printf '%-44s %12s %12s %7s %6s\n' "callgrind, instructions of one run" program floor ratio goal
printf '%-44s %12s %12s %7s %6s\n' "verbeacon full reply / floor_verbeacon" "$v" "$vf" "$(ratio "$v" "$vf")" "1.2"
printf '%-44s %12s %12s %7s %6s\n' "guardpanel main page / floor_guardpanel" "$g" "$gf" "$(ratio "$g" "$gf")" "2.5"
[ -n "$g64" ] && printf '%-44s %12s %12s %7s %6s\n' "guardpanel, 64 logged-in devices / floor" "$g64" "$gf64" "$(ratio "$g64" "$gf64")" "2.5"
echo "(page of $(wc -c < "$work/page") bytes, with 64 devices $(wc -c < "$work/page64" 2>/dev/null || echo 0) bytes, reply of $(wc -c < "$work/reply") bytes)"
