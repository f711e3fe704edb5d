/*
 * zvMd5.h - the MD5 message digest of RFC 1321, for the box identifier's
 * check characters. No allocation, no library: a context on the caller's
 * stack, fed in pieces of any length.
 */
#ifndef ZV_MD5_H
#define ZV_MD5_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZV_MD5_DIGEST_SIZE 16

typedef struct zv_md5_ctx {
    uint32_t state[4];   /* A, B, C, D */
    uint64_t bytes;      /* message length so far, in bytes */
    uint8_t block[64];   /* the unfinished block */
} zv_md5_ctx;

void zv_md5_init(zv_md5_ctx *ctx);
/* REQUIRES: data points to length bytes (may be NULL when length is 0). */
void zv_md5_update(zv_md5_ctx *ctx, const void *data, size_t length);
/* Writes the 16 digest bytes; the context must be initialised again before
 * further use. */
void zv_md5_final(zv_md5_ctx *ctx, uint8_t digest[ZV_MD5_DIGEST_SIZE]);

/* The digest of one buffer. */
void zv_md5(const void *data, size_t length, uint8_t digest[ZV_MD5_DIGEST_SIZE]);

#ifdef __cplusplus
}
#endif

#endif /* ZV_MD5_H */
