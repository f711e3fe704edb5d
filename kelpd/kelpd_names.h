/*
 * kelpd_names - lists of host names the daemon treats apart (known
 * encrypted-DNS resolvers, known public names of Encrypted Client Hello
 * providers), and the names rules that need no list: whether two host
 * names belong to one site, whether a host is an address.
 *
 * A list is read from a text file the integrator may edit: one name a
 * line, "#" starts a comment, blank lines are skipped, letter case and a
 * final dot do not matter. A name matches itself and every name under it
 * ("dns.example" matches "a.dns.example"). A list is bounded: a file
 * larger than KELPD_NAMES_MAX_BYTES or with more than KELPD_NAMES_MAX
 * names is refused whole and the list keeps what it held, so a damaged
 * file never empties a list that worked. Lines that are not host names
 * are skipped and counted.
 *
 * The storage is a fixed record of the caller's (no heap); matching is a
 * binary search per parent name, so its cost grows with the labels of the
 * host, not with the list.
 */
#ifndef KELPD_NAMES_H
#define KELPD_NAMES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KELPD_NAMES_MAX_BYTES 16384
#define KELPD_NAMES_MAX 512

struct KelpdNames {
    char text[KELPD_NAMES_MAX_BYTES + 1]; /* the names, each zero-terminated */
    uint16_t start[KELPD_NAMES_MAX];     /* their offsets in text, sorted by name */
    int32_t count;
};

enum {
    KELPD_NAMES_OK = 0,
    KELPD_NAMES_MISSING = -1,  /* the file does not open (the list is emptied) */
    KELPD_NAMES_TOO_BIG = -2,  /* over a bound (the list is kept) */
    KELPD_NAMES_UNREADABLE = -3 /* a read error (the list is kept) */
};

/* Empties the list. */
void kelpd_names_clear(struct KelpdNames *list);

/* Reads the file at path into list. Returns a KELPD_NAMES_ code; on OK
 * *skipped (when given) is the number of lines that were not host names.
 * A missing file empties the list: the integrator removed it. */
int kelpd_names_load(struct KelpdNames *list, const char *path, int *skipped);

/* Reads the list from text of len bytes (the file's bytes); as above. */
int kelpd_names_parse(struct KelpdNames *list, const char *text, size_t len, int *skipped);

/* 1 when host (any case, an optional final dot) or one of its parent
 * names is in the list, else 0. */
int kelpd_names_match(const struct KelpdNames *list, const char *host);

/* 1 when host is an IPv4 address in any form the C library's resolver
 * would take for one ("10.0.0.1", "10.1", "0x0a000001", "167772161"), or
 * an IPv6 literal; such a host names no site. */
int kelpd_host_is_address(const char *host);

/* 1 when a and b are one name or lie under one registrable domain (see
 * kelpd_names.cpp for how that is found without a public suffix list). */
int kelpd_same_site(const char *a, const char *b);

#ifdef __cplusplus
}
#endif

#endif
