/*
 * kelpd_log - one line per event for the operator: to standard error in
 * the foreground, to the system log once the daemon has detached. Nothing
 * is logged per request.
 *
 * A line that something outside the daemon can make repeat (a device, a
 * full descriptor table, a decision process that keeps dying) goes through
 * a KelpdRepeat of its own: at most `burst` such lines (usually one) come
 * out per KELPD_REPEAT_INTERVAL_MS; the lines left out meanwhile are
 * counted and said once the interval is over (kelpd_repeat_flush, called
 * once per turn of the loop).
 */
#ifndef KELPD_LOG_H
#define KELPD_LOG_H

#include <stdint.h>

#define KELPD_REPEAT_INTERVAL_MS 10000

void kelpd_log_to_syslog(void);
void kelpd_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* The line of one load of settings, the same at start and at every reload:
 * "filter settings loaded", or with ", 1 setting took its default" or
 * ", N settings took their defaults" (absent from the store or out of
 * range). */
void kelpd_log_load(const char *what, int defaults);

struct KelpdRepeat {
    const char *what;        /* "refused connections", for the count line */
    unsigned burst;          /* lines an interval may hold (0 counts as 1) */
    int64_t window_end;      /* the interval's end */
    unsigned said;           /* lines said in it */
    unsigned left_out;
    struct KelpdRepeat *next; /* every repeat that has been used, for the flush */
};
#define KELPD_REPEAT(what, burst) {what, burst, 0, 0, 0, nullptr}

/* Logs the line now, or counts it when its kind was logged less than an
 * interval ago. */
void kelpd_log_repeat(struct KelpdRepeat *r, int64_t now_ms, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* Says the counts of lines left out whose interval is over. */
void kelpd_repeat_flush(int64_t now_ms);

#endif
