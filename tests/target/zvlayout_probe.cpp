// zvlayout_probe: publishes or dumps the three shared blocks field by
// field, so that two builds of the library (the host's and the router's)
// can be checked to read exactly the same bytes on one kernel.
//
//   zvlayout_probe publish    fills the configuration record, the
//                             statistics block and the cache
//   zvlayout_probe dump       prints every field of all three
#include "zvfilter.h"

#include <stdio.h>
#include <string.h>

namespace {

struct Field {
    const char *name;
    size_t offset;
    size_t size;
};

#define ZV_FIELD(f) {#f, offsetof(struct UrlFilterConfig, f), sizeof(((struct UrlFilterConfig *)nullptr)->f)}
constexpr Field kConfFields[] = {
    ZV_FIELD(vendor_id),       ZV_FIELD(second_id),         ZV_FIELD(user_id),
    ZV_FIELD(origin_protocol), ZV_FIELD(url_filter_host),   ZV_FIELD(url_filter_enable),
    ZV_FIELD(url_filter_host_port), ZV_FIELD(drtr_mode),    ZV_FIELD(deny_on_error),
    ZV_FIELD(url_cache_size),  ZV_FIELD(url_cache_expire_time), ZV_FIELD(url_rating_timeout),
    ZV_FIELD(proxy_enable),    ZV_FIELD(proxy_host),        ZV_FIELD(proxy_port),
    ZV_FIELD(proxy_username),  ZV_FIELD(proxy_password),    ZV_FIELD(idle_timeout),
    ZV_FIELD(per_user_setting), ZV_FIELD(default_profile),  ZV_FIELD(hw_vendor_id),
    ZV_FIELD(box_ip),
};
#undef ZV_FIELD

void print_hex(const char *name, size_t offset, const void *data, size_t size)
{
    printf("%s@%zu:", name, offset);
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < size; ++i) printf("%02x", p[i]);
    printf("\n");
}

const char *const kKeys[] = {"www.alpha.example/a", "beta.example/b", "10.0.0.5/c", "Zed.example/",
                             "www.b"};

int publish()
{
    struct UrlFilterConfig c;
    memset(&c, 0, sizeof c);
    strcpy(c.vendor_id, "VENDOR-01");
    strcpy(c.second_id, "second-02");
    strcpy(c.user_id, "user-03");
    strcpy(c.origin_protocol, "0");
    strcpy(c.url_filter_host, "rating.zvguard.example");
    c.url_filter_enable = 1;
    c.url_filter_host_port = 10080;
    c.drtr_mode = 1;
    c.deny_on_error = 1;
    c.url_cache_size = 65535;
    c.url_cache_expire_time = 259200;
    c.url_rating_timeout = 120;
    c.proxy_enable = 1;
    strcpy(c.proxy_host, "proxy.zvguard.example");
    c.proxy_port = 3128;
    strcpy(c.proxy_username, "pu");
    strcpy(c.proxy_password, "pp");
    c.idle_timeout = 43200;
    c.per_user_setting = 1;
    c.default_profile.category_flags[51] = 1;
    zv_category_flags_to_list(c.default_profile.service_list, c.default_profile.category_flags);
    c.default_profile.schedule[41] = 0x01;
    for (int u = 0; u < ZV_USER_COUNT; ++u) {
        UrlFilterUser &user = c.users[u];
        snprintf(user.name, sizeof user.name, "kid-%d", u);
        user.status = static_cast<uint16_t>(u % 2);
        user.profile.category_flags[u * 5] = 1;
        zv_category_flags_to_list(user.profile.service_list, user.profile.category_flags);
        user.profile.schedule[u * 4] = static_cast<uint8_t>(0x80u >> (u % 8));
    }
    strcpy(c.hw_vendor_id, "USS1003002");
    strcpy(c.box_ip, "192.168.100.254");
    if (CopyLocalToUrlConf(&c) != 0) {
        fprintf(stderr, "publishing the configuration record failed\n");
        return 1;
    }

    for (uint32_t s = 0; s < 100; ++s) {
        uint16_t flags[ZV_CATEGORY_COUNT] = {};
        for (int k = 0; k < ZV_CATEGORY_COUNT; k += 2) flags[k] = 1;
        int16_t index = static_cast<int16_t>(static_cast<int>(s % 11) - 1);
        for (uint32_t r = 0; r <= s % 3; ++r)
            zvAddUrlFilterStatisticCount(s, gZvUrlFilterDefinedCatMap, flags, index < 0 ? "" : "kid", index);
    }

    if (zvUrlCacheInit(7) != 0) {
        fprintf(stderr, "initialising the cache failed\n");
        return 1;
    }
    for (unsigned k = 0; k < sizeof kKeys / sizeof kKeys[0]; ++k) {
        uint16_t cats[4] = {static_cast<uint16_t>(k), static_cast<uint16_t>(0x27 + k), 0xABCD, 0};
        zvUrlCacheAddNode(7, kKeys[k], 3600, static_cast<int>(0x1000 + k), cats);
    }
    return 0;
}

int dump()
{
    struct UrlFilterConfig c;
    memset(&c, 0xEE, sizeof c);
    if (CopyUrlConfToLocal(&c) != 0) {
        fprintf(stderr, "reading the configuration record failed\n");
        return 1;
    }
    for (const Field &f : kConfFields)
        print_hex(f.name, f.offset, reinterpret_cast<const char *>(&c) + f.offset, f.size);
    for (int u = 0; u < ZV_USER_COUNT; ++u) {
        char name[32];
        snprintf(name, sizeof name, "users[%d]", u);
        print_hex(name, offsetof(struct UrlFilterConfig, users) + sizeof(UrlFilterUser) * static_cast<size_t>(u),
                  &c.users[u], sizeof c.users[u]);
    }

    static StatisticsBlock stats;
    if (!zvGetURLStatisticCount(&stats, sizeof stats)) {
        fprintf(stderr, "reading the statistics failed\n");
        return 1;
    }
    print_hex("global_counts", offsetof(StatisticsBlock, global_counts), stats.global_counts,
              sizeof stats.global_counts);
    for (int u = 0; u < ZV_USER_COUNT; ++u) {
        char name[32];
        snprintf(name, sizeof name, "user_counts[%d]", u);
        print_hex(name, offsetof(StatisticsBlock, user_counts) + sizeof stats.user_counts[0] * static_cast<size_t>(u),
                  stats.user_counts[u], sizeof stats.user_counts[u]);
    }

    for (unsigned k = 0; k < sizeof kKeys / sizeof kKeys[0]; ++k) {
        uint16_t rating = 0;
        uint16_t cats[4] = {};
        int r = zvQueryUrlCache(7, kKeys[k], 3600, &rating, cats);
        printf("cache[%s]: %d rating=%04x cats=%04x,%04x,%04x,%04x\n", kKeys[k], r, rating, cats[0], cats[1],
               cats[2], cats[3]);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "publish") == 0) return publish();
    if (argc == 2 && strcmp(argv[1], "dump") == 0) return dump();
    fprintf(stderr, "usage: zvlayout_probe publish|dump\n");
    return 2;
}
