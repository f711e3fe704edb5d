#!/usr/bin/env bash
# One kernel, two builds: a native process and an emulated router process
# share the real segments. Each build publishes the three blocks in turn and
# both builds dump them; every field must read the same.
# Usage: cross-layout-test.sh NATIVE_BUILD MIPSEL_BUILD
set -uo pipefail
native=$1/tests/target/zvlayout_probe
target=$2/tests/target/zvlayout_probe
[ -x "$native" ] && [ -f "$target" ] || { echo "probe not built"; exit 1; }
emu=(qemu-mipsel -L /usr/mipsel-linux-gnu)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Everything runs in a private IPC namespace and root folder.
unshare --ipc -- env ZV_ROOT="$tmp" bash -c '
  set -e
  "$1" publish
  "$1" dump > "$3/native-from-native"
  "${@:4}" "$2" dump > "$3/target-from-native"
' _ "$native" "$target" "$tmp" "${emu[@]}" || { echo "native publish failed"; exit 1; }
unshare --ipc -- env ZV_ROOT="$tmp" bash -c '
  set -e
  "${@:4}" "$2" publish
  "$1" dump > "$3/native-from-target"
  "${@:4}" "$2" dump > "$3/target-from-target"
' _ "$native" "$target" "$tmp" "${emu[@]}" || { echo "target publish failed"; exit 1; }

status=0
for pair in "native-from-native target-from-native" "native-from-target target-from-target" \
            "native-from-native native-from-target"; do
  set -- $pair
  if ! diff -u "$tmp/$1" "$tmp/$2" > "$tmp/diff"; then
    echo "cross-layout: $1 and $2 differ:"; head -20 "$tmp/diff"; status=1
  fi
done
[ $status -eq 0 ] && echo "cross-layout: $(wc -l < "$tmp/native-from-native") fields identical between the host and the router build"
exit $status
