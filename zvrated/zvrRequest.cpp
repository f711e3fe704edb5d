// zvrRequest - the rating request's target and the answer (zvrRequest.h).
#include "zvrRequest.h"
#include "zvrText.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr int kSegments = 8; // kind .. site port; the path follows

bool starts_nocase(const char *s, size_t n, const char *p)
{
    size_t k = strlen(p);
    if (n < k) return false;
    for (size_t i = 0; i < k; ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != p[i]) return false;
    }
    return true;
}

const char *reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 414: return "URI Too Long";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

void hex_services(char *out, size_t cap, const uint8_t *services, int count)
{
    size_t o = 0;
    out[0] = '\0';
    for (int i = 0; i < count && o + 3 <= cap; ++i) {
        snprintf(out + o, cap - o, "%02x", services[i]);
        o += 2;
    }
}

} // namespace

int zvr_parse_target(const char *target, size_t n, ZvrTarget *out)
{
    memset(out, 0, offsetof(ZvrTarget, path));
    out->path_len = 0;
    if (!target) return -1;
    // Absolute form, as a proxy receives it: skip the scheme and authority.
    if (starts_nocase(target, n, "http://")) {
        const char *slash = static_cast<const char *>(memchr(target + 7, '/', n - 7));
        if (!slash || slash == target + 7) return -1;
        n -= static_cast<size_t>(slash - target);
        target = slash;
    }
    if (n == 0 || target[0] != '/') return -1;
    ++target;
    --n;

    ZvrText seg[kSegments];
    for (int i = 0; i < kSegments; ++i) {
        const char *slash = static_cast<const char *>(memchr(target, '/', n));
        if (!slash) return -1;
        seg[i].p = target;
        seg[i].n = static_cast<size_t>(slash - target);
        n -= seg[i].n + 1;
        target = slash + 1;
    }
    if (seg[0].n != 1 || (seg[0].p[0] != 'C' && seg[0].p[0] != 'N')) return -1;
    out->kind = seg[0].p[0];
    out->vendor = seg[1];
    out->second_id = seg[2];
    out->user_id = seg[3];
    out->extra = seg[4];
    out->protocol = seg[5];
    out->host = seg[6];
    out->port = seg[7];
    if (out->host.n == 0 || out->host.n > ZVR_MAX_HOST) return -1;
    if (out->port.n == 0 || out->port.n > 5) return -1;
    unsigned port = 0;
    for (size_t i = 0; i < out->port.n; ++i) {
        char c = out->port.p[i];
        if (c < '0' || c > '9') return -1;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return -1;
    out->port_number = port;
    int len = zvr_unescape(target, n, out->path, sizeof out->path);
    if (len < 0) return -2;
    out->path_len = static_cast<size_t>(len);
    return 0;
}

size_t zvr_write_answer(int status, const ZvrRating *rating, bool keep_alive, char *out, size_t cap)
{
    char body[200];
    int body_len = 0;
    if (status == 200 && rating && rating->services_count > 0) {
        char services[2 * ZVR_MAX_SERVICES + 1];
        hex_services(services, sizeof services, rating->services, rating->services_count);
        const char *tag = rating->match == ZVR_URL ? "DirC" : "DomC";
        body_len = snprintf(body, sizeof body,
                            "<Code>%x</Code>\r\n<DomT>%x</DomT>\r\n<BlkC>%02x</BlkC>\r\n<%s>%s</%s>\r\n",
                            static_cast<unsigned>(rating->match), static_cast<unsigned>(rating->depth),
                            rating->services[0], tag, services, tag);
        if (body_len < 0 || static_cast<size_t>(body_len) >= sizeof body) body_len = 0;
    }
    int n = snprintf(out, cap, "HTTP/1.1 %d %s\r\n%s%sContent-Length: %d\r\n%s\r\n%.*s", status, reason(status),
                     body_len ? "Content-Type: text/plain\r\n" : "", status == 405 ? "Allow: GET\r\n" : "",
                     body_len, keep_alive ? "" : "Connection: close\r\n", body_len, body);
    if (n < 0) return 0;
    return static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
}

size_t zvr_answer_request(const ZvrIndex &index, bool is_get, const char *target, size_t n, bool keep_alive,
                          char *out, size_t cap, int *status)
{
    static ZvrTarget parsed; // one request at a time: the service has one thread
    ZvrRating rating;
    memset(&rating, 0, sizeof rating);
    int s;
    if (!is_get) {
        s = 405;
    } else {
        int rc = zvr_parse_target(target, n, &parsed);
        if (rc == -2) {
            s = 414;
        } else if (rc < 0) {
            s = 400;
        } else {
            zvr_lookup(index, parsed.host.p, parsed.host.n, parsed.path, parsed.path_len, &rating);
            s = rating.match != ZVR_NONE ? 200 : 404;
        }
    }
    *status = s;
    return zvr_write_answer(s, &rating, keep_alive, out, cap);
}
