/*
 * kelpd_loop - the event process: every client connection, its origin
 * connection, the decision pool, reloads and the stop, in one epoll loop.
 */
#ifndef KELPD_LOOP_H
#define KELPD_LOOP_H

#include "kelpd_settings.h"

/* The alternative web ports' listener tells TLS from HTTP by the first
 * bytes; its connections then go on as those of the matching listener. */
enum KelpdListener {
    KELPD_LISTEN_PROXY = 0,
    KELPD_LISTEN_HTTP = 1,
    KELPD_LISTEN_TLS = 2,
    KELPD_LISTEN_ALT = 3,
    KELPD_LISTEN_COUNT = 4
};

/* Runs until SIGTERM or SIGINT, then lets requests in flight finish for a
 * few seconds and stops the decision processes. The settings record stays
 * the caller's; reloads update its time limits and connection limit.
 * store and html_dir are the resolved paths. Returns 0, or -1 when the
 * loop could not start. */
int kelpd_loop_run(KelpdSettings *settings, const int listen_fd[KELPD_LISTEN_COUNT], const char *store,
                   const char *html_dir);

#endif
