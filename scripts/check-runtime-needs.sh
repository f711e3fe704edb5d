#!/usr/bin/env bash
# What the shipped programs and tools need at run time: nothing but the C
# library (libc and, where the target puts the stack guard there, the
# dynamic loader ld.so.1). Usage: check-runtime-needs.sh BUILD_DIR [TOOL_PREFIX]
set -uo pipefail
dir=$1
prefix=${2:-}
readelf=${prefix}readelf
status=0
for prog in verbeacon/verbeacon guardpanel/guardpanel external/zvcfg external/zvclient tools/zvload tools/zvcheck tools/zvresolve kelpd/kelpd tests/capi/zv_capi_test; do
  f=$dir/$prog
  [ -f "$f" ] || { [ "$prog" = tests/capi/zv_capi_test ] && continue; echo "missing: $f"; status=1; continue; }
  needed=$($readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  bad=$(tr ' ' '\n' <<<"$needed" | grep -vE '^(libc\.so\.[0-9]+|ld-linux.*|ld\.so\.[0-9]+|)$' || true)
  if [ -n "$bad" ]; then
    echo "run-time needs of $prog: $needed  <- not only the C library"
    status=1
  else
    echo "run-time needs of $prog: $needed"
  fi
done

# The filter library allocates nothing on the heap and needs nothing of C++.
nm=${prefix}nm
lib=$dir/filterlib/libzvfilter.a
if [ -f "$lib" ]; then
  heap=$($nm -u "$lib" | awk '{print $2}' | grep -E '^(malloc|calloc|realloc|free|strdup|strndup|aligned_alloc|posix_memalign|_Zn[wa].*|_Zd[la].*|__cxa_.*|__gxx_personality.*|_Unwind_.*)$' | sort -u | tr '\n' ' ')
  if [ -n "$heap" ]; then
    echo "libzvfilter.a needs: $heap <- heap or C++ runtime"
    status=1
  else
    echo "libzvfilter.a: no heap allocation, no C++ runtime symbol"
  fi
fi
# Nor does the portal library the daemon links.
lib=$dir/portal/libzvportal.a
if [ -f "$lib" ]; then
  heap=$($nm -u "$lib" | awk '{print $2}' | grep -E '^(malloc|calloc|realloc|free|strdup|strndup|aligned_alloc|posix_memalign|_Zn[wa].*|_Zd[la].*|__cxa_.*|__gxx_personality.*|_Unwind_.*)$' | sort -u | tr '\n' ' ')
  if [ -n "$heap" ]; then
    echo "libzvportal.a needs: $heap <- heap or C++ runtime"
    status=1
  else
    echo "libzvportal.a: no heap allocation, no C++ runtime symbol"
  fi
fi
exit $status
