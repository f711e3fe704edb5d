// The name rules of the event process: which requests are refused for
// what they name rather than for their rating, where a decided name may
// lead, and the record of devices that try to hide what they visit.
//
// The lists (kelpd_names.h) are read at start and on every reload; a file
// over its bound keeps the list it would replace, with a log line.
//
// The name cache keeps the addresses a decided name resolved to for
// name_cache_seconds, so that a stream of intercepted requests to one site
// costs one lookup, not one each. It is a small table with one slot per
// hash of the name: a collision replaces the older entry, which only costs
// a lookup.
//
// The record of hiding devices ("/var/run/kelpd.hiding", a tmpfs file the
// settings page reads): one line per device, "MAC ADDRESS TIME REASON",
// at most kHidingMax lines, replaced whole through a temporary file and a
// rename, so a reader sees the old record or the new one, never a mix,
// and a crash leaves one of them. A device's line is written again only
// when its last one is older than a minute, which also bounds the log
// lines that say what was refused.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include "kelpd_internal.h"
#include "kelpd_log.h"
#include "kelpd_names.h"
#include "kelpd_sni.h"
#include "zvplatform.h"
#include "zvClientInfo.h"

namespace kelpd {

namespace {

KelpdNames g_resolvers, g_resolvers_local, g_ech_names;

void program_dir_file(const char *name, char *out, size_t cap)
{
    char exe[256];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        snprintf(out, cap, "../share/kelpd/%s", name);
        return;
    }
    exe[n] = '\0';
    char *slash = strrchr(exe, '/');
    if (slash) *slash = '\0';
    snprintf(out, cap, "%s/../share/kelpd/%s", exe, name);
}

void load_one(KelpdNames *list, const char *setting, const char *shipped, const char *what)
{
    char path[300];
    if (setting[0]) snprintf(path, sizeof path, "%s", setting);
    else if (shipped) program_dir_file(shipped, path, sizeof path);
    else {
        kelpd_names_clear(list);
        return;
    }
    int skipped = 0;
    int r = kelpd_names_load(list, path, &skipped);
    if (r == KELPD_NAMES_OK && skipped > 0)
        kelpd_log("%s %s: %d names, %d lines that are not host names skipped", what, path, list->count, skipped);
    else if (r == KELPD_NAMES_MISSING)
        kelpd_log("%s %s does not open: none", what, path);
    else if (r == KELPD_NAMES_TOO_BIG)
        kelpd_log("%s %s refused: more than %d bytes or %d names; the list loaded before stays (%d names)", what,
                  path, KELPD_NAMES_MAX_BYTES, KELPD_NAMES_MAX, list->count);
    else if (r == KELPD_NAMES_UNREADABLE)
        kelpd_log("%s %s could not be read; the list loaded before stays (%d names)", what, path, list->count);
}

// The name cache.
constexpr int kCacheSlots = 128;
struct CachedName {
    char name[KELPD_HOST_MAX];
    int64_t until;
    uint8_t count;
    uint32_t addresses[KELPD_ADDRESS_MAX];
};
CachedName g_names[kCacheSlots];

unsigned slot_of(const char *name)
{
    unsigned h = 2166136261u;
    for (const char *p = name; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
    return h % kCacheSlots;
}

// The router's own addresses, read again at most every ten seconds (a WAN
// address can change under the daemon).
constexpr int kOwnMax = 32;
uint32_t g_own[kOwnMax];
int g_nown = 0;
int64_t g_own_at = -100000;

void read_own_addresses()
{
    g_nown = 0;
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return;
    for (struct ifaddrs *i = list; i && g_nown < kOwnMax; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
            g_own[g_nown++] = reinterpret_cast<struct sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
    freeifaddrs(list);
}

// The record of hiding devices.
constexpr int kHidingMax = 64;
struct Hiding {
    uint32_t client;
    uint8_t mac[6];
    bool has_mac;
    uint8_t why;
    bool refused;
    int64_t at; // wall clock, seconds
};
Hiding g_hiding[kHidingMax];
int g_nhiding = 0;

const char *why_name(uint8_t why)
{
    switch (why) {
    case KELPD_WHY_ENCRYPTED_DNS: return "encrypted-dns";
    case KELPD_WHY_ECH: return "ech";
    case KELPD_WHY_ADDRESS_ONLY: return "address-only";
    case KELPD_WHY_NAME_MISMATCH: return "name-mismatch";
    default: return "rated";
    }
}

void write_hiding()
{
    char path[600], tmp[620];
    snprintf(path, sizeof path, "%s", zv_path(ZV_PATH_KELPD_HIDING));
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    static char text[kHidingMax * 64 + 32];
    size_t n = static_cast<size_t>(snprintf(text, sizeof text, "kelpd-hiding 1\n"));
    for (int k = 0; k < g_nhiding; ++k) {
        const Hiding &h = g_hiding[k];
        if (!h.refused || h.why == KELPD_WHY_ADDRESS_ONLY) continue;
        char ip[INET_ADDRSTRLEN];
        struct in_addr a;
        a.s_addr = h.client;
        inet_ntop(AF_INET, &a, ip, sizeof ip);
        char mac[18] = "-";
        if (h.has_mac)
            snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", h.mac[0], h.mac[1], h.mac[2], h.mac[3],
                     h.mac[4], h.mac[5]);
        int w = snprintf(text + n, sizeof text - n, "%s %s %lld %s\n", mac, ip, static_cast<long long>(h.at),
                         why_name(h.why));
        if (w > 0 && static_cast<size_t>(w) < sizeof text - n) n += static_cast<size_t>(w);
    }
    bool ok = write(fd, text, n) == static_cast<ssize_t>(n);
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp, path) == 0) return;
    unlink(tmp);
}

} // namespace

void names_load()
{
    load_one(&g_resolvers, g_set->resolver_list, "encrypted_dns.list", "encrypted-DNS list");
    load_one(&g_resolvers_local, g_set->resolver_list_local, nullptr, "local encrypted-DNS list");
    load_one(&g_ech_names, g_set->ech_names_list, "ech_public_names.list", "ECH public names list");
}

uint8_t classify_name(const char *host, int ech)
{
    if (kelpd_names_match(&g_resolvers, host) || kelpd_names_match(&g_resolvers_local, host))
        return KELPD_WHY_ENCRYPTED_DNS;
    if (ech == KELPD_ECH_OUTER && kelpd_names_match(&g_ech_names, host) && strcmp(g_set->ech_policy, "lenient") != 0)
        return KELPD_WHY_ECH;
    if (kelpd_host_is_address(host) && strcmp(g_set->address_only, "rate") != 0) return KELPD_WHY_ADDRESS_ONLY;
    return KELPD_WHY_RATED;
}

bool ech_behind_public_name(const char *host, int ech)
{
    return ech == KELPD_ECH_OUTER && kelpd_names_match(&g_ech_names, host);
}

bool is_router_address(uint32_t address)
{
    uint32_t h = ntohl(address);
    if ((h >> 24) == 127 || (h >> 24) == 0 || (h >> 16) == 0xA9FE) return true; // loopback, "this host", link-local
    if (g_now - g_own_at >= 10000) {
        read_own_addresses();
        g_own_at = g_now;
    }
    for (int k = 0; k < g_nown; ++k)
        if (g_own[k] == address) return true;
    return false;
}

int name_cache_get(const char *name, uint32_t *addresses)
{
    if (g_set->name_cache_seconds <= 0) return 0;
    const CachedName &e = g_names[slot_of(name)];
    if (e.count == 0 || e.until <= g_now || strcmp(e.name, name) != 0) return 0;
    memcpy(addresses, e.addresses, sizeof e.addresses[0] * e.count);
    return e.count;
}

void name_cache_put(const char *name, const uint32_t *addresses, int count)
{
    if (g_set->name_cache_seconds <= 0 || count <= 0 || strlen(name) >= KELPD_HOST_MAX) return;
    CachedName &e = g_names[slot_of(name)];
    snprintf(e.name, sizeof e.name, "%s", name);
    e.count = static_cast<uint8_t>(count > KELPD_ADDRESS_MAX ? KELPD_ADDRESS_MAX : count);
    memcpy(e.addresses, addresses, sizeof e.addresses[0] * e.count);
    e.until = g_now + g_set->name_cache_seconds * 1000LL;
}

void note_name_rule(uint32_t client, uint8_t why, const char *host, bool refused)
{
    int64_t now = static_cast<int64_t>(time(nullptr));
    bool hiding = refused && (why == KELPD_WHY_ENCRYPTED_DNS || why == KELPD_WHY_ECH || why == KELPD_WHY_NAME_MISMATCH);
    // One line per device and reason a minute: the log of what the rules did.
    int found = -1;
    for (int k = 0; k < g_nhiding; ++k)
        if (g_hiding[k].client == client && g_hiding[k].why == why) found = k;
    if (found >= 0 && now - g_hiding[found].at < 60) return;
    char ip[INET_ADDRSTRLEN];
    struct in_addr a;
    a.s_addr = client;
    inet_ntop(AF_INET, &a, ip, sizeof ip);
    if (refused)
        kelpd_log("refused for %s: %s (%s)", ip, host, why_name(why));
    else
        kelpd_log("decided by its outer name for %s: %s (ech, lenient)", ip, host);
    if (found < 0) {
        if (g_nhiding == kHidingMax) {
            // The oldest line makes room.
            int oldest = 0;
            for (int k = 1; k < g_nhiding; ++k)
                if (g_hiding[k].at < g_hiding[oldest].at) oldest = k;
            g_hiding[oldest] = g_hiding[--g_nhiding];
        }
        found = g_nhiding++;
        g_hiding[found].client = client;
        g_hiding[found].why = why;
    }
    Hiding &h = g_hiding[found];
    h.at = now;
    h.refused = refused;
    uint32_t c = client;
    h.has_mac = IP_MAC(&c, h.mac) == 0;
    if (hiding) write_hiding();
}

} // namespace kelpd
