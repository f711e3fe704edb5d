/*
 * kelpd_pages.h - the daemon's own pages: the block page, the page that
 * asks for a login, and the error pages, each a complete HTTP/1.1 response
 * (status line; Content-Type: text/html; charset=utf-8, Content-Length,
 * Cache-Control: no-store, Connection: keep-alive or close; then the body).
 *
 * The pages are templates installed beside the settings page
 * (www/html/kelpd_block.htm, kelpd_login.htm, kelpd_error.htm); each holds
 * markers "$$NAME$$" that the renderer replaces. Every value put into a
 * page is HTML-escaped and cut to a fixed length (never inside an entity or
 * a UTF-8 sequence): hosts and paths come from the client and are
 * untrusted. A template that cannot be read is replaced by a built-in page
 * of the same content.
 *
 * Each response function returns the response length, or -1 when it does
 * not fit in cap (the caller then closes the connection). No heap; the
 * templates live in static buffers read by kelpd_pages_load.
 */
#ifndef KELPD_PAGES_H
#define KELPD_PAGES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The largest template kelpd_pages_load accepts, per page. */
#define KELPD_PAGE_TEMPLATE_MAX 16384

/* The service of a block by the parents' own block list: no category. */
#define KELPD_SERVICE_LIST 1000
/* A refusal by a spent time budget: the page says so in words (reason). */
#define KELPD_SERVICE_BUDGET 1001

struct KelpdBlockInfo {
    const char *host; /* as the client asked, untrusted: escaped into the page */
    const char *path; /* untrusted */
    int result;       /* 2, 4 or 5 (ZV_DECISION_ codes of zvfilter.h) */
    int service;      /* the blocking service number (0..99), KELPD_SERVICE_LIST, or -1 when unknown */
    const char *user; /* the user in per-user mode, NULL or "" in global mode */
    uint32_t client;  /* client IPv4 address, network byte order */
    /* Optional: markup the page shows after the facts as it is (the
     * parents' pause form, built and escaped by its maker), or NULL. */
    const char *extra_html;
    /* A refusal by a spent time budget (service KELPD_SERVICE_BUDGET): the
     * sentence that says so and the budget's scope, or NULL. */
    const char *reason;
    const char *scope;
};
typedef struct KelpdBlockInfo KelpdBlockInfo;

/* Reads the three templates from html_dir (at start and on SIGHUP).
 * Returns 0, or -1 when one of them could not be read (missing, unreadable,
 * larger than KELPD_PAGE_TEMPLATE_MAX): that page is then the built-in one,
 * the others are taken as read. NULL: every page is the built-in one. */
int kelpd_pages_load(const char *html_dir);

/* 403 Forbidden: which site, which category, for whom, and that the time
 * rule applies now. */
int kelpd_block_response(char *out, size_t cap, const KelpdBlockInfo *info, int keep_alive);

/* 511 Network Authentication Required: which of the three login results
 * it is (6 nobody logged in on this device, 7 the fixed login time ran out,
 * 8 logged out after idling; any other value reads as 6) and what to do. */
int kelpd_login_needed_response(char *out, size_t cap, int result, const char *host, const char *path,
                                uint32_t client, int keep_alive);

/* The error page of status 400, 403, 431, 502, 503 or 504 (any other
 * status is answered as 502). host may be NULL. */
int kelpd_error_response(char *out, size_t cap, int status, const char *host, int keep_alive);

#ifdef __cplusplus
}
#endif

#endif /* KELPD_PAGES_H */
