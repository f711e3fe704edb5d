// zvURLRater - the client of the remote URL rating service.
//
// One rating is one HTTP/1.1 GET whose path carries the box's identity and
// the URL to be rated, sent over one short-lived connection (directly or
// through the configured web proxy), and one reply of fewer than 1024
// bytes: a status line and a few tag lines. The outcome is 1 (rated, the
// result holds the reply's values), 0 (HTTP 404: unrated) or -1 (failed).
// A reply without a status line is not an answer of the service (a broken
// proxy, a captive portal, a truncated stream): it fails like a refused
// connection, so the caller's deny_on_error rule decides and nothing is
// cached.
//
// Promises:
//  - The reply is untrusted: it is read into a fixed buffer, zero-terminated
//    there, and every value taken from it is bounded (the category tag keeps
//    its first 8 characters, numbers saturate).
//  - The request is built through the bounded text builder; a request that
//    does not fit the 1024-byte buffer is not sent at all (-1).
//  - No heap, no module state: the configuration record is passed along to
//    every step of the call, so nothing lingers between ratings and two
//    ratings could even run at once.
#include "zvURLRater_internal.h"

#include <string.h>
#include <unistd.h>

namespace {

constexpr size_t kIdentityLimit = 64;  // vendor, second identity, protocol
constexpr size_t kUserLimit = 32;
constexpr size_t kExtraLimit = 256;
constexpr size_t kServerHostLimit = 64;

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool kept_unescaped(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
           c == '-' || c == '.' || c == '_';
}

// White space as the standard conversions see it in the C locale.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hex_digit(unsigned char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%lx" of the standard conversion on the 32-bit target: optional white
// space, an optional sign, an optional "0x", hexadecimal digits. The value
// saturates at 0xFFFFFFFF as the target's conversion does; a minus sign
// negates modulo 2^32. Returns false (nothing stored) when no digit is
// there; "0x" without a digit after it reads as 0.
bool scan_hex(const char *p, uint32_t *out)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(p);
    while (is_space(*s)) ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = (*s == '-');
        ++s;
    }
    bool digits = false;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        digits = true; // the "0" already reads as a number
        s += 2;
    }
    uint64_t value = 0;
    bool saturated = false;
    for (int d; (d = hex_digit(*s)) >= 0; ++s) {
        digits = true;
        if (!saturated) {
            value = value * 16 + static_cast<uint64_t>(d);
            if (value > 0xFFFFFFFFu) saturated = true;
        }
    }
    if (!digits) return false;
    if (saturated) {
        *out = 0xFFFFFFFFu;
    } else {
        uint32_t v = static_cast<uint32_t>(value);
        *out = negative ? static_cast<uint32_t>(0u - v) : v;
    }
    return true;
}

// "%s": skips white space, then takes the run up to the next white space;
// only the first `size - 1` characters are kept. Returns false when the
// text ends before the run starts.
bool scan_word(const char *p, char *out, size_t size)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(p);
    while (is_space(*s)) ++s;
    if (*s == '\0') return false;
    size_t n = 0;
    for (; *s != '\0' && !is_space(*s); ++s)
        if (n + 1 < size) out[n++] = static_cast<char>(*s);
    out[n] = '\0';
    return true;
}

// "<literal> %d": the literal must match from the first byte, then white
// space, an optional sign and at least one decimal digit.
bool scan_status(const char *reply, const char *literal, int64_t *status)
{
    size_t n = strlen(literal);
    if (strncmp(reply, literal, n) != 0) return false;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(reply + n);
    while (is_space(*s)) ++s;
    const unsigned char *digits = s;
    if (*digits == '+' || *digits == '-') ++digits;
    if (*digits < '0' || *digits > '9') return false;
    *status = zv_read_number(reinterpret_cast<const char *>(s));
    return true;
}

struct StatusMapping {
    int64_t http;
    int32_t code;
};

constexpr StatusMapping kStatusTable[] = {
    {200, 1},       {400, 0x4000},  {401, 28},      {402, 2},       {404, 0},
    {405, 0x10000}, {410, 0x3000},  {413, 0x20000}, {414, 0x8000},  {500, 4064},
};
static_assert(sizeof kStatusTable / sizeof kStatusTable[0] == 10);
constexpr int32_t kOtherStatus = 0x40000;

// The tags, tried in this order at every "<". A null field is the shared
// category text of "<DomC>" and "<DirC>".
struct TagPattern {
    const char *open;
    uint32_t RatingResult::*field;
};

constexpr TagPattern kTags[] = {
    {"<Code>", &RatingResult::code},
    {"<BlkC>", &RatingResult::blk_c},
    {"<DomC>", nullptr},
    {"<DirC>", nullptr},
    {"<DomT>", &RatingResult::dom_t},
};
static_assert(sizeof kTags / sizeof kTags[0] == 5);

bool try_tag(const TagPattern &tag, const char *at, RatingResult *result, char *category_text)
{
    size_t n = strlen(tag.open);
    if (strncmp(at, tag.open, n) != 0) return false;
    if (tag.field) {
        uint32_t value;
        if (!scan_hex(at + n, &value)) return false;
        result->*tag.field = value;
        return true;
    }
    return scan_word(at + n, category_text, ZV_RATING_CATEGORY_TEXT + 1);
}

// The category identifiers: pairs of hexadecimal digits from the start of
// the text, at most four, none when the text is shorter than a pair or is
// the closing tag of an empty element.
void read_categories(const char *text, RatingResult *result)
{
    size_t length = strlen(text);
    if (length < 2 || text[0] == '<') return;
    size_t pairs = length / 2;
    if (pairs > 4) pairs = 4;
    for (size_t i = 0; i < pairs; ++i) {
        const unsigned char *pair = reinterpret_cast<const unsigned char *>(text + 2 * i);
        if (pair[0] == '<') break;
        int32_t value = 0;
        for (int k = 0, d; k < 2 && (d = hex_digit(pair[k])) >= 0; ++k) value = value * 16 + d;
        result->categories[i] = value;
    }
}

} // namespace

void zv_url_filter_append(zv::TextBuilder &out, const char *source, size_t limit, bool escape)
{
    if (!source) return;
    if (!escape) {
        out.append(source, strnlen(source, limit));
        return;
    }
    size_t i = 0;
    while (i < limit && source[i] != '\0') {
        unsigned char c = static_cast<unsigned char>(source[i]);
        if (kept_unescaped(c)) {
            out.append_char(static_cast<char>(c));
            ++i;
        } else if (c == '%' && i + 2 < limit && source[i + 1] != '\0' && source[i + 2] != '\0') {
            // Already escaped (or looks so): passed on as it stands.
            out.append(source + i, 3);
            i += 3;
        } else {
            const char escaped[3] = {'%', kUpperHex[c >> 4], kUpperHex[c & 15]};
            out.append(escaped, 3);
            ++i;
        }
    }
}

int zv_url_filter_zvufsaci_build_request(const RatingRequest *request,
                                         const struct UrlFilterConfig *config, char *buffer,
                                         size_t capacity)
{
    if (!buffer || capacity == 0) return -1;
    memset(buffer, 0, capacity);
    if (!request || !config) return -1;

    zv::TextBuilder b(buffer, capacity);
    b.append("GET ");
    if (config->proxy_enable == 1) {
        // Through a proxy the request target is the absolute URL.
        b.append("http://");
        zv_url_filter_append(b, request->server_host, kServerHostLimit, false);
        b.appendf(":%u", static_cast<unsigned>(request->server_port));
    }
    b.append(request->drtr_mode ? "/C" : "/N");
    b.append("/");
    zv_url_filter_append(b, request->vendor_id, kIdentityLimit, false);
    b.append("/");
    zv_url_filter_append(b, request->second_id, kIdentityLimit, false);
    b.append("/");
    if (request->user_id)
        zv_url_filter_append(b, request->user_id, kUserLimit, true);
    else
        b.append("-");
    b.append("/");
    zv_url_filter_append(b, request->extra_segment, kExtraLimit, false);
    b.append("/");
    zv_url_filter_append(b, request->protocol, kIdentityLimit, false);
    b.append("/");
    zv_url_filter_append(b, request->site_host, request->site_host_len, false);
    b.append("/");
    if (request->site_port)
        zv_url_filter_append(b, request->site_port, request->site_port_len, false);
    else
        b.append("80");
    b.append("/");
    // The whole rest of the URL, query included, is one escaped segment.
    const char *path = request->path ? request->path : "";
    int64_t path_limit = request->path_len;
    if (path[0] == '/') {
        ++path;
        --path_limit;
    }
    if (path_limit > 0) zv_url_filter_append(b, path, static_cast<size_t>(path_limit), true);
    b.append(" HTTP/1.1\r\n");
    b.append("Accept: */*\r\n");
    b.append("Accept-Language: en-us\r\n");
    b.append("User-Agent: ZVUFSATP/1.0\r\n");
    // Two spaces after the colon: the rating service has always seen it so.
    b.append("Host:  ");
    zv_url_filter_append(b, request->server_host, kServerHostLimit, false);
    b.appendf(":%u\r\n", static_cast<unsigned>(request->server_port));
    b.append(config->proxy_enable ? "Proxy-Connection: close\r\n\r\n" : "Connection: close\r\n\r\n");

    if (b.truncated()) {
        memset(buffer, 0, capacity);
        return -1;
    }
    return static_cast<int>(b.size());
}

int zv_url_filter_zvufsaci_exchange(const RatingRequest *request,
                                    const struct UrlFilterConfig *config, const char *text,
                                    int length, char *reply, int reply_capacity,
                                    int timeout_seconds)
{
    if (!request || !config || !text || !reply || reply_capacity <= 0) return 0;
    uint16_t port = config->proxy_enable == 1 ? config->proxy_port : request->server_port;
    int sock = zv_url_filter_tcp_connect_timed(request->server_addr, port, timeout_seconds);
    if (sock < 0) return 0;
    if (zv_url_filter_sock_srv_write(sock, text, length, timeout_seconds) == -1) {
        close(sock);
        return 0;
    }
    int n = zv_url_filter_sock_srv_read(sock, reply, reply_capacity, timeout_seconds);
    close(sock);
    if (n < 0) return 0;
    reply[n] = '\0'; // a successful read always leaves this byte free
    return 1;
}

int32_t zv_url_filter_status_code(int64_t http_status)
{
    for (const StatusMapping &m : kStatusTable)
        if (m.http == http_status) return m.code;
    return kOtherStatus;
}

int zv_url_filter_zvufsaci_parse_reply(const char *reply, RatingResult *result)
{
    if (!result) return 0;
    memset(result, 0, sizeof *result);
    if (!reply) return 0;
    int64_t http = 0;
    if (!scan_status(reply, "HTTP/1.0", &http) && !scan_status(reply, "HTTP/1.1", &http)) return 0;
    result->status = zv_url_filter_status_code(http);
    zv_url_filter_zvufsaci_parse_tags(reply, result);
    return 1;
}

void zv_url_filter_zvufsaci_parse_tags(const char *reply, RatingResult *result)
{
    if (!result) return;
    result->code = 0;
    result->reserved0 = 0;
    result->reserved1 = 0;
    result->dom_t = 0;
    result->blk_c = 0;
    for (int32_t &c : result->categories) c = 0;
    if (!reply) return;

    char category_text[ZV_RATING_CATEGORY_TEXT + 1] = {};
    const char *p = reply;
    while (*p != '\0') {
        if (*p != '<') {
            ++p;
            continue;
        }
        bool counted = false;
        for (const TagPattern &tag : kTags) {
            if (try_tag(tag, p, result, category_text)) {
                counted = true;
                break;
            }
        }
        if (!counted) {
            ++p;
            continue;
        }
        // One tag per line: the rest of this line is not looked at.
        const char *line_end = strchr(p, '\n');
        if (!line_end) break;
        p = line_end + 1;
    }
    read_categories(category_text, result);
}

int zv_url_filter_zvufsaci_rate(const RatingRequest *request, RatingResult *result,
                                const struct UrlFilterConfig *config, int timeout_seconds)
{
    char text[ZV_RATING_REQUEST_SIZE];
    int length = zv_url_filter_zvufsaci_build_request(request, config, text, sizeof text);
    if (length < 0) return 0;
    char reply[ZV_RATING_REPLY_SIZE];
    if (!zv_url_filter_zvufsaci_exchange(request, config, text, length, reply, sizeof reply,
                                         timeout_seconds))
        return 0;
    return zv_url_filter_zvufsaci_parse_reply(reply, result);
}

extern "C" int zv_url_filter_zvufsaci_cmr(const RatingRequest *request, RatingResult *result,
                                          const struct UrlFilterConfig *config)
{
    if (!config || !request || !result) return -1;
    int timeout = config->url_rating_timeout;
    if (zv_url_filter_zvufsaci_check_mimetype(request->path, request->path_len) == 0) return 1;
    memset(result, 0, sizeof *result);
    if (!zv_url_filter_zvufsaci_rate(request, result, config, timeout)) return -1;
    if (result->blk_c >= 100) return -1;
    if (result->status == 1) return 1;
    if (result->status == 0) return 0;
    return -1;
}

namespace {

constexpr const char *kStaticSuffixes[] = {".gif", ".jpg", ".jpe", ".tif",
                                           ".png", ".bmp", ".crl", ".css"};
static_assert(sizeof kStaticSuffixes / sizeof kStaticSuffixes[0] == 8);

} // namespace

extern "C" int zv_url_filter_zvufsaci_check_mimetype(const char *path, int length)
{
    if (!path || length <= 4) return 1;
    int end = 0;
    while (end < length && path[end] != '\0' && path[end] != '?') ++end;
    if (end < 4 || path[end - 4] != '.') return 1;
    for (const char *suffix : kStaticSuffixes)
        if (memcmp(path + end - 4, suffix, 4) == 0) return 0;
    return 1;
}
