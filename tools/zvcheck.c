/*
 * zvcheck - asks the filter, for one client address and one URL, what the
 * filtering daemon would be told, and says why.
 *
 *   zvcheck CLIENT URL       CLIENT a dotted IPv4 address of the LAN;
 *                            URL http://host[:port]/path, https://host[:port]/...
 *                            or host/path (plain HTTP)
 *
 * It prints the client's table entry, the mode, the user and schedule in
 * force, then makes one real decision with the settings the daemon's
 * processes use (the published configuration record) and prints its code
 * and meaning, the categories of the rating and whether the rating cache
 * answered. The decision is a real one: it is counted in the statistics,
 * fills the cache, refreshes the login's last access and may end a login,
 * as a request of that client would. An HTTPS URL is decided as the daemon
 * decides a TLS connection: its host with the path "/".
 *
 * Exit status: the decision's code (1 to 8); 10 for a usage error.
 * A plain C program over the library's public header.
 */
#include "zvClientInfo.h"
#include "zvplatform.h"
#include "zvfilter.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#define USAGE_ERROR 10

static const char *meaning(int code)
{
    switch (code) {
    case 1: return "allow";
    case 2: return "block (global mode)";
    case 4: return "block (per-user mode; the login ends on idleness)";
    case 5: return "block (per-user mode; the login lasts a fixed time)";
    case 6: return "login needed: nobody is logged in on this device, or the device is not in the client table";
    case 7: return "login needed: the fixed login time ran out; the user was just logged out";
    case 8: return "login needed: the login was idle too long; the user was just logged out";
    default: return "unknown code";
    }
}

/* Splits the URL into host, port and the path the daemon would pass. */
static int split_url(const char *url, char *host, size_t host_size, char *port, size_t port_size, const char **path)
{
    const char *p = url;
    const char *default_port = "80";
    int https = 0;
    if (strncasecmp(p, "http://", 7) == 0) {
        p += 7;
    } else if (strncasecmp(p, "https://", 8) == 0) {
        p += 8;
        default_port = "443";
        https = 1;
    } else if (strstr(p, "://")) {
        return -1;
    }
    size_t n = strcspn(p, "/?#");
    const char *colon = memchr(p, ':', n);
    size_t host_len = colon ? (size_t)(colon - p) : n;
    if (host_len == 0 || host_len >= host_size) return -1;
    memcpy(host, p, host_len);
    host[host_len] = '\0';
    if (colon) {
        size_t port_len = n - host_len - 1;
        if (port_len == 0 || port_len >= port_size || strspn(colon + 1, "0123456789") < port_len) return -1;
        memcpy(port, colon + 1, port_len);
        port[port_len] = '\0';
    } else {
        snprintf(port, port_size, "%s", default_port);
    }
    *path = https || p[n] != '/' ? "/" : p + n;
    return 0;
}

/* The cache key the decision would build for host and path. */
static int cache_key(const char *host, const char *path, char *key, int size)
{
    char text[256];
    uint8_t address[4];
    if (zv_parse_dotted_ipv4(host, address) == 1) {
        text[0] = '\0';
        addr2name(zv_ipv4_from_bytes(address), text, sizeof text);
        text[sizeof text - 1] = '\0';
    } else {
        snprintf(text, sizeof text, "%s", host);
    }
    return RemoveOptionalArgInURL(text, (int)strlen(text), path, (int)strlen(path), key, size);
}

static void print_service(uint32_t service, int first)
{
    const char *name = "no category of the catalogue";
    if (service < ZV_SERVICE_NUMBER_COUNT) {
        int32_t code = gZvUrlFilterDefinedCatMap[service];
        if (code >= 0 && code < ZV_CATEGORY_COUNT) name = gZvUrlFilterCatName[code];
    }
    printf("%s%s (service 0x%02x)", first ? "" : ", ", name, (unsigned)service);
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: zvcheck CLIENT URL\n");
        return USAGE_ERROR;
    }
    struct in_addr client;
    if (inet_pton(AF_INET, argv[1], &client) != 1) {
        fprintf(stderr, "zvcheck: %s is not a dotted IPv4 address\n", argv[1]);
        return USAGE_ERROR;
    }
    char host[256], port[8];
    const char *path;
    if (split_url(argv[2], host, sizeof host, port, sizeof port, &path) != 0) {
        fprintf(stderr, "zvcheck: %s is not an http or https URL with a host\n", argv[2]);
        return USAGE_ERROR;
    }

    struct UrlFilterConfig copy;
    if (CopyUrlConfToLocal(&copy) != 0) {
        fprintf(stderr, "zvcheck: the published settings cannot be read\n");
        return USAGE_ERROR;
    }
    memcpy(&UrlFilterConfig, &copy, sizeof copy);
    const struct UrlFilterConfig *c = &UrlFilterConfig;

    /* Everything about the client is read before the decision, which may
     * end its login. */
    uint32_t address = client.s_addr;
    uint8_t mac[6];
    ClientRecord record;
    int known = IP_MAC(&address, mac) == 0 && zvci_GetClient(mac, &record) == 0;
    printf("client:     %s", argv[1]);
    if (known) {
        char text[19];
        printf(" (hardware %s\"%s\")\n", zv_mac_to_text(mac, text), record.host_name);
    } else {
        printf(" (not in the client table)\n");
    }
    printf("request:    host %s, port %s, path %s\n", host, port, path);

    const char *name = "";
    int16_t index = 0;
    if (!c->url_filter_enable) {
        printf("mode:       filtering off\n");
    } else if (c->per_user_setting) {
        printf("mode:       per-user\n");
        if (known && record.user_name[0]) {
            name = record.user_name;
            index = record.user_index;
            printf("user:       %s (index %d), logged in %ld s ago, ", name, index,
                   (long)(time(NULL) - record.login_time));
            if (record.login_limited)
                printf("fixed-time login of %d s\n", record.login_duration);
            else
                printf("ends after %d s without use (idle %ld s)\n", c->idle_timeout,
                       (long)(time(NULL) - record.last_access_time));
        } else {
            printf("user:       nobody logged in\n");
        }
    } else {
        printf("mode:       global (the default profile for every device)\n");
        printf("user:       none (global mode)");
        if (known && record.bypass_active) {
            if (record.login_duration == 0)
                printf(", filtering paused without end");
            else
                printf(", filtering paused, %ld s left", (long)(record.bypass_end_time - time(NULL)));
        }
        printf("\n");
    }
    if (c->url_filter_enable && (!c->per_user_setting || name[0])) {
        FilterProfile profile;
        zv_get_filter_profile(name, index, c, &profile);
        int own = name[0] && index >= 0 && index < ZV_USER_COUNT;
        int selected = 0;
        for (int i = 0; i < ZV_CATEGORY_COUNT; ++i) selected += profile.category_flags[i] == 1;
        printf("schedule:   %s%s, filtering %s now; %d categories blocked\n", own ? name : "the default profile",
               own ? "'s own" : "'s", zv_is_now_in_time_setting(profile.schedule) ? "active" : "not active",
               selected);
    }

    /* Whether the cache holds the answer, asked before the decision. */
    char key[ZV_CACHE_KEY_SIZE];
    uint16_t cached_rating, cached[4];
    int keyed = cache_key(host, path, key, sizeof key) == 0;
    int hit = keyed && zvQueryUrlCache(c->url_cache_size, key, c->url_cache_expire_time, &cached_rating, cached) == 0;

    /* A result the decision leaves untouched was decided before rating. */
    RatingResult result;
    memset(&result, 0xA5, sizeof result);
    RatingResult untouched = result;
    int code = zvUrlFilterCheck(address, path, host, port, &result);
    int rated = memcmp(&result, &untouched, sizeof result) != 0;

    printf("decision:   %d %s\n", code, meaning(code));
    int failed = rated && (uint32_t)result.categories[0] == (uint32_t)untouched.categories[0];
    printf("categories: ");
    if (!rated) {
        printf("not rated\n");
    } else if (failed) {
        printf("unknown: the rating failed\n");
    } else if (result.categories[0] == 0) {
        printf("none\n");
    } else {
        for (int i = 0; i < 4 && (i == 0 || result.categories[i] != 0); ++i)
            print_service((uint32_t)result.categories[i] & 0xFFFFu, i == 0);
        printf("\n");
        if (code == 2 || code == 4 || code == 5) {
            printf("blocked by: ");
            print_service(result.blk_c & 0xFFFFu, 1);
            printf("\n");
        }
    }
    if (!rated)
        printf("cache:      not consulted (decided before any rating)\n");
    else if (failed)
        printf("cache:      not in the cache; the rating service gave no usable answer (deny_on_error decides)\n");
    else if (hit)
        printf("cache:      answered from the cache (key %s)\n", key);
    else
        printf("cache:      not in the cache: rated by the rating service%s\n",
               keyed ? "" : " (key too long to cache)");
    return code;
}
