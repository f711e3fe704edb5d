/*
 * kelpd_sni.h - the server name from the first bytes of an intercepted TLS
 * connection, read without terminating TLS.
 *
 * Untrusted input: the bytes come straight from a LAN client. The reader
 * keeps no state between calls and copies nothing but the name; the caller
 * buffers what arrived and calls again with the longer buffer when told
 * that more bytes are needed. The ClientHello may be cut across several
 * TLS records and across reads; each call walks the records in place.
 */
#ifndef KELPD_SNI_H
#define KELPD_SNI_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The longest ClientHello body the reader accepts (a larger one is
 * answered -1). Real ones are well under 2 KiB, with post-quantum key
 * shares; a caller that buffers the connection's first bytes needs at most
 * this plus the 4-byte handshake header and 5 bytes per TLS record. */
#define KELPD_SNI_MAX_HELLO 16384

/* Returns 1 with the name (lower case, zero-terminated, a valid host name)
 * when found; 0 when more bytes are needed (call again with more); -1 when
 * the bytes cannot be a TLS ClientHello (not a handshake record, bad
 * lengths, SSL2, ...); -2 when a complete ClientHello carries no usable
 * server name (none, not a host name, or longer than name_cap - 1).
 * Never reads past len; the work is bounded by len. */
int kelpd_sni_read(const unsigned char *data, size_t len, char *name, size_t name_cap);

/* What a ClientHello says of Encrypted Client Hello (extension 0xfe0d):
 * none; an outer hello (its server name is the public name of whoever
 * holds the key, or, for a placeholder sent without a key, the real name);
 * or the inner type, which belongs inside the encrypted part and on the
 * wire is only a client's oddity. */
enum { KELPD_ECH_NONE = 0, KELPD_ECH_OUTER = 1, KELPD_ECH_INNER = 2 };

/* As kelpd_sni_read, and also tells in *ech what the hello says of ECH.
 * Since the extension may come after the server name, the answer 1 comes
 * only once the whole ClientHello has arrived (kelpd_sni_read answers as
 * soon as the name is read). An ECH extension whose own lengths do not add
 * up makes the hello invalid (-1). On -2 *ech is still set. */
int kelpd_hello_read(const unsigned char *data, size_t len, char *name, size_t name_cap, int *ech);

/* The bytes of a fatal TLS alert record (access_denied) to send before
 * closing a refused connection. Returns its length (7), or 0 when cap is
 * smaller. */
size_t kelpd_tls_alert(unsigned char *out, size_t cap);

#ifdef __cplusplus
}
#endif

#endif /* KELPD_SNI_H */
