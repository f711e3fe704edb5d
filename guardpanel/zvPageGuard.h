/*
 * zvPageGuard.h - what keeps other web sites from using the settings page
 * through a parent's browser.
 *
 *   - Every page carries a token in the hidden input "zv_token"; an action
 *     (a save, a schedule change, a statistics reset) runs only when the
 *     request is a POST whose token verifies. The token is keyed with a
 *     secret of 32 random bytes that the router keeps in its own file
 *     (created on first use, mode 0600, never shown), so another site can
 *     neither read nor guess it.
 *   - An action whose Origin header, or without one its Referer, names an
 *     origin other than the page's own is refused. Plain page views are
 *     not: a parent may follow a link to the page from anywhere.
 *   - Every response forbids framing by other sites (the router's own
 *     interface may frame the page) and caching (ZV_PAGE_GUARD_HEADERS).
 */
#ifndef ZVPAGEGUARD_H
#define ZVPAGEGUARD_H

#include <stddef.h>

/* Header lines sent with every response of the page, each ending in CR LF. */
#define ZV_PAGE_GUARD_HEADERS                                                 \
    "X-Frame-Options: SAMEORIGIN\r\n"                                         \
    "Content-Security-Policy: frame-ancestors 'self'\r\n"                     \
    "Cache-Control: no-store\r\n"

enum { ZV_PAGE_TOKEN_LENGTH = 32 };

/* Writes the page token (32 lowercase hexadecimal characters and a zero)
 * into token, reading the secret or creating it on first use (replacing a
 * damaged one). Returns 0, or -1 when the secret can be neither read nor
 * made: token is then the empty text, no action will verify, and why (when
 * not NULL) names the file and the reason. */
int zv_page_token(char token[ZV_PAGE_TOKEN_LENGTH + 1], char *why, size_t why_size);

/* True when submitted is exactly the page token. The comparison takes the
 * same time wherever the texts differ. */
bool zv_page_token_verifies(const char *submitted);

/* True unless the request's Origin (or, without one, its Referer) names an
 * origin other than this page's own, which is the scheme (HTTPS set and not
 * "off": https) and HTTP_HOST, else SERVER_NAME and SERVER_PORT. A request
 * with neither header passes; "null" and unreadable values do not. */
bool zv_request_origin_allowed(void);

/* Compares a URL's scheme, host and port with an origin (both as
 * "scheme://host[:port]", default ports optional, host in any letter
 * case); the URL's path, query and user part are ignored. For tests. */
bool zv_same_origin(const char *url, const char *origin);

#endif /* ZVPAGEGUARD_H */
