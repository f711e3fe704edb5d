/*
 * zvbudget.h - daily time budgets: "one hour of games a day, two at the
 * weekend". For the default rules and for each of the ten users, at most
 * ZV_BUDGET_MAX budgets, each a number of minutes for every day of the week
 * (Sunday first) over either all web use of the profile or a chosen set of
 * categories.
 *
 * Who does what:
 *   - The settings page writes the budgets into the store (module
 *     "time_budgets") and adds minutes for today (zv_budget_add).
 *   - The decision processes read the budgets (zv_budget_rules_load) and
 *     refuse a request in the scope of a spent budget (the decision
 *     zvUrlFilterCheckFull in zvfilter.h).
 *   - The filtering daemon's event process is the only one that counts
 *     minutes: it notes each decided request and every relayed byte against
 *     the budgets the request fell in (ZvBudgetMeter), and when a minute of
 *     its monotonic clock is over, counts that minute once per budget whose
 *     traffic reached ZV_BUDGET_MIN_REQUESTS or ZV_BUDGET_MIN_BYTES.
 *
 * Store keys (module "time_budgets", every value well under the store's
 * 255-byte value limit):
 *   "default_budget_0" .. "default_budget_2", "user0_budget_0" ..
 *   "user9_budget_2": "M0 M1 M2 M3 M4 M5 M6;SCOPE", the minutes of Sunday
 *   to Saturday (0..1440 each) and SCOPE "all" or the category codes as
 *   two-digit pairs ("0814" is Games and Streaming Media, at most 53 pairs:
 *   141 bytes at most). An absent key is no budget; a value that does not
 *   read so is no budget either.
 *   "background_hosts": the integrator's own additions to the background
 *   host list, names separated by ";" (at most 255 bytes).
 * Module "time_budget_usage" (written by the daemon, at most every 10
 * minutes): "default", "user0" .. "user9": "DAY USED ADDED" three times, one
 * triple per budget.
 *
 * Usage lives in the System V segment 1928 under the lock 1929 (one
 * lock-attach-work-detach-unlock operation each time, never with another
 * lock held), so that it survives a restart of the daemon at once. Each
 * record carries a check word: a record a dying writer left half-written
 * fails its check and reads as no usage (valid or skipped, never garbage).
 *
 * Days: a record belongs to a local day (the router's time zone and
 * daylight shift as the schedules apply them), numbered from 1970-01-01.
 * Day 0 is "the wall clock is not set yet" (before 2024): minutes counted
 * then are kept in day-0 records and join the first real day the clock
 * shows. A record is only ever moved to a later day: a wall clock set back
 * keeps the later day's record (no refund), and minutes come from the
 * monotonic clock, so a jump of the wall clock burns none.
 *
 * Nothing here allocates, prints or logs.
 */
#ifndef ZVBUDGET_H
#define ZVBUDGET_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "zvcfg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZV_BUDGET_MAX 3         /* budgets per profile */
#define ZV_BUDGET_PROFILES 11   /* slot 0: the default rules; slot 1 + i: user i */
#define ZV_BUDGET_DAY_MAX 1440  /* minutes in a day */
#define ZV_BUDGET_STORE_MODULE "time_budgets"
#define ZV_BUDGET_USAGE_MODULE "time_budget_usage"
#define ZV_BUDGET_SHM_KEY 1928
#define ZV_BUDGET_SEM_KEY 1929
/* A minute counts when the budget's traffic in it reached either. */
#define ZV_BUDGET_MIN_REQUESTS 3
#define ZV_BUDGET_MIN_BYTES 16384
/* The daemon writes usage to the store at most this often. */
#define ZV_BUDGET_SAVE_SECONDS 600
/* A wall clock before 2024-01-01 00:00 UTC is taken as not set. */
#define ZV_BUDGET_CLOCK_SET 1704067200

typedef struct ZvBudget {
    uint16_t minutes[7]; /* Sunday first, 0..1440 */
    uint8_t in_use;      /* 0: no budget in this place */
    uint8_t all_web;     /* 1: every request of the profile; else categories */
    uint32_t categories[2]; /* bit c of word c/32: category code c (0..52) */
} ZvBudget;

typedef struct ZvBudgetRules {
    ZvBudget budget[ZV_BUDGET_PROFILES][ZV_BUDGET_MAX];
    uint32_t any; /* 1 when some profile has a budget */
    char background[256]; /* the integrator's additions, ";"-separated */
} ZvBudgetRules;

/* The store key of a budget (profile -1 default, 0..9 user; index
 * 0..ZV_BUDGET_MAX-1) into out (at least 24 bytes); 0, or -1 out of range. */
int zv_budget_key(char *out, size_t cap, int profile, int index);

/* Reads a stored value into *budget (in_use 0 when it does not read);
 * 0 or -1. Writes the value of a budget (at most 160 bytes with the end). */
int zv_budget_parse(const char *value, ZvBudget *budget);
int zv_budget_format(const ZvBudget *budget, char *out, size_t cap);

/* Every budget from the store at path (no budgets when it does not open:
 * -1); returns the number of budgets. */
int zv_budget_rules_load_path(const char *path, ZvBudgetRules *rules);
int zv_budget_rules_load(zvcfg_handle *store, ZvBudgetRules *rules);

/* The budget of profile (-1..9) and index, or NULL when there is none. */
const ZvBudget *zv_budget_get(const ZvBudgetRules *rules, int profile, int index);

/* The budgets of profile whose scope holds a request of the given category
 * codes (count of them; codes outside 0..52 are ignored), as bits 0..2.
 * The all-web budgets are always in it. */
unsigned zv_budget_scope_mask(const ZvBudgetRules *rules, int profile, const int32_t *codes, int count);

/* 1 when host (as asked: any case, optional ":port" and final dot) is a
 * background host: the shipped list or the rules' additions (rules may be
 * NULL), the name itself or any name under it. */
int zv_budget_is_background(const ZvBudgetRules *rules, const char *host);

/* ---- The clock. Tests move it; everyone else gets the system's. ---- */

/* Seconds of the monotonic clock and of the wall clock. */
int64_t zv_budget_mono_now(void);
int64_t zv_budget_wall_now(void);
typedef int64_t (*zv_budget_clock_fn)(void);
/* NULL puts the system's clock back. */
void zv_budget_set_clock(zv_budget_clock_fn mono, zv_budget_clock_fn wall);

/* The local day of a wall time (0 when the clock is not set) and its
 * weekday (0 Sunday .. 6), with the router's time zone and daylight shift;
 * seconds_left gets the seconds to the next local midnight (may be NULL). */
uint32_t zv_budget_local_day(int64_t wall, int *weekday, int *seconds_left);

/* ---- Usage: today's minutes, in the shared block. ---- */

typedef struct ZvBudgetToday {
    uint16_t used;    /* minutes counted today */
    uint16_t allowed; /* the day's minutes plus what parents added today */
    uint16_t added;
    uint8_t spent;    /* used >= allowed */
    uint8_t pad;
} ZvBudgetToday;

/* Today's figures of a budget at wall time wall; 0, or -1 when there is no
 * such budget (out zeroed). A missing block or record reads as nothing used. */
int zv_budget_today(const ZvBudgetRules *rules, int profile, int index, int64_t wall, ZvBudgetToday *out);

/* The budgets of profile spent now, as bits 0..2 (one operation on the
 * block; no operation when the profile has no budget). */
unsigned zv_budget_spent_mask(const ZvBudgetRules *rules, int profile, int64_t wall);

/* Counts one minute for each budget of profile in mask at wall time wall;
 * 0 or -1. */
int zv_budget_count(int profile, unsigned mask, int64_t wall);

/* Adds minutes (1..1440) for today to a budget; 0 or -1. Today's added
 * minutes never pass 1440. */
int zv_budget_add(int profile, int index, int minutes, int64_t wall);

/* Writes every record to the store's usage module through a handle opened
 * for writing (the caller flushes and closes); 0 or -1. */
int zv_budget_usage_save(zvcfg_handle *store);
/* Fills the records that the block does not hold (a router restart: the
 * block is new) from the store's usage module; returns how many were taken. */
int zv_budget_usage_restore(zvcfg_handle *store);

/* ---- The daemon's meter: one minute of traffic per profile. ---- */

typedef struct ZvBudgetMeter {
    int64_t minute;   /* the monotonic minute being filled */
    int64_t wall;     /* the wall clock at its first traffic: the day it counts on */
    uint32_t requests[ZV_BUDGET_PROFILES][ZV_BUDGET_MAX];
    uint32_t bytes[ZV_BUDGET_PROFILES][ZV_BUDGET_MAX];
    uint32_t counted; /* minutes counted since the meter began */
} ZvBudgetMeter;

void zv_budget_meter_init(ZvBudgetMeter *meter, int64_t mono);
/* Notes traffic of profile in the budgets of mask at monotonic time mono
 * (a minute that is over is first counted). */
void zv_budget_meter_note(ZvBudgetMeter *meter, int profile, unsigned mask, uint32_t requests,
                          uint32_t bytes, int64_t mono, int64_t wall);
/* Counts the minute being filled when it is over at mono; returns the
 * number of budget minutes it counted. */
int zv_budget_meter_tick(ZvBudgetMeter *meter, int64_t mono, int64_t wall);

#ifdef __cplusplus
}
#endif

#endif /* ZVBUDGET_H */
