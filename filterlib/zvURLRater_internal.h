/*
 * zvURLRater_internal.h - the steps of one rating exchange, for the rating
 * client itself, its tests and its fuzzers. Nothing outside the project
 * includes it; the entry points are in zvfilter.h.
 *
 * Trust: parse_reply and parse_tags take any zero-terminated bytes a peer
 * can send. build_request and append take the daemon's own texts but
 * bound every piece by construction: a length larger than its text stops
 * at the text's end, and a request that would not fit its buffer is not
 * built at all.
 */
#ifndef ZVURLRATER_INTERNAL_H
#define ZVURLRATER_INTERNAL_H

#include "zv_internal.h"
#include "zvfilter.h"

#include <stddef.h>
#include <stdint.h>

#define ZV_RATING_REQUEST_SIZE 1024 /* request buffer, terminator included */
#define ZV_RATING_REPLY_SIZE 1024   /* reply buffer, terminator included */
#define ZV_RATING_CATEGORY_TEXT 8   /* characters of a category tag that count */

#define ZV_HIDDEN __attribute__((visibility("hidden")))

/* Appends at most `limit` characters of `source` (fewer when the text ends
 * first), escaped for a URL path segment when `escape` is set: letters,
 * digits and "*-._" stay, every other byte becomes "%XX", except that a "%"
 * with two more characters after it (within the text and the limit) is
 * kept with them unchanged. A null source appends nothing. What does not
 * fit the builder is cut and the builder remembers it. */
ZV_HIDDEN void zv_url_filter_append(zv::TextBuilder &out, const char *source, size_t limit,
                                    bool escape);

/* Builds the rating request for `request` into `buffer` (zeroed first);
 * `config` tells whether it goes through the proxy. The kind letter comes
 * from request->drtr_mode. Returns the request's length (the terminating
 * zero is not part of it), or -1, with the buffer all zero, when the
 * request would not fit in capacity - 1 bytes: a cut path could be rated
 * as a different URL, so nothing is sent then. */
ZV_HIDDEN int zv_url_filter_zvufsaci_build_request(const RatingRequest *request,
                                                   const struct UrlFilterConfig *config,
                                                   char *buffer, size_t capacity);

/* Connects (bounded by timeout_seconds) to *request->server_addr, on the
 * proxy's port when the proxy is on, else on the rating server's port,
 * sends `length` bytes of `text` once and reads the reply into `reply`,
 * zero-terminated. Returns 1 after a complete exchange, 0 otherwise. */
ZV_HIDDEN int zv_url_filter_zvufsaci_exchange(const RatingRequest *request,
                                              const struct UrlFilterConfig *config,
                                              const char *text, int length, char *reply,
                                              int reply_capacity, int timeout_seconds);

/* Untrusted input. Sets the whole result to zero, then reads the status
 * line ("HTTP/1.0 %d", else "HTTP/1.1 %d") and, when there is one, the
 * tags. Returns 1 when the reply had a status line, 0 when it had none
 * (the result then stays all zero). */
ZV_HIDDEN int zv_url_filter_zvufsaci_parse_reply(const char *reply, RatingResult *result);

/* Untrusted input. Clears code, the two reserved fields after it, dom_t,
 * blk_c and the categories, then walks the reply for the five tags. */
ZV_HIDDEN void zv_url_filter_zvufsaci_parse_tags(const char *reply, RatingResult *result);

/* Maps an HTTP status to the result's status code. */
ZV_HIDDEN int32_t zv_url_filter_status_code(int64_t http_status);

/* Builds, exchanges and parses one rating. Returns 1 after a complete
 * exchange whose reply has a status line (the result then holds the parsed
 * reply), 0 otherwise: no exchange (the result is left as it was) or a
 * reply without a status line (the result is all zero). */
ZV_HIDDEN int zv_url_filter_zvufsaci_rate(const RatingRequest *request, RatingResult *result,
                                          const struct UrlFilterConfig *config,
                                          int timeout_seconds);

#endif /* ZVURLRATER_INTERNAL_H */
