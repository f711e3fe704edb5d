/*
 * zvPageGuard - the settings page's defence against requests made by other
 * web sites: the page token, the origin check and the response headers.
 *
 * The secret file. It holds 32 random bytes and nothing else. It is created
 * whole under a temporary name and then linked into place, so two pages
 * started at once agree on one secret (the second link fails and that page
 * reads the winner's) and no page ever reads half a secret. It is opened
 * without following symbolic links. A file of any other size is never used
 * and never replaced by the page: actions are refused until it is removed.
 *
 * The token is HMAC-MD5 of a fixed text under the secret: one token per
 * secret, so every page of the router verifies until the secret changes
 * (the file lives under /var/run and so is made anew at each start).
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

#include "zvMd5.h"
#include "zv_internal.h"

namespace {

constexpr size_t kSecretSize = 32;
constexpr char kTokenPurpose[] = "guardpanel settings page token";

bool read_all(int fd, uint8_t *out, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, out + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool write_all(int fd, const uint8_t *p, size_t n)
{
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// 1: read, 0: no such file, -1: unusable.
int read_secret_file(const char *path, uint8_t secret[kSecretSize])
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(kSecretSize) &&
              read_all(fd, secret, kSecretSize);
    close(fd);
    return ok ? 1 : -1;
}

bool random_bytes(uint8_t *out, size_t n)
{
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = read_all(fd, out, n);
    close(fd);
    return ok;
}

// Creates the secret file unless another page did it first; true when a
// complete file is in place afterwards (ours or the other page's).
bool create_secret_file(const char *path)
{
    char temp[600];
    zv::TextBuilder t(temp, sizeof temp);
    t.append(path).append(".XXXXXX");
    if (t.truncated()) return false;
    uint8_t secret[kSecretSize];
    if (!random_bytes(secret, sizeof secret)) return false;
    int fd = mkstemp(temp);
    if (fd < 0) return false;
    bool ok = fchmod(fd, 0600) == 0 && write_all(fd, secret, sizeof secret) && fsync(fd) == 0;
    memset(secret, 0, sizeof secret);
    ok = close(fd) == 0 && ok;
    ok = ok && (link(temp, path) == 0 || errno == EEXIST);
    unlink(temp);
    return ok;
}

bool load_secret(uint8_t secret[kSecretSize])
{
    const char *path = zv_path(ZV_PATH_PAGE_SECRET);
    int r = read_secret_file(path, secret);
    if (r == 0 && create_secret_file(path)) r = read_secret_file(path, secret);
    return r == 1;
}

void hmac_md5(const uint8_t key[kSecretSize], const void *text, size_t length, uint8_t out[ZV_MD5_DIGEST_SIZE])
{
    uint8_t pad[64];
    zv_md5_ctx ctx;
    memset(pad, 0x36, sizeof pad);
    for (size_t i = 0; i < kSecretSize; ++i) pad[i] ^= key[i];
    zv_md5_init(&ctx);
    zv_md5_update(&ctx, pad, sizeof pad);
    zv_md5_update(&ctx, text, length);
    uint8_t inner[ZV_MD5_DIGEST_SIZE];
    zv_md5_final(&ctx, inner);
    memset(pad, 0x5c, sizeof pad);
    for (size_t i = 0; i < kSecretSize; ++i) pad[i] ^= key[i];
    zv_md5_init(&ctx);
    zv_md5_update(&ctx, pad, sizeof pad);
    zv_md5_update(&ctx, inner, sizeof inner);
    zv_md5_final(&ctx, out);
    memset(pad, 0, sizeof pad);
}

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

int zv_page_token(char token[ZV_PAGE_TOKEN_LENGTH + 1])
{
    token[0] = '\0';
    uint8_t secret[kSecretSize];
    if (!load_secret(secret)) return -1;
    uint8_t mac[ZV_MD5_DIGEST_SIZE];
    hmac_md5(secret, kTokenPurpose, sizeof kTokenPurpose - 1, mac);
    memset(secret, 0, sizeof secret);
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof mac; ++i) {
        token[2 * i] = kHex[mac[i] >> 4];
        token[2 * i + 1] = kHex[mac[i] & 15];
    }
    token[ZV_PAGE_TOKEN_LENGTH] = '\0';
    return 0;
}

bool zv_page_token_verifies(const char *submitted)
{
    if (!submitted || strnlen(submitted, ZV_PAGE_TOKEN_LENGTH + 1) != ZV_PAGE_TOKEN_LENGTH) return false;
    char token[ZV_PAGE_TOKEN_LENGTH + 1];
    if (zv_page_token(token) != 0) return false;
    // Every byte is looked at, whatever the first difference.
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < ZV_PAGE_TOKEN_LENGTH; ++i)
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(submitted[i]) ^
                                                  static_cast<unsigned char>(token[i])));
    return diff == 0;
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
