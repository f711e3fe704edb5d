// The host and port of a request target or Host header.
#include "kelpd_target.h"

#include <string.h>
#include <strings.h>

#include "zvplatform.h"

int kelpd_split_absolute(const char *url, size_t len, size_t *authority_off, size_t *authority_len, size_t *path_off)
{
    if (len < 7 || strncasecmp(url, "http://", 7) != 0) return -1;
    size_t end = 7;
    while (end < len && url[end] != '/' && url[end] != '?' && url[end] != '#') ++end;
    *authority_off = 7;
    *authority_len = end - 7;
    *path_off = end;
    return 0;
}

int kelpd_parse_authority(const char *text, size_t len, const char *default_port, char *host, size_t host_cap,
                          char *port, size_t port_cap)
{
    // Credentials before the last "@" are not part of the host.
    for (size_t k = len; k > 0; --k)
        if (text[k - 1] == '@') {
            text += k;
            len -= k;
            break;
        }
    if (len == 0 || text[0] == '[') return -1;
    size_t name_len = len;
    long number = -1;
    const char *colon = static_cast<const char *>(memchr(text, ':', len));
    if (colon) {
        name_len = static_cast<size_t>(colon - text);
        size_t digits = len - name_len - 1;
        if (digits == 0 || digits > 5) return -1;
        number = 0;
        for (size_t k = 0; k < digits; ++k) {
            char d = colon[1 + k];
            if (d < '0' || d > '9') return -1;
            number = number * 10 + (d - '0');
        }
        if (number < 1 || number > 65535) return -1;
    }
    if (name_len == 0 || name_len >= host_cap) return -1;
    for (size_t k = 0; k < name_len; ++k) {
        unsigned char ch = static_cast<unsigned char>(text[k]);
        if (ch <= ' ' || ch == '/' || ch == '\\' || ch >= 0x7F) return -1;
    }
    memcpy(host, text, name_len);
    host[name_len] = '\0';
    // The port as digits without leading zeros ("080" is port 80), or the
    // default as given.
    char digits[zv::kDecimalMax];
    const char *from = default_port;
    size_t n = strlen(default_port);
    if (number >= 0) {
        n = zv::put_decimal(digits, number);
        from = digits;
    }
    if (n == 0 || n >= port_cap) return -1;
    memcpy(port, from, n);
    port[n] = '\0';
    return 0;
}
