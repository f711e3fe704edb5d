// Minimal pages and TLS reader used until the real ones are merged in.
#include <stdio.h>
#include <string.h>

#include "kelpd_pages.h"
#include "kelpd_sni.h"

namespace {
int page(char *out, size_t cap, int status, const char *reason, const char *text, int keep_alive)
{
    char body[512];
    int bn = snprintf(body, sizeof body, "<!DOCTYPE html><html><body><h1>%s</h1><p>%s</p></body></html>", reason, text);
    int n = snprintf(out, cap,
                     "HTTP/1.1 %d %s\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %d\r\n"
                     "Cache-Control: no-store\r\nConnection: %s\r\n\r\n%s",
                     status, reason, bn, keep_alive ? "keep-alive" : "close", body);
    return n < 0 || static_cast<size_t>(n) >= cap ? -1 : n;
}
} // namespace

int kelpd_pages_load(const char *) { return 0; }
int kelpd_block_response(char *out, size_t cap, const KelpdBlockInfo *info, int keep_alive)
{
    char t[128];
    snprintf(t, sizeof t, "Blocked by parental controls: %.80s", info->host);
    return page(out, cap, 403, "Forbidden", t, keep_alive);
}
int kelpd_login_needed_response(char *out, size_t cap, int result, const char *, const char *, uint32_t, int keep_alive)
{
    char t[64];
    snprintf(t, sizeof t, "Login needed (%d)", result);
    return page(out, cap, 511, "Network Authentication Required", t, keep_alive);
}
int kelpd_error_response(char *out, size_t cap, int status, const char *, int keep_alive)
{
    const char *r = status == 400 ? "Bad Request" : status == 403 ? "Forbidden" : status == 431 ? "Request Header Fields Too Large"
                  : status == 503 ? "Service Unavailable" : status == 504 ? "Gateway Timeout" : "Bad Gateway";
    if (status != 400 && status != 403 && status != 431 && status != 503 && status != 504) status = 502;
    return page(out, cap, status, r, r, keep_alive);
}
int kelpd_sni_read(const unsigned char *data, size_t len, char *, size_t)
{
    if (len < 1) return 0;
    return data[0] == 0x16 ? -2 : -1;
}
size_t kelpd_tls_alert(unsigned char *out, size_t cap)
{
    static const unsigned char alert[7] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x31};
    if (cap < sizeof alert) return 0;
    memcpy(out, alert, sizeof alert);
    return sizeof alert;
}
