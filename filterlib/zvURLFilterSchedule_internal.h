/*
 * zvURLFilterSchedule_internal.h - the schedule module's entry points for
 * the settings page program and for tests. Not part of the public
 * interface (zvfilter.h); nothing outside this project includes it.
 */
#ifndef ZVURLFILTERSCHEDULE_INTERNAL_H
#define ZVURLFILTERSCHEDULE_INTERNAL_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sets TZ to the first bytes (at most 10) of the router's time-zone file,
 * exactly as read, then calls tzset(). A missing or unreadable file leaves
 * TZ as it was (tzset() is still called). */
void zv_apply_router_timezone(void);

/* zv_is_now_in_time_setting with the current time given: applies the
 * router's time zone and daylight shift (both files read afresh) to `now`
 * and returns the bit of that half-hour, 1 or 0. zv_is_now_in_time_setting
 * is this function called with time(NULL). */
int zv_is_time_in_time_setting(const uint8_t *bitmap, time_t now);

/* The daylight shift in hours that the router's daylight file gives now:
 * the number it holds when below 2, else 0; 0 when it is missing or holds
 * no number. */
int zv_router_daylight_shift(void);

#ifdef __cplusplus
}
#endif

#endif
