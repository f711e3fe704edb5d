#!/bin/sh
# image.sh - builds the emulated router: a Linux kernel for the MIPS Malta
# board and one initramfs holding a small router (busybox, nftables,
# iproute2, dnsmasq, lighttpd, curl, openssl and their libraries), the
# kernel modules the router's packet filter and bridge need, and zvguard's
# mipsel install tree, started the way a firmware starts it.
#
#   router/image.sh MIPSEL_BUILD [OUT]
#
# MIPSEL_BUILD is a built router build folder (cmake/mipsel-linux-gnu.cmake);
# OUT defaults to build/router. It writes OUT/vmlinux and OUT/router.cpio.gz;
# router/run.sh boots them under qemu-system-mipsel.
#
# Packages come from Debian's mipsel archive through an apt configuration
# of their own under OUT/apt (sources copied from this machine's Debian
# mirror entries; never this machine's apt state or architectures). The
# package lists, the .deb files and their extraction are kept under OUT, so
# a second run downloads nothing; ZV_ROUTER_REFRESH=1 reads the archive's
# lists again. ZV_ROUTER_MIRROR (for example http://deb.debian.org/debian)
# and ZV_ROUTER_SUITE replace the copied sources.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
[ $# -ge 1 ] || { echo "usage: router/image.sh MIPSEL_BUILD [OUT]" >&2; exit 2; }
build=$(cd "$1" && pwd)
out=${2:-$top/build/router}
mkdir -p "$out"
out=$(cd "$out" && pwd)

say() { echo "router image: $*"; }
die() { echo "router image: $*" >&2; exit 1; }
now() { date +%s.%N | cut -c1-14; }
t0=$(now)
lap() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f s", b - a }'; }

[ -f "$build/CMakeCache.txt" ] || die "$build is not a build folder"
grep -q 'mipsel-linux-gnu' "$build/CMakeCache.txt" || die "$build is not a mipsel build"
for tool in apt-get apt-cache dpkg-deb cpio gzip readelf qemu-mipsel openssl mipsel-linux-gnu-gcc; do
    command -v $tool >/dev/null || die "$tool is missing"
done

# --- A private apt: its own sources, lists, cache and status -------------
apt=$out/apt
mkdir -p "$apt/etc/apt.conf.d" "$apt/etc/preferences.d" "$apt/etc/sources.list.d" \
    "$apt/state/lists/partial" "$apt/cache/archives/partial" "$out/debs"
: >"$apt/state/status"

# The host's Debian entries, as deb822 stanzas without architectures: both
# the one-line format (sources.list, *.list) and deb822 (*.sources).
host_sources() {
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -r "$f" ] || continue
        awk '
            /^[ \t]*deb[ \t]/ {
                sub(/^[ \t]*deb[ \t]+/, "")
                opts = ""
                if ($0 ~ /^\[/) { opts = substr($0, 2, index($0, "]") - 2); sub(/^\[[^]]*\][ \t]*/, "") }
                uri = $1; suite = $2; comps = ""
                for (i = 3; i <= NF; i++) comps = comps (comps == "" ? "" : " ") $i
                if (uri !~ /debian/) next
                printf "Types: deb\nURIs: %s\nSuites: %s\nComponents: %s\n", uri, suite, comps
                n = split(opts, o, /[ \t]+/)
                for (i = 1; i <= n; i++) if (o[i] ~ /^signed-by=/) { sub(/^signed-by=/, "", o[i]); print "Signed-By: " o[i] }
                print ""
            }' "$f"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -r "$f" ] || continue
        awk '
            function flush() {
                if (body != "" && uris ~ /debian/ && types ~ /(^| )deb( |$)/ && enabled != "no") print body
                body = ""; uris = ""; types = ""; enabled = ""
            }
            /^#/ { next }
            /^[ \t]*$/ { flush(); next }
            {
                key = tolower($1)
                if (key == "architectures:") next
                if (key == "uris:") uris = $0
                if (key == "types:") { types = $0; sub(/^[^:]*:[ \t]*/, "", types); $0 = "Types: deb" }
                if (key == "enabled:") enabled = tolower($2)
                body = body $0 "\n"
            }
            END { flush() }' "$f"
    done
}

if [ -n "${ZV_ROUTER_MIRROR:-}" ]; then
    suite=${ZV_ROUTER_SUITE:-bookworm}
    printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
        "$ZV_ROUTER_MIRROR" "$suite" >"$apt/etc/sources.list.d/router.sources.new"
else
    host_sources >"$apt/etc/sources.list.d/router.sources.new"
    [ -s "$apt/etc/sources.list.d/router.sources.new" ] ||
        die "no Debian mirror in /etc/apt/sources.list*; set ZV_ROUTER_MIRROR"
fi
changed=0
cmp -s "$apt/etc/sources.list.d/router.sources.new" "$apt/etc/sources.list.d/router.sources" || changed=1
mv "$apt/etc/sources.list.d/router.sources.new" "$apt/etc/sources.list.d/router.sources"

# The host's settings for reaching its mirror (a proxy, a snapshot
# archive's expired dates) apply to this apt as well.
host_setting() { apt-config dump 2>/dev/null | awk -v k="$1" '$1 == k { v = $2; gsub(/[";]/, "", v); print v; exit }'; }
{
    echo "Dir \"$apt/\";"
    echo 'Dir::Etc "etc/";'
    echo 'Dir::Etc::parts "apt.conf.d/";'
    echo 'Dir::Etc::preferencesparts "preferences.d/";'
    echo 'Dir::State "state/";'
    echo 'Dir::State::status "state/status";'
    echo 'Dir::Cache "cache/";'
    echo 'APT::Architecture "mipsel";'
    echo 'APT::Architectures { "mipsel"; };'
    echo 'APT::Install-Recommends "false";'
    echo 'Acquire::Languages "none";'
    echo 'Acquire::IndexTargets::deb::DEP-11::DefaultEnabled "false";'
    echo 'Acquire::IndexTargets::deb::Contents-deb::DefaultEnabled "false";'
    for key in Acquire::Check-Valid-Until Acquire::Check-Date Acquire::http::Proxy Acquire::https::Proxy; do
        value=$(host_setting $key)
        [ -z "$value" ] || echo "$key \"$value\";"
    done
} >"$apt/apt.conf"
export APT_CONFIG="$apt/apt.conf"

if [ "$changed" = 1 ] || [ "${ZV_ROUTER_REFRESH:-0}" = 1 ] || ! ls "$apt/state/lists/"*_Packages >/dev/null 2>&1; then
    say "reading the mipsel package lists"
    apt-get -q update >"$out/apt-update.log" 2>&1 || { tail -20 "$out/apt-update.log" >&2; die "apt-get update failed"; }
fi

# --- The packages: the named ones and their libraries ----------------------
# The kernel is the one the meta-package currently depends on.
kernel_pkg=$(apt-cache depends linux-image-4kc-malta 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }')
[ -n "$kernel_pkg" ] || die "linux-image-4kc-malta names no kernel in the lists"
wanted="$kernel_pkg busybox-static nftables iproute2 dnsmasq-base lighttpd curl openssl"

# The library closure: dependencies followed only into libraries (a name
# starting with lib, or section libs), first alternative of each choice.
# The scripts and services the full packages also depend on (perl, systemd,
# initramfs-tools, adduser...) are not part of a busybox router.
closure() {
    todo=$*
    seen=" "
    while [ -n "$todo" ]; do
        for p in $todo; do seen="$seen$p "; done
        # shellcheck disable=SC2086
        deps=$(apt-cache depends --no-recommends --no-suggests --no-conflicts --no-breaks \
            --no-replaces --no-enhances $todo | awk '
                /^[^ ]/ { alt = 0; next }
                /^  \|(Pre)?Depends:/ { if (!alt) print $2; alt = 1; next }
                /^  (Pre)?Depends:/ { if (!alt) print $2; alt = 0; next }' | sort -u)
        libs=$(for p in $deps; do case $p in lib* | zlib1g) echo "$p" ;; esac; done)
        todo=
        for p in $libs; do
            case $seen in *" $p "*) ;; *) todo="$todo $p" ;; esac
        done
    done
    echo $seen
}
# shellcheck disable=SC2086
packages=$(closure $wanted)

# Each package's file name as apt-get download writes it (an epoch's
# colon as %3a), to find it in the cache.
# shellcheck disable=SC2086
apt-cache show --no-all-versions $packages | awk '
    /^Package:/ { p = $2 } /^Version:/ { v = $2; gsub(/:/, "%3a", v) }
    /^Architecture:/ { print p, p "_" v "_" $2 ".deb" }' \
    >"$out/packages.txt"
missing=
while read -r p file; do
    [ -s "$out/debs/$file" ] || missing="$missing $p"
done <"$out/packages.txt"
if [ -n "$missing" ]; then
    say "downloading$missing"
    # shellcheck disable=SC2086
    if ! (cd "$out/debs" && apt-get -q download $missing >"$out/apt-download.log" 2>&1); then
        # Kept lists may name versions the archive no longer has: read
        # them again once and start over.
        if [ "${ZV_ROUTER_REFRESH:-0}" != 1 ]; then
            say "the download failed; reading the lists again"
            export ZV_ROUTER_REFRESH=1
            exec sh "$0" "$@"
        fi
        tail -20 "$out/apt-download.log" >&2
        die "apt-get download failed"
    fi
fi
bytes=$(cd "$out/debs" && cut -d' ' -f2 "$out/packages.txt" | xargs du -cb | tail -1 | cut -f1)
say "$(wc -l <"$out/packages.txt") packages, $((bytes / 1000000)) MB ($(lap "$t0"))"

# --- Extraction, once per set of packages ----------------------------------
full=$out/full
t1=$(now)
if ! cmp -s "$out/packages.txt" "$full.packages" 2>/dev/null; then
    say "extracting"
    rm -rf "$full" "$full.packages"
    mkdir -p "$full"
    while read -r p file; do
        dpkg-deb -x "$out/debs/$file" "$full" || die "cannot extract $file"
    done <"$out/packages.txt"
    cp "$out/packages.txt" "$full.packages"
    say "extracted ($(lap "$t1"))"
fi

# --- The router's root ------------------------------------------------------
t1=$(now)
root=$out/root
rm -rf "$root"
mkdir -p "$root"
for d in bin sbin usr/bin usr/sbin lib usr/lib etc/init.d etc/ssl dev proc sys tmp root \
    var/run var/tmp var/log var/lib/misc opt srv; do
    mkdir -p "$root/$d"
done
chmod 1777 "$root/tmp" "$root/var/tmp"

readelf=readelf
command -v mipsel-linux-gnu-readelf >/dev/null && readelf=mipsel-linux-gnu-readelf

# copy PATH: a file of the extracted packages into the root, with the
# chain of symbolic links that leads to it.
copy() {
    src=$full$1
    [ -e "$src" ] || [ -L "$src" ] || die "no $1 in the packages"
    mkdir -p "$root$(dirname "$1")"
    cp -a "$src" "$root$1"
    if [ -L "$src" ]; then
        link=$(readlink "$src")
        case $link in /*) copy "$link" ;; *) copy "$(dirname "$1")/$link" ;; esac
    fi
}

# The library search path of the router's dynamic loader.
libdirs="/lib/mipsel-linux-gnu /usr/lib/mipsel-linux-gnu /lib /usr/lib"
find_lib() {
    for d in $libdirs; do
        if [ -e "$full$d/$1" ]; then
            echo "$d/$1"
            return 0
        fi
    done
    return 1
}

# Programs of the packages that the router runs (iproute2's ip, not
# busybox's: nftables-era kernels want the real one for veth and bridges).
programs="/bin/busybox /usr/sbin/nft /bin/ip /bin/ss /sbin/bridge /usr/sbin/dnsmasq
/usr/sbin/lighttpd /usr/bin/curl /usr/bin/openssl"
for p in $programs; do
    [ -e "$full$p" ] || p=/usr$p
    copy "$p"
done
for m in "$full"/usr/lib/lighttpd/mod_*.so; do copy "${m#"$full"}"; done

# zvguard, as the firmware installs it.
say "installing zvguard from $build"
cmake --install "$build" --prefix "$root/opt/zvguard" --strip >"$out/install.log" 2>&1 ||
    { tail -20 "$out/install.log" >&2; die "cmake --install failed"; }
rm -rf "$root/opt/zvguard/include" "$root/opt/zvguard/lib"

# Every ELF file's needed libraries, each file read once.
copy /lib/ld.so.1
needed() { $readelf -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
queue=$(find "$root" -type f \( -perm -u+x -o -name '*.so*' \))
while [ -n "$queue" ]; do
    next=
    for f in $queue; do
        for lib in $(needed "$f"); do
            path=$(find_lib "$lib") || die "$f needs $lib, which no package holds"
            [ -e "$root$path" ] && continue
            copy "$path"
            next="$next $root$(readlink -f "$full$path" | sed "s|^$full||")"
        done
    done
    queue=$next
done

# The kernel and its modules for the bridge, the LAN links and the packet
# filter, each after the modules it depends on (from each module's own
# "depends=", as depmod reads it: the package ships no modules.dep).
kver=${kernel_pkg#linux-image-}
moddir=/lib/modules/$kver
[ -d "$full$moddir/kernel" ] || die "no modules for $kver"
[ -f "$full/boot/vmlinuz-$kver" ] || die "no /boot/vmlinuz-$kver in $kernel_pkg"
cp "$full/boot/vmlinuz-$kver" "$out/vmlinux"
cp "$full/boot/config-$kver" "$out/kernel.config"
(cd "$full$moddir" && find kernel -name '*.ko*') | awk '{ b = $0; sub(/.*\//, "", b); sub(/\.ko.*$/, "", b); gsub(/-/, "_", b); print b, $0 }' \
    >"$out/modules.map"

# crc32c's implementation comes before libcrc32c, which only looks it up
# (and would ask a modprobe the router does not have).
modules="crc32c_generic veth bridge nf_tables nft_chain_nat nft_nat nft_redir nft_reject_inet nft_fib_inet nft_ct"
order=
add_module() {
    local path dep
    path=$(awk -v n="$1" '$1 == n { print $2; exit }' "$out/modules.map")
    if [ -z "$path" ]; then
        # Built into the kernel: nothing to load.
        grep -q "/$1.ko\\|/$(echo "$1" | tr _ -).ko" "$full$moddir/modules.builtin" && return 0
        die "no kernel module $1"
    fi
    case " $order " in *" $path "*) return 0 ;; esac
    for dep in $($readelf -p .modinfo "$full$moddir/$path" | sed -n 's/.*depends=//p' | tr , ' '); do
        add_module "$(echo "$dep" | tr - _)"
    done
    order="$order $path"
}
for m in $modules; do add_module "$m"; done
for path in $order; do copy "$moddir/$path"; done
for path in $order; do echo "$moddir/$path"; done >"$root/etc/modules"

# busybox for every command no real program provides, as links: where a
# package has the program (iproute2's ip, nft), no link anywhere on the
# search path may come before it.
for applet in $(qemu-mipsel "$full/bin/busybox" --list-full); do
    name=${applet##*/}
    real=0
    for d in bin sbin usr/bin usr/sbin; do
        [ -e "$root/$d/$name" ] || [ -L "$root/$d/$name" ] && real=1
    done
    [ $real = 1 ] || ln -s /bin/busybox "$root/$applet"
done

# The files a busybox root misses and the router's own settings.
mknod -m 600 "$root/dev/console" c 5 1
mknod -m 666 "$root/dev/null" c 1 3
printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' >"$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
printf '127.0.0.1 localhost\n10.0.1.1 router.lan router\n' >"$root/etc/hosts"
printf 'hosts: files dns\n' >"$root/etc/nsswitch.conf"
echo UTC0 >"$root/etc/TZ"
[ -f "$full/etc/ssl/openssl.cnf" ] && cp "$full/etc/ssl/openssl.cnf" "$root/etc/ssl/"
cp "$here/init" "$root/init"
cp "$here/rcS" "$root/etc/init.d/rcS"
cp "$here/lighttpd.conf" "$root/etc/lighttpd.conf"
cp "$here/dnsmasq.conf" "$root/etc/dnsmasq.conf"
cp "$here/dnsmasq-client.sh" "$root/etc/dnsmasq-client.sh"
cp "$here/dnsmasq.init" "$root/etc/init.d/dnsmasq"
mkdir -p "$root/srv/bench"
for f in house.sh tests.sh bench.sh udhcpc.script barelf.sh; do cp "$here/$f" "$root/srv/bench/"; done
chmod 755 "$root/init" "$root/etc/init.d/rcS" "$root/etc/init.d/dnsmasq" "$root/etc/dnsmasq-client.sh" "$root/srv/bench/"*
echo "$kver" >"$root/etc/kernel-version"

# The benchmark's peak-memory probe, built here for the router.
mipsel-linux-gnu-gcc -Os -o "$root/srv/bench/peak" "$here/peak.c" || die "cannot build router/peak.c"

# The test bench's TLS origin: a certificate made here, where it is quick.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj /CN=origin.test \
    -keyout "$root/srv/bench/origin.key" -out "$root/srv/bench/origin.pem" >/dev/null 2>&1 ||
    die "cannot make the origin's certificate"

# Every ELF file's libraries are in the root (a last check).
for f in $(find "$root" -type f \( -perm -u+x -o -name '*.so*' \)); do
    for lib in $($readelf -d "$f" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        found=0
        for d in $libdirs; do [ -e "$root$d/$lib" ] && found=1; done
        [ $found = 1 ] || die "$f needs $lib, which the root lacks"
    done
done
say "root assembled: $(du -sk "$root" | cut -f1) KiB, $(find "$root" -type f | wc -l) files ($(lap "$t1"))"

# --- Packing ----------------------------------------------------------------
t1=$(now)
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -1 >"$out/router.cpio.gz.new"
mv "$out/router.cpio.gz.new" "$out/router.cpio.gz"
echo "$kver" >"$out/kernel-version"
say "$out/router.cpio.gz: $(du -k "$out/router.cpio.gz" | cut -f1) KiB packed ($(lap "$t1")); kernel $kver; total $(lap "$t0")"
