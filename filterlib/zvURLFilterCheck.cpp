/*
 * zvURLFilterCheck - the allow/block decision for one web request of a LAN
 * client (module zvURLFilter, decision half; the category tables live in
 * zvURLFilter.cpp).
 *
 * What it promises:
 *   - It reads only the process's own copy UrlFilterConfig; it never takes
 *     the configuration lock and never writes the copy.
 *   - It takes no lock of its own and holds none across the remote rating:
 *     the cache and the statistics block guard themselves, one operation
 *     at a time, so a decision never holds two locks.
 *   - Path, host and port are untrusted: any length, any bytes. Every text
 *     the decision builds goes into a fixed buffer of its own (host text
 *     255 characters, cache key 79) and is cut or refused, never overrun.
 *     The client record is untrusted too: its user name is read within its
 *     field, and a user index outside -1..9 is never used to index the
 *     profiles or the counters.
 *   - Its lasting effects are the login state it writes back to the client
 *     table (a logout, a fresh last access time, the end of a pause), the
 *     cache entries it adds and the counts it makes. Nothing is printed.
 *
 * Results: 1 allow; 2 blocked in global mode; 4 blocked for an idle-limited
 * user, 5 for a user with a fixed-time login; 6 nobody logged in at the
 * client; 7 fixed-time login ran out; 8 idle login ran out.
 */
#include "zvfilter.h"
#include "zv_internal.h"
#include "zvClientInfo.h"
#include "zvbudget.h"
#include "zvsitelist.h"

#include <string.h>
#include <strings.h>
#include <time.h>

#include <limits.h>

namespace {

/* The system's own online services: a request to one of these is always
 * allowed, so that the box can reach its rating service, dashboard and
 * updates even for a user whose profile would block them. The list is one
 * text of host names separated by ";". */
#define ZV_SERVICE_HOSTS                                                                   \
    ZV_RATING_HOST_DEFAULT ";"                                                             \
    "dashboard.zvguard.example;"                                                           \
    "update.zvguard.example;"                                                              \
    "download.zvguard.example;"                                                            \
    "account.zvguard.example;"                                                             \
    "login.zvguard.example;"                                                               \
    "license.zvguard.example;"                                                             \
    "support.zvguard.example;"                                                             \
    "status.zvguard.example;"                                                              \
    "api.zvguard.example;"                                                                 \
    "www.zvguard.example"

/* Entries of the list: no empty entry and no separator at either end. */
constexpr int count_service_hosts(const char *list)
{
    if (*list == '\0' || *list == ';') return -1;
    int count = 1;
    char previous = '\0';
    for (; *list; previous = *list, ++list) {
        if (*list != ';') continue;
        if (previous == ';') return -1;
        ++count;
    }
    return previous == ';' ? -1 : count;
}

constexpr char kServiceHosts[] = ZV_SERVICE_HOSTS;
static_assert(count_service_hosts(kServiceHosts) == 11, "eleven service hosts");

constexpr int kHostTextSize = 256;  /* host name or dotted form, 255 characters */
constexpr int kCacheKeySize = ZV_CACHE_KEY_SIZE; /* key of at most 79 characters */
constexpr int kStaticFile = 0;

int32_t now_seconds() { return static_cast<int32_t>(time(nullptr)); }

/* The user index the configuration's profiles and the counters cover:
 * 0..9 for a configured user, -1 for the default profile and the global
 * counters. Anything else from the client table is treated as "no valid
 * user profile" and filtered like the default case. */
int16_t usable_user_index(int16_t index)
{
    return (index >= -1 && index < ZV_USER_COUNT) ? index : static_cast<int16_t>(-1);
}

/* A service host matches when the host begins with it (in any letter case)
 * and the entry is the whole host name: the host may go on only with a
 * port (":...") or the root dot of a fully qualified name. A longer name
 * such as "<service host>.elsewhere.example" is somebody else's site and
 * is filtered like any other. */
bool is_service_host(const char *host)
{
    const char *entry = zvServiceHostList;
    while (*entry) {
        const char *end = strchr(entry, ';');
        size_t n = end ? static_cast<size_t>(end - entry) : strlen(entry);
        if (n && strncasecmp(host, entry, n) == 0) {
            const char *rest = host + n;
            if (*rest == '.') ++rest;
            if (*rest == '\0' || *rest == ':') return true;
        }
        if (!end) break;
        entry = end + 1;
    }
    return false;
}

bool profile_selects_nothing(const FilterProfile &profile)
{
    for (uint16_t flag : profile.category_flags)
        if (flag != 0) return false;
    return true;
}

int text_length(const char *text)
{
    size_t n = strlen(text);
    return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

/* The path as the rating service and the cache see it: an absolute
 * request path "http://<site>/rest" loses its scheme and site, and one
 * with no "/" after the site is the empty path. */
const char *relative_path(const char *path)
{
    if (strncmp(path, "http://", 7) != 0) return path;
    const char *slash = strchr(path + 7, '/');
    return slash ? slash : "";
}

/* Who the request is decided for, as the login or pause check found it. */
struct Requester {
    char user_name[sizeof(ClientRecord::user_name)]; /* empty: default profile, global counts */
    int16_t user_index;
    int16_t login_limited;
    bool per_user;
    bool mac_known;
    uint8_t mac[6];
};

int block_code(const Requester &who)
{
    if (!who.per_user) return ZV_DECISION_BLOCK_GLOBAL;
    return who.login_limited ? ZV_DECISION_BLOCK_USER_FIXED : ZV_DECISION_BLOCK_USER_IDLE;
}

void log_out(ClientRecord *record)
{
    record->user_name[0] = '\0';
    zvci_SetParental(record, record->user_name);
}

/* Per-user mode: 0 when a user is logged in and may go on (who filled),
 * else the login code to return. */
int check_login(uint32_t client_address, const struct UrlFilterConfig &config, Requester *who)
{
    uint8_t mac[6];
    ClientRecord record;
    if (IP_MAC(&client_address, mac) != 0) return ZV_DECISION_NO_LOGIN;
    memcpy(who->mac, mac, sizeof mac);
    who->mac_known = true;
    if (zvci_GetClient(mac, &record) != 0) return ZV_DECISION_NO_LOGIN;
    if (record.user_name[0] == '\0') return ZV_DECISION_NO_LOGIN;

    int32_t now = now_seconds();
    who->login_limited = record.login_limited;

    if (record.login_limited != 0) {
        /* Fixed-time login: it runs out login_duration seconds after it
         * began; 0 never runs out. The record is not written. */
        int64_t since_login = static_cast<int64_t>(now) - record.login_time;
        if (record.login_duration != 0 && record.login_duration < since_login) {
            log_out(&record);
            return ZV_DECISION_LOGIN_EXPIRED;
        }
    } else {
        /* Idle-limited login: compared unsigned, so a last access time in
         * the future (the clock was set back) reads as a very long idle
         * time and ends the login rather than keeping it for ever. */
        uint32_t idle = static_cast<uint32_t>(now) - static_cast<uint32_t>(record.last_access_time);
        if (static_cast<uint32_t>(config.idle_timeout) < idle) {
            log_out(&record);
            return ZV_DECISION_LOGIN_IDLE;
        }
    }

    zv::copy_field(who->user_name, sizeof who->user_name, record.user_name);
    who->user_index = usable_user_index(record.user_index);

    if (record.login_limited == 0) {
        record.last_access_time = now;
        zvci_SetParental(&record, record.user_name);
    }
    return 0;
}

/* Global mode: true when a pause of filtering recorded for the client
 * allows the request at once. A pause that is over is cleared. */
bool pause_allows(uint32_t client_address, Requester *who)
{
    uint8_t mac[6];
    ClientRecord record;
    if (IP_MAC(&client_address, mac) != 0) return false;
    memcpy(who->mac, mac, sizeof mac);
    who->mac_known = true;
    if (zvci_GetClient(mac, &record) != 0) return false;
    if (record.bypass_active == 0) return false;

    int32_t now = now_seconds();
    if (record.login_duration == 0) return true;
    if (now < record.bypass_end_time) return true;
    record.bypass_active = 0;
    zvci_SetParental(&record, record.user_name);
    return false;
}

/* Counts one rated request (unless count is false) and returns the
 * decision for its service numbers (outcome 0 or 1 of the rating). */
int test_categories(const uint16_t (&services)[4], const FilterProfile &profile, const Requester &who,
                    RatingResult *result, bool count)
{
    if (services[0] == 0) return ZV_DECISION_ALLOW;

    for (int i = 0; i < 4; ++i) {
        uint16_t service = services[i];
        if (i > 0 && service == 0) break;
        if (service >= ZV_SERVICE_NUMBER_COUNT) continue;
        int32_t code = gZvUrlFilterDefinedCatMap[service];
        if (code < 0 || code >= ZV_CATEGORY_COUNT) continue;
        if (profile.category_flags[code] == 1) {
            result->blk_c = service;
            if (count)
                zvAddUrlFilterStatisticCount(service, gZvUrlFilterDefinedCatMap, profile.category_flags,
                                             who.user_name, who.user_index);
            return block_code(who);
        }
    }
    if (count)
        zvAddUrlFilterStatisticCount(services[0], gZvUrlFilterDefinedCatMap, profile.category_flags,
                                     who.user_name, who.user_index);
    return ZV_DECISION_ALLOW;
}

/* Rates the request remotely. Returns the outcome (1 rated, 0 unrated,
 * -1 failed) and fills the working service numbers; 2 stands for "the
 * rating server could not be resolved", which allows. */
constexpr int kServerUnresolved = 2;

int rate_remotely(const struct UrlFilterConfig &config, const char *host_text, const char *port,
                  const char *path, int path_length, RatingResult *result, uint16_t (&services)[4],
                  uint16_t *rating)
{
    /* Own terminated copies of the configuration's texts, so that a damaged
     * copy can never make the client read past a field. */
    char vendor_id[sizeof config.vendor_id];
    char second_id[sizeof config.second_id];
    char user_id[sizeof config.user_id];
    char protocol[sizeof config.origin_protocol];
    char server_host[sizeof config.url_filter_host];
    char proxy_host[sizeof config.proxy_host];
    zv::copy_field(vendor_id, sizeof vendor_id, config.vendor_id);
    zv::copy_field(second_id, sizeof second_id, config.second_id);
    zv::copy_field(user_id, sizeof user_id, config.user_id);
    zv::copy_field(protocol, sizeof protocol, config.origin_protocol);
    zv::copy_field(server_host, sizeof server_host, config.url_filter_host);
    zv::copy_field(proxy_host, sizeof proxy_host, config.proxy_host);

    uint32_t server_addr = 0;
    if (name2addr(config.proxy_enable ? proxy_host : server_host, &server_addr) != 0)
        return kServerUnresolved;

    RatingRequest request;
    memset(&request, 0, sizeof request);
    request.vendor_id = vendor_id;
    request.second_id = second_id;
    request.user_id = user_id;
    request.extra_segment = "-";
    request.site_host_len = static_cast<uint32_t>(strlen(host_text));
    request.site_host = host_text;
    request.site_port_len = port ? static_cast<uint32_t>(text_length(port)) : 0;
    request.site_port = port;
    request.protocol = protocol;
    request.drtr_mode = config.drtr_mode;
    request.server_host = server_host;
    request.server_addr = &server_addr;
    request.server_port = config.url_filter_host_port;
    request.path_len = path_length;
    request.path = path;

    int outcome = zv_url_filter_zvufsaci_cmr(&request, result, &config);
    if (result->blk_c >= 100) outcome = -1;
    if (outcome != 0 && outcome != 1) outcome = -1;

    *rating = static_cast<uint16_t>(result->blk_c);
    for (int i = 0; i < 4; ++i) services[i] = static_cast<uint16_t>(result->categories[i]);
    return outcome;
}

} // namespace

extern "C" {

const char zvServiceHostList[] = ZV_SERVICE_HOSTS;

/*
 * Which schedule governs a logged-in user: the user's own. Parents edit a
 * schedule per user on the settings page, and a user's profile is that
 * user's categories together with that user's hours; taking the default
 * profile's schedule instead would make every per-user schedule a setting
 * without effect. The default profile's schedule governs the default
 * (global) case and a user index of -1.
 *
 * A user index outside -1..9 never indexes the configuration: the copy is
 * then the default profile, as for an empty user name.
 */
void zv_get_filter_profile(const char *user_name, int16_t user_index, const struct UrlFilterConfig *config,
                           FilterProfile *out)
{
    if (!config || !out) return;
    if (!user_name || user_name[0] == '\0' || user_index < 0 || user_index >= ZV_USER_COUNT) {
        memcpy(out, &config->default_profile, sizeof *out);
        return;
    }
    memcpy(out, &config->users[user_index].profile, sizeof *out);
}

int zv_parse_dotted_ipv4(const char *text, uint8_t *out)
{
    if (!text || !out) return 0;
    uint8_t bytes[4];
    int part = 0;   /* index of the part being read */
    int digits = 0; /* digits of that part */
    int value = 0;
    for (const char *p = text;; ++p) {
        char c = *p;
        if (c >= '0' && c <= '9') {
            if (++digits > 3) return 0;
            value = value * 10 + (c - '0');
            continue;
        }
        if (c != '.' && c != '\0') return 0;
        if (value >= 256) return 0;
        bytes[part] = static_cast<uint8_t>(value);
        if (c == '\0') {
            if (part != 3) return 0;
            memcpy(out, bytes, sizeof bytes);
            return 1;
        }
        if (part == 3) return 0; /* a fourth "." */
        ++part;
        digits = 0;
        value = 0;
    }
}

uint32_t zv_ipv4_from_bytes(const uint8_t *bytes)
{
    uint32_t address = 0;
    if (bytes) memcpy(&address, bytes, sizeof address);
    return address;
}

int RemoveOptionalArgInURL(const char *host, int host_length, const char *path, int path_length, char *out,
                           int capacity)
{
    if (!out || capacity <= 0) return 1;
    out[0] = '\0';
    if (!host) host_length = 0;
    if (!path) path_length = 0;
    if (host_length < 0) host_length = 0;
    if (path_length < 0) path_length = 0;
    if (host_length > capacity - 1) return 1;

    int n = 0;
    for (int i = 0; i < host_length && host[i] != '\0'; ++i) out[n++] = host[i];
    for (int i = 0; i < path_length && path[i] != '\0' && path[i] != '?'; ++i) {
        if (n + 1 >= capacity) {
            out[0] = '\0';
            return 1;
        }
        out[n++] = path[i];
    }
    out[n] = '\0';
    return 0;
}

char *zv_mac_to_text(const uint8_t *mac, char *out)
{
    if (!out) return out;
    zv::TextBuilder text(out, 19);
    if (!mac) return out;
    for (int i = 0; i < 6; ++i) text.appendf("%02X%c", mac[i], i < 5 ? '-' : ' ');
    return out;
}

int zvUrlFilterApplies(uint32_t client_address)
{
    const struct UrlFilterConfig &config = UrlFilterConfig;
    if (config.url_filter_enable == 0) return 0;
    Requester who;
    memset(&who, 0, sizeof who);
    who.per_user = config.per_user_setting != 0;
    if (who.per_user) {
        int code = check_login(client_address, config, &who);
        if (code != 0) return code;
    } else {
        if (pause_allows(client_address, &who)) return 0;
        who.user_name[0] = '\0';
        who.user_index = 0;
    }
    FilterProfile profile;
    zv_get_filter_profile(who.user_name, who.user_index, &config, &profile);
    if (profile_selects_nothing(profile)) return 0;
    if (zv_is_now_in_time_setting(profile.schedule) == 0) return 0;
    return block_code(who);
}

} // extern "C"

namespace {

/*
 * The whole decision. With `quick`, nothing waits on the network: where
 * the decision would name a dotted host by reverse lookup or ask the
 * rating service (a URL that is not in the cache), it stops before any
 * side effect of the rating (no count, no cache entry) and answers
 * ZV_DECISION_NEEDS_RATING, so that the caller can ask again without
 * `quick` where a slow answer holds nobody else up.
 */
int decide(uint32_t client_address, const char *path, const char *host, const char *port, RatingResult *result,
           bool quick, const ZvSiteLists *lists, const ZvBudgetRules *budgets, Requester &who,
           ZvDecisionNote &note)
{
    const struct UrlFilterConfig &config = UrlFilterConfig;
    RatingResult scratch;
    memset(&scratch, 0, sizeof scratch);
    if (!result) result = &scratch;
    if (!path) path = "";
    if (!host) host = "";

    /* 1. Filtering off. */
    if (config.url_filter_enable == 0) return ZV_DECISION_ALLOW;

    /* 2, 3. Who is asking: a logged-in user, or the default case. */
    who.per_user = config.per_user_setting != 0;
    if (who.per_user) {
        int code = check_login(client_address, config, &who);
        if (code != 0) {
            note.how = ZV_HOW_LOGIN;
            return code;
        }
    } else {
        if (pause_allows(client_address, &who)) {
            note.how = ZV_HOW_PAUSE;
            return ZV_DECISION_ALLOW;
        }
        who.user_name[0] = '\0';
        who.user_index = 0;
    }
    note.profile = who.user_name[0] != '\0' && who.user_index >= 0 ? who.user_index : -1;

    /* 4. The system's own services. */
    if (is_service_host(host)) return ZV_DECISION_ALLOW;

    /* The profile's time budgets, unless the host is a device's own upkeep
     * (updates, push, time, connectivity checks), which never costs time.
     * An allowed request notes the budgets it falls in for the daemon's
     * count; one in the scope of a spent budget is refused like a block. */
    if (budgets && (!budgets->any || zv_budget_is_background(budgets, host))) budgets = nullptr;
    bool category_budget = false;
    for (int i = 0; budgets && i < ZV_BUDGET_MAX; ++i) {
        const ZvBudget *b = zv_budget_get(budgets, note.profile, i);
        category_budget = category_budget || (b && !b->all_web);
    }
    auto budget_gate = [&](const int32_t *codes, int count) -> int {
        if (!budgets) return 0;
        unsigned mask = zv_budget_scope_mask(budgets, note.profile, codes, count);
        if (!mask) return 0;
        unsigned spent = zv_budget_spent_mask(budgets, note.profile, zv_budget_wall_now()) & mask;
        if (!spent) {
            note.budget_mask = static_cast<uint8_t>(mask);
            return 0;
        }
        int index = 0;
        while (!(spent & (1u << index))) ++index;
        note.budget_spent = static_cast<int8_t>(index);
        note.how = ZV_HOW_BUDGET;
        return block_code(who);
    };

    /* The parents' own lists of the profile: blocked at any hour, or
     * allowed without a rating; neither is counted. */
    if (zv_site_lists_match(lists, note.profile, ZV_SITE_BLOCK, host, path) >= 0) {
        note.how = ZV_HOW_LIST_BLOCK;
        return block_code(who);
    }
    if (zv_site_lists_match(lists, note.profile, ZV_SITE_ALLOW, host, path) >= 0) {
        note.how = ZV_HOW_LIST_ALLOW;
        if (int refused = budget_gate(nullptr, 0)) return refused;
        return ZV_DECISION_ALLOW;
    }

    /* 5-7. The profile in force, and whether it filters anything now. A
     * profile that filters nothing now still has its request rated when a
     * budget of categories must know them; nothing is then blocked by
     * category and nothing counted. */
    FilterProfile profile;
    zv_get_filter_profile(who.user_name, who.user_index, &config, &profile);
    bool filtering = !profile_selects_nothing(profile) && zv_is_now_in_time_setting(profile.schedule) != 0;
    if (!filtering && !category_budget) {
        if (int refused = budget_gate(nullptr, 0)) return refused;
        return ZV_DECISION_ALLOW;
    }
    if (!filtering) memset(profile.category_flags, 0, sizeof profile.category_flags);

    /* 8. The path relative to the site. */
    const char *site_path = relative_path(path);
    int path_length = text_length(site_path);

    /* 9. The host text: a dotted address is named by reverse lookup (or
     * keeps its dotted form); any other host is cut to 255 characters. */
    char host_text[kHostTextSize];
    uint8_t address[4];
    if (zv_parse_dotted_ipv4(host, address) == 1) {
        if (quick) {
            if (zv_url_filter_zvufsaci_check_mimetype(site_path, path_length) == kStaticFile)
                return budget_gate(nullptr, 0) ? block_code(who) : ZV_DECISION_ALLOW;
            return ZV_DECISION_NEEDS_RATING;
        }
        host_text[0] = '\0';
        addr2name(zv_ipv4_from_bytes(address), host_text, sizeof host_text);
        host_text[sizeof host_text - 1] = '\0';
    } else {
        zv::copy_field(host_text, sizeof host_text, host);
    }

    /* 10. Static files are never rated. */
    if (zv_url_filter_zvufsaci_check_mimetype(site_path, path_length) == kStaticFile)
        return budget_gate(nullptr, 0) ? block_code(who) : ZV_DECISION_ALLOW;

    /* 11. The cache key: host text and path up to the query. */
    char key[kCacheKeySize];
    bool keyed = RemoveOptionalArgInURL(host_text, text_length(host_text), site_path, path_length, key,
                                        sizeof key) == 0;

    uint16_t services[4] = {0, 0, 0, 0};
    uint16_t rating = 0;
    int outcome = -1;
    bool cached = false;

    /* 12. A fresh cache entry answers a URL rated before. */
    if (keyed) {
        zvDumpUrlCache(config.url_cache_size, 3);
        if (zvQueryUrlCache(config.url_cache_size, key, config.url_cache_expire_time, &rating, services) ==
            0) {
            result->blk_c = rating;
            for (int i = 0; i < 4; ++i) result->categories[i] = services[i];
            outcome = 1;
            cached = true;
        }
    }

    /* 13. Otherwise the rating service is asked, and its answer kept. */
    if (!cached && quick) return ZV_DECISION_NEEDS_RATING;
    if (!cached) {
        outcome = rate_remotely(config, host_text, port, site_path, path_length, result, services, &rating);
        if (outcome == kServerUnresolved) {
            note.how = ZV_HOW_UNRATED;
            if (int refused = budget_gate(nullptr, 0)) return refused;
            return ZV_DECISION_ALLOW;
        }
        if (outcome != -1 && keyed) {
            zvDumpUrlCache(config.url_cache_size, 0);
            zvUrlCacheAddNode(config.url_cache_size, key, config.url_cache_expire_time, rating, services);
            zvDumpUrlCache(config.url_cache_size, 1);
        }
    }

    /* 15. A failed rating allows or blocks (uncounted) by deny_on_error. */
    if (outcome == -1) {
        note.how = ZV_HOW_UNRATED;
        if (config.deny_on_error) return block_code(who);
        if (int refused = budget_gate(nullptr, 0)) return refused;
        return ZV_DECISION_ALLOW;
    }

    /* 14. The category test, counted; then the budgets of the request's
     * categories. A request refused by a spent budget is counted as
     * blocked in its category, as a block of that category would be. */
    note.how = ZV_HOW_RATED;
    if (!budgets) return test_categories(services, profile, who, result, filtering);
    int32_t codes[4];
    int ncodes = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && services[i] == 0) break;
        if (services[i] < ZV_SERVICE_NUMBER_COUNT) codes[ncodes++] = gZvUrlFilterDefinedCatMap[services[i]];
    }
    if (services[0] != 0) {
        int code = test_categories(services, profile, who, result, false);
        if (code != ZV_DECISION_ALLOW) return test_categories(services, profile, who, result, true);
    }
    if (int refused = budget_gate(codes, services[0] != 0 ? ncodes : 0)) {
        // The first of its categories that a spent budget holds is the one
        // shown and counted.
        const ZvBudget *b = zv_budget_get(budgets, note.profile, note.budget_spent);
        for (int i = 0; b && i < ncodes; ++i) {
            int32_t c = codes[i];
            if (c < 0 || c >= ZV_CATEGORY_UNUSED) continue;
            if (!b->all_web && !(b->categories[c / 32] & (1u << (c % 32)))) continue;
            uint16_t flags[ZV_CATEGORY_COUNT];
            memcpy(flags, profile.category_flags, sizeof flags);
            flags[c] = 1;
            result->blk_c = services[i];
            zvAddUrlFilterStatisticCount(services[i], gZvUrlFilterDefinedCatMap, flags, who.user_name,
                                         who.user_index);
            break;
        }
        return refused;
    }
    if (filtering && services[0] != 0)
        zvAddUrlFilterStatisticCount(services[0], gZvUrlFilterDefinedCatMap, profile.category_flags,
                                     who.user_name, who.user_index);
    return ZV_DECISION_ALLOW;
}

int decide_noted(uint32_t client_address, const char *path, const char *host, const char *port,
                 RatingResult *result, bool quick, const ZvSiteLists *lists, ZvDecisionNote *note,
                 const ZvBudgetRules *budgets = nullptr)
{
    Requester who;
    memset(&who, 0, sizeof who);
    ZvDecisionNote scratch;
    if (!note) note = &scratch;
    memset(note, 0, sizeof *note);
    note->profile = -2;
    note->how = ZV_HOW_RULE;
    note->budget_spent = -1;
    int code = decide(client_address, path, host, port, result, quick, lists, budgets, who, *note);
    if (who.mac_known) {
        memcpy(note->mac, who.mac, sizeof note->mac);
        note->mac_known = 1;
    }
    if (who.per_user) zv::copy_field(note->user_name, sizeof note->user_name, who.user_name);
    return code;
}

} // namespace

extern "C" {

int zvUrlFilterCheck(uint32_t client_address, const char *path, const char *host, const char *port,
                     RatingResult *result)
{
    return decide_noted(client_address, path, host, port, result, false, nullptr, nullptr);
}

int zvUrlFilterCheckQuick(uint32_t client_address, const char *path, const char *host, const char *port,
                          RatingResult *result)
{
    return decide_noted(client_address, path, host, port, result, true, nullptr, nullptr);
}

int zvUrlFilterCheckLists(uint32_t client_address, const char *path, const char *host, const char *port,
                          RatingResult *result, const struct ZvSiteLists *lists, ZvDecisionNote *note)
{
    return decide_noted(client_address, path, host, port, result, false, lists, note);
}

int zvUrlFilterCheckListsQuick(uint32_t client_address, const char *path, const char *host, const char *port,
                               RatingResult *result, const struct ZvSiteLists *lists, ZvDecisionNote *note)
{
    return decide_noted(client_address, path, host, port, result, true, lists, note);
}

int zvUrlFilterCheckFull(uint32_t client_address, const char *path, const char *host, const char *port,
                         RatingResult *result, const struct ZvSiteLists *lists, const struct ZvBudgetRules *budgets,
                         int quick, ZvDecisionNote *note)
{
    return decide_noted(client_address, path, host, port, result, quick != 0, lists, note, budgets);
}

} // extern "C"
