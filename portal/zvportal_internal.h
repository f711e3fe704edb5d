/*
 * zvportal_internal.h - the portal's building blocks, shared by its two
 * modules and its tests; nothing outside the portal includes it.
 *
 *   zvp_clean_url      the one door for an address a device is sent to
 *   zvp_form_field     the one reader of form bodies and query texts
 *   zvp_token_*        per-page tokens, bound to an action, a client and
 *                      the time the page was made
 *   zvp_sign_url       the signature that lets the login page send a
 *                      device on to an address: only one the daemon saw
 *                      that very device ask for
 *   zvp_tries_*        the wrong-password counts per device
 */
#ifndef ZVPORTAL_INTERNAL_H
#define ZVPORTAL_INTERNAL_H

#include "zvplatform.h"

#include <stddef.h>
#include <stdint.h>

namespace zvp {

/* A token: decimal issue time, ".", 32 hex characters. */
constexpr size_t kTokenSize = 48;
/* A signature: 32 hex characters. */
constexpr size_t kSigSize = 33;
/* A page's token is taken for an hour after it was made; one made up to
 * five minutes "later" than now passes too (clocks of one router do not
 * disagree, but the clock may be set while a page is open). */
constexpr int64_t kTokenLife = 3600;
constexpr int64_t kTokenSkew = 300;

/* Makes a clean http(s) URL of text: scheme "http" or "https" (any case,
 * written in lower case), "://", a host of letters, digits, "-" and "."
 * with an optional ":port" (1..65535), then a path, query and fragment in
 * which every byte outside the URL's own characters is percent-encoded
 * (so no blank, quote, angle bracket, backslash or control byte is left).
 * No user part ("@" before the path), no IPv6 literal. Cleaning a clean URL
 * gives it back unchanged. Returns the length, or -1 (out empty) when the
 * text is not such a URL, is longer than ZVPORTAL_URL_MAX or the result
 * does not fit in cap. */
int clean_url(const char *text, size_t length, char *out, size_t cap);

/* The first field called name of an "a=b&c=d" text (form body or query),
 * "+" and %XX decoded, into out (always terminated). Returns its length;
 * -1 when absent; -2 when it is damaged (bad %XX, a decoded 0 byte) or
 * longer than cap - 1: such a value is refused, never cut. */
int form_field(const char *data, size_t length, const char *name, char *out, size_t cap);

/* Writes text with & < > " ' and line ends as character references. */
void append_html(zv::TextBuilder &b, const char *text);
/* Writes text percent-encoded for a query value. */
void append_query_value(zv::TextBuilder &b, const char *text);

/* The portal's secret, loaded or created on first use (false when it can
 * be neither read nor made: then no form is accepted). */
bool secret(const uint8_t **key);
/* Forgets the loaded secret (tests remove the file between cases). */
void forget_secret();

/* HMAC-MD5 of text under the secret, as 32 lower-case hex characters. */
bool mac_hex(const char *text, size_t length, char out[33]);

bool token_make(const char *action, uint32_t client, int64_t now, char out[kTokenSize]);
bool token_check(const char *action, uint32_t client, int64_t now, const char *token);

bool sign_url(uint32_t client, const char *url, char out[kSigSize]);
bool sig_check(uint32_t client, const char *url, const char *sig);

/* Equal in time that depends only on the length. */
bool same_bytes(const char *a, const char *b, size_t n);

/* Wrong-password counts, by device: the key of a device the client table
 * knows is its hardware address (an address it moves to does not buy new
 * tries), else its IPv4 address. The two kinds of key never meet. */
uint64_t try_key_of_mac(const uint8_t mac[6]);
inline uint64_t try_key_of_address(uint32_t client) { return client; }

/* tries_wait: 0 when the device may try now, else the seconds left to
 * wait (its own count, or the whole router's once that is used up).
 * tries_fail records one wrong password for the device and the router. */
int64_t tries_wait(uint64_t device, int64_t now);
void tries_fail(uint64_t device, int64_t now);
void tries_reset();

/* The pause durations of the setting, at most kMaxDurations, in the order
 * given; the count. */
constexpr int kMaxDurations = 6;
int pause_durations(const char *store, int32_t out[kMaxDurations]);
/* "30 minutes", "1 hour", "90 seconds", "1 hour 30 minutes". */
void append_duration(zv::TextBuilder &b, int64_t seconds);

} // namespace zvp

#endif
