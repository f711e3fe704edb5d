/*
 * zvportal.h - the login and pause portal: the pages a LAN device sees
 * when it must log in (per-user mode) and the parents' "allow this device
 * for ..." form of the block page (global mode).
 *
 * The filtering daemon's single event process calls this library for the
 * requests addressed to the portal, and for the answers it gives in place
 * of a blocked or login-needing request. Everything is answered into the
 * caller's buffer: no heap, no threads, no output of its own.
 *
 * What the library reads and writes:
 *   - the process's own copy of the filter configuration (UrlFilterConfig,
 *     which the caller keeps fresh as it does for its decisions): the mode
 *     and the enabled users;
 *   - the configuration store (read only): the password hashes
 *     "user%d_pass" and "superuser_pass" of module "url_filtering", and
 *     the portal's settings of module "kelpd":
 *         "pause_durations"   seconds a parents' pause may last, a list
 *                             separated by "," or blanks (each 1..86400,
 *                             at most 6; default "1800,3600,7200")
 *         "login_duration"    0 (default): a login ends after idle_timeout
 *                             seconds without use; 1..86400: a login lasts
 *                             that many seconds whatever the use
 *   - the client table: a login (user_name, user_index, login_time,
 *     last_access_time, login_limited, login_duration), a logout, a pause
 *     (bypass_active, login_duration, bypass_end_time);
 *   - one secret, created on first use beside the daemon's pid file
 *     ("/var/run/zvportal.key" under ZV_ROOT, mode 0600, 32 random bytes),
 *     which keys the forms' tokens and the signature of the address a
 *     device is sent on to. A new secret (after a reboot) only makes the
 *     pages open at that moment ask to be loaded again.
 *   - wrong-password counts per device, in this process's memory (a fixed
 *     table): at most ZVPORTAL_MAX_TRIES wrong passwords in
 *     ZVPORTAL_TRY_WINDOW seconds, then the device waits for the rest of
 *     that window, even with the right password. A device is its hardware
 *     address in the client table, so a new IP address gives it no new
 *     tries; only a device without a record is counted by its address.
 *     The whole router takes at most ZVPORTAL_ROUTER_TRIES wrong passwords
 *     in a window, whatever the devices (a device that makes up hardware
 *     addresses gains nothing); then every device waits. The counts live
 *     exactly as long as the daemon process.
 *
 * How the daemon uses it:
 *   - a request addressed to the portal (its listening address, Host of
 *     portal_base) is answered by zvportal_handle and never decided: the
 *     login page must be reachable while a login is needed;
 *   - a plain-HTTP request decided 6, 7 or 8 is answered by
 *     zvportal_login_redirect with the URL it asked for. The captive-portal
 *     probes of phones and desktops (zvportal_is_probe) are such requests:
 *     answered that way, they make the device open the login page by
 *     itself, which is the only way to reach a device whose browser speaks
 *     HTTPS (a TLS connection cannot be redirected without forging
 *     certificates);
 *   - the block page of a plain-HTTP request decided 2 (global mode)
 *     carries zvportal_pause_form.
 * Not reentrant: the answers are built in static buffers, for the one
 * event process that calls it.
 *
 * Untrusted input: every field of zvportal_request, the wanted address of
 * zvportal_login_redirect, the host and path of zvportal_is_probe and the
 * blocked address of zvportal_pause_form. Trusted: portal_base, html_dir
 * and store (the daemon's own settings).
 */
#ifndef ZVPORTAL_H
#define ZVPORTAL_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZVPORTAL_MAX_TRIES 5
#define ZVPORTAL_TRY_WINDOW 300
#define ZVPORTAL_ROUTER_TRIES 25
/* Longest wanted address carried through the login page. */
#define ZVPORTAL_URL_MAX 1024
/* A buffer that always holds any answer of the library. */
#define ZVPORTAL_ANSWER_MAX 40960

typedef struct zvportal_request {
    uint32_t client;          /* client IPv4, network byte order */
    const char *method;       /* "GET", "HEAD", "POST"; others get 405 */
    const char *target;       /* origin-form target as received: path and query */
    const char *host;         /* Host header, untrusted, may be NULL */
    const char *origin;       /* Origin header or NULL */
    const char *referer;      /* Referer header or NULL */
    const char *body;         /* the whole form body (bounded by the caller, e.g. 8 KiB) */
    size_t body_len;
    time_t now;               /* the daemon's clock for this request */
    /* The daemon's settings, trusted: */
    const char *portal_base;  /* the portal's origin as browsers write it, no final "/",
                                 e.g. "http://192.168.0.1:8081" */
    const char *html_dir;     /* folder of the installed templates (www/html) */
    const char *store;        /* configuration store; NULL: the system's */
} zvportal_request;

/* A complete HTTP/1.1 response into out (status line, headers with
 * Content-Length, Cache-Control: no-store, X-Frame-Options: DENY,
 * Content-Security-Policy with frame-ancestors 'none'). Pages:
 *   GET /        the device's page: who is logged in (with "Log out"),
 *                or the login form
 *   GET /login   the login form; query why=6|7|8 says why, to and sig
 *                carry the address the device wanted
 *   GET /pause   the parents' pause form (global mode); to and sig as above
 *   POST /login, /logout, /pause   the actions; each needs the page's
 *                token and an Origin (or Referer) of portal_base. /pause
 *                also takes the Origin of the block page it is posted
 *                from: the origin of its signed address to go back to,
 *                or "null" (the block page sends no referrer)
 * A request whose Host is not portal_base's gets a 302 to portal_base.
 * Returns the response's length, or -1 when it does not fit in cap (or an
 * argument is NULL). */
int zvportal_handle(const zvportal_request *req, char *out, size_t cap);

/* The answer for a plain-HTTP request that got login code 6, 7 or 8: a
 * 302 to portal_base/login carrying the reason and the address wanted,
 * signed for this client. A wanted address that is not a plain http(s)
 * URL with a host name (or is longer than ZVPORTAL_URL_MAX) is dropped:
 * the login page then sends the device to its own page. Returns the
 * length, or -1 for another code, a NULL argument or too small a cap. */
int zvportal_login_redirect(uint32_t client, int code, const char *wanted_url, const char *portal_base,
                            char *out, size_t cap);

/* 1 when host and path are a captive-portal probe of a common phone or
 * desktop system (their well-known plain-HTTP check addresses), else 0.
 * The host may carry ":port" or a final "."; the path's query is ignored. */
int zvportal_is_probe(const char *host, const char *path);

/* The HTML fragment of the block page's "allow this device for ..." form
 * (global mode), posting to portal_base/pause, with the durations of the
 * "pause_durations" setting and the blocked address to go back to.
 * Returns its length, or -1 when it does not fit or an argument is NULL. */
int zvportal_pause_form(char *out, size_t cap, uint32_t client, const char *blocked_url,
                        const char *portal_base);
/* The same, reading the settings from the given store (NULL: the system's). */
int zvportal_pause_form_from(char *out, size_t cap, uint32_t client, const char *blocked_url,
                             const char *portal_base, const char *store, time_t now);

/* The block page's form that adds 15, 30 or 60 minutes today to a spent
 * time budget (profile -1..9, budget index) with the parents' password,
 * posting to portal_base/pause with the pause's token; the wrong-password
 * limit is the pause's. Returns its length, or -1. */
int zvportal_topup_form(char *out, size_t cap, uint32_t client, const char *blocked_url, const char *portal_base,
                        int profile, int budget, time_t now);

/* Forgets every wrong-password count (for the daemon's tests). */
void zvportal_reset_tries(void);

/* Per-user mode: the HTML fragment of the block page's form that allows
 * the blocked site for good for user, the one logged in at the device
 * (posting to portal_base/pause with allow_site=site and the parents'
 * password). -1 when the site cannot go on a list, it does not fit, or an
 * argument is NULL. */
int zvportal_allow_form(char *out, size_t cap, uint32_t client, const char *blocked_url, const char *portal_base,
                        const char *user, time_t now);

/* 1 once after the parents allowed a site from the block page's form
 * (POST /pause with allow_site=site: the host of the signed blocked address
 * goes on the allow list of the rules for every device): the caller then
 * takes the store up again before the device's next request. */
int zvportal_take_reload(void);

#ifdef __cplusplus
}
#endif

#endif /* ZVPORTAL_H */
