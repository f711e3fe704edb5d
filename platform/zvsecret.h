/*
 * zvsecret.h - a program's secret and the tokens signed with it, for the
 * settings page and the portal.
 *
 * A secret is 32 random bytes alone in a file of its own (mode 0600, under
 * /var/run, so made anew at each start of the router). It is made whole
 * under a temporary name and linked into place, so processes that start at
 * once agree on one secret and none reads half of one; the file is opened
 * without following symbolic links. A damaged file (another size, not a
 * plain file, a link) is replaced the same way, by a rename.
 *
 * A token is HMAC-MD5 of a text under the secret, written as 32 lowercase
 * hexadecimal characters; checking one takes the same time wherever it
 * differs.
 */
#ifndef ZVSECRET_H
#define ZVSECRET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { ZV_SECRET_SIZE = 32, ZV_TOKEN_HEX = 32 };

/* Reads the secret kept at path into key, making it when there is none and
 * replacing a damaged one. Returns 0; or -1 (key zeroed) when it can be
 * neither read nor made, with a sentence naming the file and the reason in
 * why ("Cannot create /var/run/x.secret: Permission denied"). why may be
 * NULL. */
int zv_secret_load(const char *path, uint8_t key[ZV_SECRET_SIZE], char *why, size_t why_size);

/* HMAC-MD5 of length bytes of text under key, as ZV_TOKEN_HEX lowercase
 * hexadecimal characters and a zero. */
void zv_token_sign(const uint8_t key[ZV_SECRET_SIZE], const void *text, size_t length,
                   char out[ZV_TOKEN_HEX + 1]);

/* True when submitted is exactly the token of text under key. NULL and
 * texts of another length are false. */
int zv_token_matches(const uint8_t key[ZV_SECRET_SIZE], const void *text, size_t length, const char *submitted);

/* Compares n bytes in a time that depends on n alone. */
int zv_same_bytes(const void *a, const void *b, size_t n);

#ifdef __cplusplus
}
#endif

#endif /* ZVSECRET_H */
