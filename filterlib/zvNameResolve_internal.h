/*
 * zvNameResolve_internal.h - the pieces of the library's own stub
 * resolver, for the module itself, its tests and its fuzzer. Nothing
 * outside the project includes it; the entry points are in zvfilter.h.
 *
 * Trust: zv_dns_parse_answer takes any bytes a peer can send, of any
 * length; everything it reads is bounded by that length, compression
 * pointers may only point backwards, and names longer than a domain name
 * can be are refused. zv_dns_build_query takes the daemon's own names but
 * refuses any that is not a plain host name.
 */
#ifndef ZVNAMERESOLVE_INTERNAL_H
#define ZVNAMERESOLVE_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#define ZV_DNS_TYPE_A 1
#define ZV_DNS_TYPE_CNAME 5
#define ZV_DNS_TYPE_PTR 12
#define ZV_DNS_MESSAGE_SIZE 512 /* a UDP message without extensions */
#define ZV_DNS_NAME_SIZE 256    /* a dotted name of at most 253 characters */

#ifdef __cplusplus
extern "C" {
#endif

/* Writes a recursive query for name (dotted, an optional final dot) and
 * type into out; returns its length, or -1 when the name is not a plain
 * host name (labels of 1 to 63 letters, digits, '-' or '_', at most 253
 * characters) or does not fit. */
int zv_dns_build_query(uint8_t *out, size_t capacity, uint16_t id, const char *name, uint16_t type);

enum zv_dns_outcome {
    ZV_DNS_FOUND = 0,   /* the answer holds what was asked */
    ZV_DNS_NO_NAME = 1, /* the server says the name has no such record */
    ZV_DNS_FAILED = 2,  /* not an answer to this query at all */
    ZV_DNS_SERVER_FAILED = 3 /* an answer to it, but the server could not
                                give one (failure, refusal, truncation) */
};

/* Reads an answer to query (as built above). For type A the first address
 * of the name (or of the name its aliases lead to) goes to *address; for
 * PTR the first host name, which must be a plain host name, goes to name
 * (zero-terminated, cut never: a name that does not fit fails). */
enum zv_dns_outcome zv_dns_parse_answer(const uint8_t *answer, size_t length, const uint8_t *query,
                                        size_t query_length, uint32_t *address, char *name,
                                        size_t name_size);

/* The reverse-lookup name of an IPv4 address (network byte order):
 * "d.c.b.a.in-addr.arpa". */
void zv_dns_reverse_name(uint32_t address, char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
