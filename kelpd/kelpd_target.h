/*
 * kelpd_target - the host and port a request names, from the bytes a
 * client sent (untrusted input: bounded, any bytes).
 *
 * llhttp splits the head; these read what it hands over: the target of an
 * absolute-form request ("http://authority/path"), a CONNECT target or a
 * Host header ("name[:port]").
 */
#ifndef KELPD_TARGET_H
#define KELPD_TARGET_H

#include <stddef.h>

/* Splits an absolute-form target "http://authority[/path]" (the scheme in
 * any letter case). Returns 0 with the authority at [*authority_off,
 * +*authority_len) and the path (possibly empty, else beginning with "/",
 * "?" or "#") from *path_off to the end; -1 when it is not an http URL. */
int kelpd_split_absolute(const char *url, size_t len, size_t *authority_off, size_t *authority_len,
                         size_t *path_off);

/* Reads "[user@]name[:port]". Returns 0 with the name (zero-terminated,
 * at most host_cap - 1 bytes, no blank, control byte, slash, backslash or
 * byte above 126) and the port as decimal text without leading zeros
 * (default_port when none is given; 1..65535); -1 for an empty or too long
 * name, an IPv6 literal (not filtered, so refused) or a bad port. */
int kelpd_parse_authority(const char *text, size_t len, const char *default_port, char *host, size_t host_cap,
                          char *port, size_t port_cap);

#endif
