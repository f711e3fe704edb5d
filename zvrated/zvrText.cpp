// zvrText - normalising hosts, list entries and escaped paths (zvrText.h).
#include "zvrText.h"
#include "zvrIndex.h"

#include <stdint.h>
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

// Eight bytes at a time: every lookup folds its host, and a compare per
// byte was a fifth of a lookup's instructions. Each step below works on
// every byte of the word alone (no carry crosses a byte), so it holds in
// either byte order; only the position of a dot needs the order. The last
// word of a host of 8 bytes or more is read as the 8 bytes that end it,
// and every word is written whole: `out` has 256 bytes, room for 255
// rounded up to a word.
int zvr_fold_host(const char *in, size_t n, char *out, unsigned char *labels, int *label_count)
{
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    while (n > 0 && in[n - 1] == '.') --n;
    *label_count = 0;
    if (n > ZVR_MAX_HOST) return -1;
    if (n == 0) {
        out[0] = '\0';
        return 0;
    }
    int count = 0;
    labels[count++] = 0;
    for (size_t at = 0; at < n; at += 8) {
        uint64_t w = 0;
        if (n - at >= 8) {
            memcpy(&w, in + at, 8);
        } else if (n >= 8) {
            // The word's bytes past the host are 0: neither letters nor dots.
            memcpy(&w, in + n - 8, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            w <<= 8 * (8 - (n - at));
#else
            w >>= 8 * (8 - (n - at));
#endif
        } else {
            memcpy(&w, in, n);
        }
        // 'A' to 'Z' (and no byte with its high bit set) gain 0x20.
        uint64_t low = w & ~kHigh;
        uint64_t upper = (low + (0x80 - 'A') * kOnes) & ~(low + (0x80 - 'Z' - 1) * kOnes) & ~w & kHigh;
        w |= upper >> 2;
        // A dot is a zero byte of w ^ "........", found exactly.
        uint64_t x = w ^ ('.' * kOnes);
        uint64_t dots = ~(((x & ~kHigh) + ~kHigh) | x) & kHigh;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        dots = __builtin_bswap64(dots);
#endif
        for (; dots; dots &= dots - 1)
            labels[count++] = static_cast<unsigned char>(at + static_cast<size_t>(__builtin_ctzll(dots)) / 8 + 1);
        memcpy(out + at, &w, 8);
    }
    out[n] = '\0';
    *label_count = count;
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
