/*
 * zvURLCache_internal.h - what the rating cache offers its own tests and
 * tools beyond the public entry points of zvfilter.h. Nothing shipped
 * outside the library calls these.
 */
#ifndef ZVURLCACHE_INTERNAL_H
#define ZVURLCACHE_INTERNAL_H

#include <stdint.h>

#include "zvfilter.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZV_CACHE_MAX_ENTRIES 65535

/* The bucket (0..26) of a key: its first letter, after a leading three-w
 * prefix and dot when the key is at least six characters long; 26 for
 * anything that is not an ASCII letter. A null key is bucket 26. */
__attribute__((visibility("hidden"))) int zv_cache_bucket(const char *key);

/* Checks, under the cache lock, every invariant of the cache of n entries:
 * each node exactly once in the free list or in the chain of its key's
 * bucket, in-use nodes exactly once in the recency list with both
 * directions agreeing, free nodes with no recency links, keys terminated
 * within their field. Returns 0 when all hold, 1 when they do not, -1 when
 * n is out of range or the segment cannot be locked and attached. Changes
 * nothing. */
__attribute__((visibility("hidden"))) int zv_cache_check(int n);

/* How many times this process has found the cache broken and
 * re-initialised it in place. */
__attribute__((visibility("hidden"))) unsigned zv_cache_repair_count(void);

/* The clock the cache reads for expiry, in seconds since the epoch. A null
 * function restores the system clock. For tests that need an exact second. */
typedef int64_t (*zv_cache_clock_fn)(void);
__attribute__((visibility("hidden"))) void zv_cache_set_clock(zv_cache_clock_fn clock);

/* Makes this process kill itself (SIGKILL) right after its next `writes`
 * writes of a link in the segment, as if killed in the middle of an
 * update; 0 turns that off. For tests of what a dead writer leaves. */
__attribute__((visibility("hidden"))) void zv_cache_crash_after(int writes);

#ifdef __cplusplus
}
#endif

#endif /* ZVURLCACHE_INTERNAL_H */
