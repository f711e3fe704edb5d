// zvrText - normalising hosts, list entries and escaped paths (zvrText.h).
#include "zvrText.h"
#include "zvrIndex.h"

#include <string.h>

namespace {

int hex(unsigned char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool prefix_nocase(const char *s, size_t n, const char *p)
{
    size_t k = strlen(p);
    if (n < k) return false;
    for (size_t i = 0; i < k; ++i)
        if (lower(s[i]) != p[i]) return false;
    return true;
}

} // namespace

int zvr_unescape(const char *in, size_t n, char *out, size_t cap)
{
    size_t o = 0;
    for (size_t i = 0; i < n;) {
        char c = in[i];
        if (c == '%' && i + 2 < n) {
            int hi = hex(static_cast<unsigned char>(in[i + 1]));
            int lo = hex(static_cast<unsigned char>(in[i + 2]));
            if (hi >= 0 && lo >= 0) {
                if (o == cap) return -1;
                out[o++] = static_cast<char>(hi * 16 + lo);
                i += 3;
                continue;
            }
        }
        if (o == cap) return -1;
        out[o++] = c;
        ++i;
    }
    return static_cast<int>(o);
}

int zvr_fold_host(const char *in, size_t n, char *out)
{
    while (n > 0 && in[n - 1] == '.') --n;
    if (n > ZVR_MAX_HOST) return -1;
    for (size_t i = 0; i < n; ++i) out[i] = lower(in[i]);
    out[n] = '\0';
    return static_cast<int>(n);
}

int zvr_normalize_domain(const char *in, size_t n, char *out)
{
    if (n >= 2 && in[0] == '*' && in[1] == '.') {
        in += 2;
        n -= 2;
    }
    while (n > 0 && in[0] == '.') {
        ++in;
        --n;
    }
    while (n > 0 && in[n - 1] == '.') --n;
    if (n == 0 || n > ZVR_MAX_HOST) return -1;
    char previous = '.';
    for (size_t i = 0; i < n; ++i) {
        char c = lower(in[i]);
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                  (c == '.' && previous != '.');
        if (!ok) return -1;
        out[i] = c;
        previous = c;
    }
    out[n] = '\0';
    return static_cast<int>(n);
}

int zvr_normalize_url(const char *in, size_t n, char *host, char *path, size_t path_cap, size_t *path_len)
{
    *path_len = 0;
    if (prefix_nocase(in, n, "http://")) {
        in += 7;
        n -= 7;
    } else if (prefix_nocase(in, n, "https://")) {
        in += 8;
        n -= 8;
    }
    const char *slash = static_cast<const char *>(memchr(in, '/', n));
    size_t h = slash ? static_cast<size_t>(slash - in) : n;
    size_t hn = h;
    const char *colon = static_cast<const char *>(memchr(in, ':', h));
    if (colon) {
        for (const char *p = colon + 1; p < in + h; ++p)
            if (*p < '0' || *p > '9') return -1;
        hn = static_cast<size_t>(colon - in);
    }
    const char *hs = in;
    if (prefix_nocase(hs, hn, "www.")) {
        hs += 4;
        hn -= 4;
    }
    int len = zvr_normalize_domain(hs, hn, host);
    if (len <= 0) return -1;
    if (slash) {
        int p = zvr_unescape(slash + 1, n - h - 1, path, path_cap);
        if (p < 0) return -1;
        size_t pl = static_cast<size_t>(p);
        while (pl > 0 && path[pl - 1] == '/') --pl;
        *path_len = pl;
    }
    return len;
}
