/*
 * zvrRequest.h - taking a rating request apart and writing its answer.
 *
 * The router's rating client asks with one GET whose target is, in origin
 * form or (through a proxy) in absolute form "http://host:port/...":
 *
 *   /KIND/VENDOR/SECOND/USER/EXTRA/PROTOCOL/SITEHOST/SITEPORT/PATH
 *
 * KIND is "C" or "N"; USER and PATH are %-escaped, the other segments are
 * sent as they are; PATH is the rest of the target (query included), with
 * the site's leading "/" dropped. The answer is a status line and, for a
 * rated URL, one tag per line:
 *
 *   <Code>1</Code>     1: rated by a domain entry, 2: by a urls entry
 *   <DomT>0</DomT>     labels dropped from the site host to find the entry
 *   <BlkC>0b</BlkC>    the entry's first service number
 *   <DomC>0b21</DomC>  every service number of a domain entry (at most four)
 *   <DirC>2e</DirC>    ... of a urls entry, in place of <DomC>
 *
 * All numbers in hexadecimal, as the client reads them. An unknown URL is
 * answered 404, a target that cannot be taken apart 400.
 */
#ifndef ZVR_REQUEST_H
#define ZVR_REQUEST_H

#include "zvrIndex.h"

#include <stddef.h>
#include <stdint.h>

#define ZVR_MAX_TARGET 2048 /* bytes of a request target */
#define ZVR_ANSWER_SIZE 512 /* room for the longest answer */

struct ZvrText {
    const char *p;
    size_t n;
};

struct ZvrTarget {
    char kind;
    ZvrText vendor, second_id, user_id, extra, protocol, host, port;
    unsigned port_number;
    char path[ZVR_MAX_PATH];
    size_t path_len;
};

/* Untrusted input. Returns 0 with `out` filled, -1 when the target is not
 * a rating request, -2 when its path is too long. */
int zvr_parse_target(const char *target, size_t n, ZvrTarget *out);

enum ZvrStatus {
    ZVR_200 = 200,
    ZVR_400 = 400,
    ZVR_404 = 404,
    ZVR_405 = 405,
    ZVR_408 = 408,
    ZVR_414 = 414,
};

/* Writes the whole answer (status line, headers, tags) to `out` (at least
 * ZVR_ANSWER_SIZE bytes); `rating` only for 200. Returns its length. */
size_t zvr_write_answer(int status, const ZvrRating *rating, bool keep_alive, char *out, size_t cap);

/* Answers one request: `is_get` false gives 405; the target is taken
 * apart and looked up in `index`. Returns the answer's length and its
 * status in *status. */
size_t zvr_answer_request(const ZvrIndex &index, bool is_get, const char *target, size_t n, bool keep_alive,
                          char *out, size_t cap, int *status);

#endif
