// Any host, path and user name a client or the store can bring: the pages
// stay whole. The values may add no markup (the counts of '<', '>', '"'
// and '\'' are those of the page with plain values), every '&' starts an
// entity, the body is valid UTF-8, and Content-Length is the body's.
#include "kelpd_pages.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

char g_out[65536];

struct Counts {
    size_t lt, gt, quot, apos;
};

Counts count(const char *s, size_t n)
{
    Counts c{0, 0, 0, 0};
    for (size_t i = 0; i < n; i++) {
        c.lt += s[i] == '<';
        c.gt += s[i] == '>';
        c.quot += s[i] == '"';
        c.apos += s[i] == '\'';
    }
    return c;
}

bool valid_utf8(const unsigned char *s, size_t n)
{
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        size_t w = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        if (w == 0 || i + w > n) return false;
        for (size_t k = 1; k < w; k++)
            if ((s[i + k] & 0xC0) != 0x80) return false;
        i += w;
    }
    return true;
}

// Checks one response; returns the body's counts.
Counts check(int rc)
{
    if (rc < 0) abort();  // the 64 KiB buffer always fits: values are cut
    const char *end = static_cast<const char *>(memmem(g_out, static_cast<size_t>(rc), "\r\n\r\n", 4));
    if (end == nullptr) abort();
    const char *body = end + 4;
    size_t body_len = static_cast<size_t>(g_out + rc - body);
    const char *cl = static_cast<const char *>(memmem(g_out, static_cast<size_t>(end - g_out), "Content-Length: ", 16));
    if (cl == nullptr || strtoul(cl + 16, nullptr, 10) != body_len) abort();
    if (!valid_utf8(reinterpret_cast<const unsigned char *>(body), body_len)) abort();
    for (size_t i = 0; i < body_len; i++) {
        if (body[i] != '&') continue;
        size_t k = i + 1;
        while (k < body_len && k < i + 8 && body[k] != ';' && body[k] != '&' && body[k] != ' ') k++;
        if (k >= body_len || body[k] != ';') abort();
    }
    return count(body, body_len);
}

bool same(const Counts &a, const Counts &b)
{
    return a.lt == b.lt && a.gt == b.gt && a.quot == b.quot && a.apos == b.apos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool loaded = false;
    if (!loaded) {
        kelpd_pages_load(nullptr);  // the built-in pages
        loaded = true;
    }
    if (size < 3) return 0;
    // Three values separated by the first two zero bytes (or cut evenly).
    char buf[3][4096];
    size_t part = 0, at = 0;
    const uint8_t *p = data + 2;
    size_t n = size - 2;
    for (size_t i = 0; i < n && part < 3; i++) {
        if (p[i] == 0 && part < 2) {
            buf[part][at] = '\0';
            part++;
            at = 0;
            continue;
        }
        if (at < sizeof buf[0] - 1) buf[part][at++] = static_cast<char>(p[i]);
    }
    buf[part][at] = '\0';
    for (size_t k = part + 1; k < 3; k++) buf[k][0] = '\0';
    int result = 2 + data[0] % 7;
    int service = static_cast<int>(data[1]) - 20;

    KelpdBlockInfo plain{"a", "/", result, service, buf[2][0] ? "u" : "", 0x0100007f};
    KelpdBlockInfo info{buf[0], buf[1], result, service, buf[2], 0x0100007f};
    Counts base = check(kelpd_block_response(g_out, sizeof g_out, &plain, 1));
    if (!same(check(kelpd_block_response(g_out, sizeof g_out, &info, 1)), base)) abort();

    base = check(kelpd_login_needed_response(g_out, sizeof g_out, result, "a", "/", 0, 0));
    if (!same(check(kelpd_login_needed_response(g_out, sizeof g_out, result, buf[0], buf[1], 0, 0)), base)) abort();

    int status = 400 + data[1];
    base = check(kelpd_error_response(g_out, sizeof g_out, status, "a", 1));
    if (!same(check(kelpd_error_response(g_out, sizeof g_out, status, buf[0], 1)), base)) abort();
    return 0;
}
