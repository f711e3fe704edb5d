/*
 * zvPageGuard - the settings page's defence against requests made by other
 * web sites: the page token, the origin check and the response headers.
 *
 * The secret file is the page's own (zvsecret.h keeps it: made whole under
 * a temporary name, a damaged one replaced). The token is the signature of
 * a fixed text under the secret: one token per secret, so every page of the
 * router verifies until the secret changes (the file lives under /var/run
 * and so is made anew at each start).
 */
#include "zvPageGuard.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zvplatform.h"
#include "zvsecret.h"

namespace {

constexpr char kTokenPurpose[] = "guardpanel settings page token";

// Scheme, host and port of a URL or origin text, the host lowercased and a
// default port dropped, into out ("http://host:8080"). False when the text
// does not start with "http://" or "https://" followed by a host.
bool origin_of(const char *url, zv::TextBuilder &out)
{
    const char *rest;
    bool https;
    if (strncasecmp(url, "http://", 7) == 0) {
        https = false;
        rest = url + 7;
    } else if (strncasecmp(url, "https://", 8) == 0) {
        https = true;
        rest = url + 8;
    } else {
        return false;
    }
    size_t n = strcspn(rest, "/?#");
    const char *at = static_cast<const char *>(memchr(rest, '@', n));
    if (at) {
        n -= static_cast<size_t>(at + 1 - rest);
        rest = at + 1;
    }
    if (n == 0) return false;
    size_t host = n;
    const char *colon = nullptr;
    for (size_t i = n; i-- > 0;) {
        if (rest[i] == ']') break;
        if (rest[i] == ':') {
            colon = rest + i;
            host = i;
            break;
        }
    }
    out.append(https ? "https://" : "http://");
    for (size_t i = 0; i < host; ++i) {
        char c = rest[i];
        out.append_char(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    if (colon) {
        size_t plen = n - host - 1;
        bool default_port = (plen == 2 && !https && memcmp(colon + 1, "80", 2) == 0) ||
                            (plen == 3 && https && memcmp(colon + 1, "443", 3) == 0) || plen == 0;
        if (!default_port) out.append(colon, plen + 1);
    }
    return host > 0 && !out.truncated();
}

// This page's own origin from the CGI environment.
bool own_origin(zv::TextBuilder &out)
{
    const char *https = getenv("HTTPS");
    bool secure = https && *https && strcasecmp(https, "off") != 0;
    char text[300];
    zv::TextBuilder o(text, sizeof text);
    o.append(secure ? "https://" : "http://");
    const char *host = getenv("HTTP_HOST");
    if (host && *host) {
        o.append(host);
    } else {
        const char *name = getenv("SERVER_NAME");
        const char *port = getenv("SERVER_PORT");
        if (!name || !*name) return false;
        o.append(name);
        if (port && *port) o.append(":").append(port);
    }
    return !o.truncated() && origin_of(o.c_str(), out);
}

} // namespace

int zv_page_token(char token[ZV_PAGE_TOKEN_LENGTH + 1], char *why, size_t why_size)
{
    token[0] = '\0';
    uint8_t secret[ZV_SECRET_SIZE];
    if (zv_secret_load(zv_path(ZV_PATH_PAGE_SECRET), secret, why, why_size) != 0) return -1;
    zv_token_sign(secret, kTokenPurpose, sizeof kTokenPurpose - 1, token);
    memset(secret, 0, sizeof secret);
    return 0;
}

bool zv_page_token_verifies(const char *submitted)
{
    uint8_t secret[ZV_SECRET_SIZE];
    if (zv_secret_load(zv_path(ZV_PATH_PAGE_SECRET), secret, nullptr, 0) != 0) return false;
    bool ok = zv_token_matches(secret, kTokenPurpose, sizeof kTokenPurpose - 1, submitted);
    memset(secret, 0, sizeof secret);
    return ok;
}

bool zv_same_origin(const char *url, const char *origin)
{
    if (!url || !origin) return false;
    char a[300], b[300];
    zv::TextBuilder ta(a, sizeof a), tb(b, sizeof b);
    return origin_of(url, ta) && origin_of(origin, tb) && strcmp(ta.c_str(), tb.c_str()) == 0;
}

bool zv_request_origin_allowed(void)
{
    const char *claimed = getenv("HTTP_ORIGIN");
    if (!claimed) claimed = getenv("HTTP_REFERER");
    if (!claimed) return true;
    char own[300];
    zv::TextBuilder o(own, sizeof own);
    if (!own_origin(o)) return false;
    return zv_same_origin(claimed, own);
}
