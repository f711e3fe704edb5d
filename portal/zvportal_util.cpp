/*
 * zvportal_util.cpp - the portal's doors for untrusted text (addresses and
 * form fields), its secret, tokens and signatures, and the wrong-password
 * counts.
 *
 * The secret is the portal's own file beside the daemon's pid file, kept by
 * zvsecret.h (made whole under a temporary name, a damaged one replaced),
 * and loaded once per process.
 *
 * The wrong-password counts are a fixed table in this process's memory,
 * one slot per device (its hardware address, or its IPv4 address when the
 * client table has no record of it): the portal runs in the daemon's
 * single event process, so no other process needs them, and a daemon
 * restart forgetting them gives nothing away (a restart is not something a
 * device can cause). A full table never drops the count of a device that is
 * still within its window: a device that finds no slot waits like one that
 * used up its tries, so changing addresses cannot buy more tries. Beside
 * the table, one count for the whole router bounds what any number of
 * devices (or made-up hardware addresses) can try in a window.
 */
#include "zvportal_internal.h"
#include "zvportal.h"

#include "zvcfg.h"
#include "zvsecret.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zvp {

namespace {

bool url_char(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // The URL's own characters, less "'" (kept out of attribute values even
    // though every value is escaped where it is written).
    return strchr("-._~:/?#[]@!$&()*+,;=", c) != nullptr && c != '\0';
}

bool hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

bool host_char(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

} // namespace

int clean_url(const char *text, size_t length, char *out, size_t cap)
{
    if (cap == 0) return -1;
    out[0] = '\0';
    if (!text || length > ZVPORTAL_URL_MAX) return -1;
    size_t i;
    const char *scheme;
    if (length >= 7 && strncasecmp(text, "http://", 7) == 0) {
        scheme = "http://";
        i = 7;
    } else if (length >= 8 && strncasecmp(text, "https://", 8) == 0) {
        scheme = "https://";
        i = 8;
    } else {
        return -1;
    }
    zv::TextBuilder b(out, cap);
    b.append(scheme);
    // Host: at least one character, then an optional port.
    size_t host_start = i;
    while (i < length && host_char(static_cast<unsigned char>(text[i]))) ++i;
    size_t host_len = i - host_start;
    if (host_len == 0 || host_len > 253 || text[host_start] == '.' || text[host_start] == '-') {
        out[0] = '\0';
        return -1;
    }
    for (size_t k = host_start; k < i; ++k) b.append_char(static_cast<char>(text[k] >= 'A' && text[k] <= 'Z' ? text[k] + 32 : text[k]));
    if (i < length && text[i] == ':') {
        size_t p = ++i;
        long port = 0;
        while (i < length && text[i] >= '0' && text[i] <= '9' && i - p < 5) port = port * 10 + (text[i++] - '0');
        if (i == p || port < 1 || port > 65535) {
            out[0] = '\0';
            return -1;
        }
        b.appendf(":%ld", port);
    }
    // What follows the authority must start the path, query or fragment:
    // anything else ("@", "\", a blank...) would let the host be read
    // differently by a browser.
    if (i < length && text[i] != '/' && text[i] != '?' && text[i] != '#') {
        out[0] = '\0';
        return -1;
    }
    if (i == length) b.append_char('/');
    for (; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%' && i + 2 < length && hex_digit(text[i + 1]) && hex_digit(text[i + 2])) {
            b.append(text + i, 3);
            i += 2;
        } else if (c != '%' && url_char(c)) {
            b.append_char(static_cast<char>(c));
        } else {
            b.appendf("%%%02X", c);
        }
    }
    if (b.truncated() || b.size() > ZVPORTAL_URL_MAX) {
        out[0] = '\0';
        return -1;
    }
    return static_cast<int>(b.size());
}

int form_field(const char *data, size_t length, const char *name, char *out, size_t cap)
{
    if (cap) out[0] = '\0';
    if (!data || !name || cap == 0) return -1;
    size_t name_len = strlen(name);
    size_t i = 0;
    while (i < length) {
        size_t end = i;
        while (end < length && data[end] != '&') ++end;
        size_t eq = i;
        while (eq < end && data[eq] != '=') ++eq;
        if (eq - i == name_len && memcmp(data + i, name, name_len) == 0) {
            size_t n = 0;
            for (size_t k = eq < end ? eq + 1 : end; k < end; ++k) {
                char c = data[k];
                if (c == '+') {
                    c = ' ';
                } else if (c == '%') {
                    if (k + 2 >= end || !hex_digit(data[k + 1]) || !hex_digit(data[k + 2])) {
                        out[0] = '\0';
                        return -2;
                    }
                    c = static_cast<char>(hex_value(data[k + 1]) * 16 + hex_value(data[k + 2]));
                    k += 2;
                }
                if (c == '\0' || n + 1 >= cap) {
                    out[0] = '\0';
                    return -2;
                }
                out[n++] = c;
            }
            out[n] = '\0';
            return static_cast<int>(n);
        }
        i = end + 1;
    }
    return -1;
}

void append_html(zv::TextBuilder &b, const char *text)
{
    if (!text) return;
    for (const char *p = text; *p; ++p) {
        switch (*p) {
        case '&': b.append("&amp;"); break;
        case '<': b.append("&lt;"); break;
        case '>': b.append("&gt;"); break;
        case '"': b.append("&quot;"); break;
        case '\'': b.append("&#39;"); break;
        case '\r': b.append("&#13;"); break;
        case '\n': b.append("&#10;"); break;
        default: b.append_char(*p);
        }
    }
}

void append_query_value(zv::TextBuilder &b, const char *text)
{
    if (!text) return;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        unsigned char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            b.append_char(static_cast<char>(c));
        else
            b.appendf("%%%02X", c);
    }
}

// --- The secret -----------------------------------------------------------

namespace {

uint8_t g_secret[ZV_SECRET_SIZE];
bool g_have_secret = false;

} // namespace

bool secret(const uint8_t **key)
{
    if (!g_have_secret) {
        if (zv_secret_load(zv_path(ZV_PATH_PORTAL_SECRET), g_secret, nullptr, 0) != 0) return false;
        g_have_secret = true;
    }
    *key = g_secret;
    return true;
}

void forget_secret()
{
    memset(g_secret, 0, sizeof g_secret);
    g_have_secret = false;
}

bool mac_hex(const char *text, size_t length, char out[33])
{
    const uint8_t *key;
    out[0] = '\0';
    if (!secret(&key)) return false;
    zv_token_sign(key, text, length, out);
    return true;
}

bool same_bytes(const char *a, const char *b, size_t n) { return zv_same_bytes(a, b, n); }

namespace {

bool token_mac(const char *action, uint32_t client, int64_t issued, char out[33])
{
    char text[96];
    zv::TextBuilder b(text, sizeof text);
    b.appendf("token|%s|%08x|%lld", action, client, static_cast<long long>(issued));
    return !b.truncated() && mac_hex(text, b.size(), out);
}

} // namespace

bool token_make(const char *action, uint32_t client, int64_t now, char out[kTokenSize])
{
    char mac[33];
    out[0] = '\0';
    if (!token_mac(action, client, now, mac)) return false;
    snprintf(out, kTokenSize, "%lld.%s", static_cast<long long>(now), mac);
    return true;
}

bool token_check(const char *action, uint32_t client, int64_t now, const char *token)
{
    if (!token) return false;
    // Issue time: 1 to 12 digits, then "." and 32 hex characters.
    int64_t issued = 0;
    size_t i = 0;
    while (token[i] >= '0' && token[i] <= '9' && i < 12) issued = issued * 10 + (token[i++] - '0');
    if (i == 0 || token[i] != '.' || strlen(token + i + 1) != 32) return false;
    if (issued > now + kTokenSkew || now - issued > kTokenLife) return false;
    char mac[33];
    if (!token_mac(action, client, issued, mac)) return false;
    return same_bytes(mac, token + i + 1, 32);
}

bool sign_url(uint32_t client, const char *url, char out[kSigSize])
{
    char text[ZVPORTAL_URL_MAX + 32];
    out[0] = '\0';
    zv::TextBuilder b(text, sizeof text);
    b.appendf("to|%08x|", client).append(url);
    return !b.truncated() && mac_hex(text, b.size(), out);
}

bool sig_check(uint32_t client, const char *url, const char *sig)
{
    if (!url || !sig || strlen(sig) != 32) return false;
    char mac[kSigSize];
    if (!sign_url(client, url, mac)) return false;
    return same_bytes(mac, sig, 32);
}

// --- Wrong-password counts ------------------------------------------------

namespace {

struct TrySlot {
    uint64_t device;
    int32_t count;  // 0: free
    int64_t first;  // first wrong password of the window
};
constexpr int kTrySlots = 128;
TrySlot g_tries[kTrySlots];
TrySlot g_router; // the whole router's count

TrySlot *find_try(uint64_t device)
{
    for (auto &s : g_tries)
        if (s.count > 0 && s.device == device) return &s;
    return nullptr;
}

// A clock set back leaves a window that begins "later" than now: it starts
// again now, with its count, so the wait is never longer than a window.
void settle(TrySlot *s, int64_t now)
{
    if (s->first > now) s->first = now;
    if (now - s->first >= ZVPORTAL_TRY_WINDOW) s->count = 0;
}

void count_fail(TrySlot *s, int limit, int64_t now)
{
    settle(s, now);
    if (s->count == 0) s->first = now;
    if (s->count < limit) ++s->count;
}

int64_t device_wait(uint64_t device, int64_t now)
{
    TrySlot *s = find_try(device);
    if (!s) {
        // No slot to count in: wait until one frees.
        for (auto &t : g_tries) {
            if (t.count > 0) settle(&t, now);
            if (t.count == 0) return 0;
        }
        int64_t soonest = ZVPORTAL_TRY_WINDOW;
        for (auto &t : g_tries)
            if (t.first + ZVPORTAL_TRY_WINDOW - now < soonest) soonest = t.first + ZVPORTAL_TRY_WINDOW - now;
        return soonest > 0 ? soonest : 1;
    }
    settle(s, now);
    if (s->count < ZVPORTAL_MAX_TRIES) return 0;
    return s->first + ZVPORTAL_TRY_WINDOW - now;
}

} // namespace

uint64_t try_key_of_mac(const uint8_t mac[6])
{
    uint64_t key = 1; // above every IPv4 key
    for (int i = 0; i < 6; ++i) key = key << 8 | mac[i];
    return key;
}

int64_t tries_wait(uint64_t device, int64_t now)
{
    int64_t wait = device_wait(device, now);
    settle(&g_router, now);
    if (g_router.count >= ZVPORTAL_ROUTER_TRIES) {
        int64_t router = g_router.first + ZVPORTAL_TRY_WINDOW - now;
        if (router > wait) wait = router;
    }
    return wait;
}

void tries_fail(uint64_t device, int64_t now)
{
    count_fail(&g_router, ZVPORTAL_ROUTER_TRIES, now);
    TrySlot *s = find_try(device);
    if (s) {
        count_fail(s, ZVPORTAL_MAX_TRIES, now);
        return;
    }
    for (auto &t : g_tries) {
        if (t.count > 0) settle(&t, now);
        if (t.count == 0) {
            t.device = device;
            t.count = 1;
            t.first = now;
            return;
        }
    }
}

void tries_reset()
{
    memset(g_tries, 0, sizeof g_tries);
    memset(&g_router, 0, sizeof g_router);
}

// --- Settings -------------------------------------------------------------

namespace {

// The durations of the store last read, with what identifies the version
// read: the block page offers them on every blocked request, and the store
// is read again only when its stat shows another file, size, modification
// or change time (a save of the settings page).
struct DurationsCache {
    bool valid = false;
    char path[512];
    struct stat st;
    int n = 0;
    int32_t values[kMaxDurations];
};
DurationsCache g_durations;

bool same_version(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

int read_pause_durations(const char *path, int32_t out[kMaxDurations]);

} // namespace

int pause_durations(const char *store, int32_t out[kMaxDurations])
{
    const char *path = store ? store : zv_path(ZV_PATH_CONF);
    struct stat st;
    bool known = stat(path, &st) == 0 && strlen(path) < sizeof g_durations.path;
    if (known && g_durations.valid && strcmp(g_durations.path, path) == 0 && same_version(g_durations.st, st)) {
        memcpy(out, g_durations.values, sizeof g_durations.values[0] * static_cast<size_t>(g_durations.n));
        return g_durations.n;
    }
    g_durations.valid = false;
    int n = read_pause_durations(path, out);
    // Kept only when the file did not change while it was read.
    struct stat after;
    if (known && stat(path, &after) == 0 && same_version(st, after)) {
        memcpy(g_durations.path, path, strlen(path) + 1);
        g_durations.st = st;
        g_durations.n = n;
        memcpy(g_durations.values, out, sizeof out[0] * static_cast<size_t>(n));
        g_durations.valid = true;
    }
    return n;
}

namespace {

int read_pause_durations(const char *path, int32_t out[kMaxDurations])
{
    int n = 0;
    zvcfg_handle *h = zvcfg_open(path, 0);
    const char *v = h ? zvcfg_get_param_value(h, "kelpd", "pause_durations", 0) : nullptr;
    if (v) {
        const char *p = v;
        while (*p && n < kMaxDurations) {
            while (*p == ',' || *p == ' ' || *p == '\t') ++p;
            if (!*p) break;
            int64_t value = 0;
            bool digits = false, bad = false;
            while (*p && *p != ',' && *p != ' ' && *p != '\t') {
                if (*p >= '0' && *p <= '9' && value <= 86400) {
                    value = value * 10 + (*p - '0');
                    digits = true;
                } else {
                    bad = true;
                }
                ++p;
            }
            if (digits && !bad && value >= 1 && value <= 86400) out[n++] = static_cast<int32_t>(value);
        }
    }
    if (h) zvcfg_close(h);
    if (n == 0) {
        out[0] = 1800;
        out[1] = 3600;
        out[2] = 7200;
        n = 3;
    }
    return n;
}

} // namespace

void append_duration(zv::TextBuilder &b, int64_t seconds)
{
    if (seconds < 60) {
        b.appendf("%lld second%s", static_cast<long long>(seconds), seconds == 1 ? "" : "s");
        return;
    }
    int64_t minutes = (seconds + 59) / 60;
    int64_t hours = minutes / 60;
    minutes %= 60;
    if (hours) b.appendf("%lld hour%s", static_cast<long long>(hours), hours == 1 ? "" : "s");
    if (hours && minutes) b.append(" ");
    if (minutes) b.appendf("%lld minute%s", static_cast<long long>(minutes), minutes == 1 ? "" : "s");
}

} // namespace zvp
