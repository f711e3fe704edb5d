/*
 * kelpd_log - one line per event for the operator: to standard error in
 * the foreground, to the system log once the daemon has detached. Nothing
 * is logged per request.
 */
#ifndef KELPD_LOG_H
#define KELPD_LOG_H

void kelpd_log_to_syslog(void);
void kelpd_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

#endif
