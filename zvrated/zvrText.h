/*
 * zvrText.h - the rating service's small text rules, shared by the list
 * reader and the request reader so that an entry and a request are
 * normalised the same way.
 */
#ifndef ZVR_TEXT_H
#define ZVR_TEXT_H

#include <stddef.h>

/* Undoes %XX escapes where XX are two hexadecimal digits; any other "%"
 * (such as "%zz" or one at the end) stays as it is. Writes at most `cap`
 * bytes to `out` and returns the count, or -1 when the result does not
 * fit. "%00" gives a zero byte: results are counted texts. */
int zvr_unescape(const char *in, size_t n, char *out, size_t cap);

/* A host as it is looked up: lower case, final dots removed, at most 255
 * characters. Writes the text zero-terminated to `out` (256 bytes) and
 * returns its length, 0 for an empty host, -1 for one that is too long.
 * Also writes to `labels` (256 entries) where each name a lookup tries
 * begins: 0 for the whole host, then the position after each dot, in
 * order; their count goes to *label_count. */
int zvr_fold_host(const char *in, size_t n, char *out, unsigned char *labels, int *label_count);

/* An entry of a "domains" file: leading "*." or "." and final dots
 * removed, lower case, labels of letters, digits, "-" and "_" separated by
 * single dots. Writes it to `out` (256 bytes); returns its length, or -1
 * when the entry is not a domain. */
int zvr_normalize_domain(const char *in, size_t n, char *out);

/* An entry of a "urls" file: an optional "http://" or "https://", a host
 * (normalised as a domain, without a ":port" and a leading "www."), then
 * an optional "/" and path. The path is unescaped and loses its final
 * slashes. Writes the host to `host` (256 bytes) and the path to `path`
 * (`path_cap` bytes, length in *path_len); returns the host's length, or
 * -1 when the entry cannot be used. */
int zvr_normalize_url(const char *in, size_t n, char *host, char *path, size_t path_cap,
                      size_t *path_len);

#endif
