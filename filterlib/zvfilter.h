/*
 * zvfilter.h - the public interface of the filter library (libzvfilter.a).
 *
 * The filtering daemon links this library and calls, in this order:
 *   zvLoadUrlFilterConf()  to publish the settings of the store into the
 *                          shared configuration record (and its own copy),
 *   zvUrlCacheInit()       once before the first decision and whenever the
 *                          cache size changes,
 *   zvUrlFilterCheck()     once per web request of a LAN client.
 *
 * Everything here is plain C: the records are of fixed layout because other
 * processes (and other builds of this library) map the same bytes through
 * System V shared memory under the keys below. Integers are in the
 * processor's byte order; texts are zero-terminated within their field.
 *
 * Entry points marked "untrusted input" are bounded for any bytes a peer or
 * a client can send; the others take values that the library itself produced
 * or that the daemon already holds.
 */
#ifndef ZVFILTER_H
#define ZVFILTER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Shared segments and locks
 * ------------------------------------------------------------------------ */

#define ZV_STAT_SHM_KEY 1922
#define ZV_STAT_SEM_KEY 1923
#define ZV_CONF_SHM_KEY 1924
#define ZV_CONF_SEM_KEY 1925
#define ZV_CACHE_SHM_KEY 1926
#define ZV_CACHE_SEM_KEY 1927

#define ZV_STAT_SHM_SIZE 4668
#define ZV_CONF_SHM_SIZE 5280
#define ZV_CACHE_HEADER_SIZE 120
#define ZV_CACHE_NODE_SIZE 108

/* The lock handle: a local variable of each operation, filled by
 * zv_lock_create; it holds no resource of its own. */
typedef struct ShmLock {
    int32_t sem_id; /* -1 when no set was obtained */
    int32_t key;
} ShmLock;

int shm_init(int key, int size);
void *shm_attach(int id);
int shm_detach(void *address);
int shm_remove(int id);

int zv_lock_create(int key, ShmLock *lock);
int zv_lock(ShmLock *lock);
int zv_unlock(ShmLock *lock);
int zv_lock_close(ShmLock *lock);

/* Gives back a held lock and removes its semaphore set when nobody waits on
 * it. Unlike zv_unlock followed by zv_lock_close, the set is removed while
 * it is still held, so no other process can be inside the block when it
 * goes; a process that looked the set up just before sees it vanish and
 * starts over with a fresh set. Returns 0, or -1 when the set could be
 * neither removed nor unlocked. */
int zv_unlock_and_close(ShmLock *lock);

/* A lock set that also carries a publish flag (semaphore 1), for a block
 * that a writer replaces by a long copy: the flag is 1 while a writer
 * replaces the block (set without SEM_UNDO, so a writer killed halfway
 * leaves it at 1) and 0 once the block is whole again.
 *
 * zv_lock_prepare creates the set under key with that many semaphores and
 * the lock free, unless a set exists under the key already (then nothing is
 * touched); 0 when a set exists afterwards, else -1. zv_lock_create then
 * finds it as usual. A set made by a process that knows only the lock has
 * one semaphore: on it zv_publish_flag_read fails with EINVAL.
 *
 * The flag functions need the lock held. raise/lower return 0 or -1;
 * read returns the flag (0 or 1) or -1. zv_lock_remove_held removes the
 * set of a held lock whatever waits on it (a waiter's wait fails with
 * EIDRM and it looks the key up again); it returns the removal's result. */
int zv_lock_prepare(int key, int semaphores);
int zv_publish_flag_raise(ShmLock *lock);
int zv_publish_flag_lower(ShmLock *lock);
int zv_publish_flag_read(ShmLock *lock);
int zv_lock_remove_held(ShmLock *lock);

/* ------------------------------------------------------------------------
 * Category catalogue
 * ------------------------------------------------------------------------ */

#define ZV_CATEGORY_COUNT 53    /* codes 0..51 defined, 52 "Unused" */
#define ZV_CATEGORY_UNUSED 52
#define ZV_SERVICE_NUMBER_COUNT 100
#define ZV_SERVICE_LIST_SIZE 201

typedef uint16_t CategoryFlags[ZV_CATEGORY_COUNT];

extern const int32_t gZvUrlFilterDefinedCatMap[ZV_SERVICE_NUMBER_COUNT];
extern const char *const gZvUrlFilterCatName[ZV_CATEGORY_COUNT];
extern const char gZvUrlFilterAllCatList[];

/* The category code list of preset 0..4; preset 5 (custom) and any other
 * number are resolved by the caller (the loader). */
const char *zv_category_preset_list(int preset);

int zv_category_list_to_flags(uint16_t *flags, const char *list, int length);
void zv_category_flags_to_list(char *list, const uint16_t *flags);

/* ------------------------------------------------------------------------
 * Schedules
 * ------------------------------------------------------------------------ */

#define ZV_SCHEDULE_SIZE 42
typedef uint8_t ScheduleBitmap[ZV_SCHEDULE_SIZE];

int zv_convert_time(int day, int start, int end, uint8_t *bitmap);
int zv_is_now_in_time_setting(const uint8_t *bitmap);
int zv_is_range_in_time_setting(int day, int start, int end, const uint8_t *bitmap);

/* ------------------------------------------------------------------------
 * Filter configuration record (shared segment 1924, lock 1925)
 *
 *   offset  size  field
 *        0    32  vendor_id
 *       32    32  second_id
 *       64    32  user_id
 *       96     2  origin_protocol
 *       98   128  url_filter_host
 *      226     2  url_filter_enable        u16
 *      228     2  url_filter_host_port     u16
 *      230     2  drtr_mode                u16
 *      232     2  deny_on_error            u16
 *      234     2  (alignment)
 *      236     4  url_cache_size           i32
 *      240     2  reserved
 *      242     2  (alignment)
 *      244     4  url_cache_expire_time    i32
 *      248     2  url_rating_timeout       u16
 *      250     2  proxy_enable             u16
 *      252   128  proxy_host
 *      380     2  proxy_port               u16
 *      382   128  proxy_username
 *      510   128  proxy_password
 *      638   390  reserved
 *     1028     4  idle_timeout             i32
 *     1032     2  per_user_setting         u16
 *     1034   350  default_profile          FilterProfile
 *     1384  3860  users                    10 x UrlFilterUser (386 each)
 *     5244    17  hw_vendor_id
 *     5261    16  box_ip
 *     5277     3  (alignment)
 *     5280        end
 * ------------------------------------------------------------------------ */

typedef struct FilterProfile {
    uint16_t category_flags[ZV_CATEGORY_COUNT]; /*   0 */
    char service_list[ZV_SERVICE_LIST_SIZE];    /* 106 */
    uint8_t schedule[ZV_SCHEDULE_SIZE];         /* 307 */
    uint8_t pad0;                               /* 349 */
} FilterProfile;                                /* 350 */

#define ZV_USER_COUNT 10
#define ZV_USER_NAME_SIZE 33

typedef struct UrlFilterUser {
    char name[ZV_USER_NAME_SIZE]; /*  0 */
    uint8_t pad0;                 /* 33 */
    uint16_t status;              /* 34 */
    FilterProfile profile;        /* 36 */
} UrlFilterUser;                  /* 386 */

struct UrlFilterConfig {
    char vendor_id[32];
    char second_id[32];
    char user_id[32];
    char origin_protocol[2];
    char url_filter_host[128];
    uint16_t url_filter_enable;
    uint16_t url_filter_host_port;
    uint16_t drtr_mode;
    uint16_t deny_on_error;
    uint16_t pad0;
    int32_t url_cache_size;
    uint16_t reserved0;
    uint16_t pad1;
    int32_t url_cache_expire_time;
    uint16_t url_rating_timeout;
    uint16_t proxy_enable;
    char proxy_host[128];
    uint16_t proxy_port;
    char proxy_username[128];
    char proxy_password[128];
    uint8_t reserved1[390];
    int32_t idle_timeout;
    uint16_t per_user_setting;
    FilterProfile default_profile;
    UrlFilterUser users[ZV_USER_COUNT];
    char hw_vendor_id[17];
    char box_ip[16];
    uint8_t pad2[3];
};

/* The process's own copy of the shared record. The type is always written
 * "struct UrlFilterConfig": the plain name is this object. */
extern struct UrlFilterConfig UrlFilterConfig;

/* Refreshes a copy from the shared record: 0, or -1 with the destination
 * untouched when the record cannot be reached or was left half-written by
 * a writer killed while copying it (until the next complete load). */
int CopyUrlConfToLocal(struct UrlFilterConfig *destination);
/* Replaces the shared record whole: 0, or -1. */
int CopyLocalToUrlConf(const struct UrlFilterConfig *source);
void zvGetUserOptionList(char *buffer, unsigned int size);
int zv_append_option(char *buffer, unsigned int size, const char *value);

/* ------------------------------------------------------------------------
 * Configuration loader
 * ------------------------------------------------------------------------ */

/* The configuration key of the second identity string and its default. */
#define ZV_SECOND_ID_KEY "second_id"
#define ZV_SECOND_ID_DEFAULT "zvguard-1"
/* The built-in rating service host. */
#define ZV_RATING_HOST_DEFAULT "rating.zvguard.example"

int zvLoadUrlFilterConf(const char *path);

int zv_conf_get_string(char *field, const char *value, const char *default_text, int field_size);
int zv_conf_get_int(int32_t *field, const char *value, int32_t minimum, int32_t maximum,
                    int32_t default_value);
int zv_conf_get_ushort(uint16_t *field, const char *value, uint16_t minimum, uint16_t maximum,
                       uint16_t default_value);
int zv_conf_get_number_text(char *field, const char *value, int32_t minimum, int32_t maximum,
                            const char *default_text, int field_size);

/* ------------------------------------------------------------------------
 * Rating cache (shared segment 1926, lock 1927)
 *
 *   header (120 bytes):  0 buckets[27]   108 lru_head   112 lru_tail
 *                        116 free_head
 *   node k at 120 + 108 k:
 *       0 key[80]  80 expire_time  84 rating  86 categories[4]
 *      94 reserved  96 chain_next  100 lru_next  104 lru_prev
 * Links are byte offsets from the start of the segment; 0 means none.
 * ------------------------------------------------------------------------ */

#define ZV_CACHE_BUCKETS 27
#define ZV_CACHE_KEY_SIZE 80

typedef struct UrlCacheHeader {
    int32_t buckets[ZV_CACHE_BUCKETS];
    int32_t lru_head;
    int32_t lru_tail;
    int32_t free_head;
} UrlCacheHeader;

typedef struct UrlCacheNode {
    char key[ZV_CACHE_KEY_SIZE];
    int32_t expire_time;
    uint16_t rating;
    uint16_t categories[4];
    uint16_t reserved;
    int32_t chain_next;
    int32_t lru_next;
    int32_t lru_prev;
} UrlCacheNode;

int zvUrlCacheInit(int n);
int zvUrlCacheAddNode(int n, const char *key, int lifetime, int rating, const uint16_t *categories);
int zvQueryUrlCache(int n, const char *key, int lifetime, uint16_t *rating, uint16_t *categories);
int zvDumpUrlCache(int n, int tag);

/* ------------------------------------------------------------------------
 * Rating client
 * ------------------------------------------------------------------------ */

typedef struct RatingRequest {
    const char *vendor_id;
    const char *second_id;
    const char *user_id; /* may be null: "-" */
    const char *extra_segment;
    uint32_t site_host_len;
    const char *site_host;
    uint32_t site_port_len;
    const char *site_port; /* may be null: "80" */
    const char *protocol;
    uint32_t drtr_mode;
    const char *server_host;
    const uint32_t *server_addr; /* IPv4, network byte order */
    uint16_t server_port;
    int32_t path_len;
    const char *path;
} RatingRequest;

typedef struct RatingResult {
    int32_t status;
    uint32_t code;
    uint32_t reserved0;
    uint32_t reserved1;
    uint32_t dom_t;
    uint32_t blk_c;
    int32_t categories[4];
    uint32_t reserved2;
    uint32_t reserved3;
} RatingResult;

/* Untrusted input: the reply read from the network. */
int zv_url_filter_zvufsaci_cmr(const RatingRequest *request, RatingResult *result,
                               const struct UrlFilterConfig *config);
/* Untrusted input: any path of any length. */
int zv_url_filter_zvufsaci_check_mimetype(const char *path, int length);

/* ------------------------------------------------------------------------
 * Rating transport and name resolution
 * ------------------------------------------------------------------------ */

struct hostent;

int zv_url_filter_tcp_connect(const uint32_t *address, uint16_t port);
/* The same, with the connection attempt bounded by timeout_seconds. */
int zv_url_filter_tcp_connect_timed(const uint32_t *address, uint16_t port, int timeout_seconds);
int zv_url_filter_sock_srv_write(int sock, const char *data, int length, int timeout_seconds);
int zv_url_filter_sock_srv_read(int sock, char *buffer, int capacity, int timeout_seconds);
int name2addr(const char *name, uint32_t *address);
int addr2name(uint32_t address, char *buffer, int size);
/* name2addr and addr2name answer from the hosts file or the name servers
 * of resolv.conf within the rating time limit of the process's own copy
 * (url_rating_timeout; 3 seconds before any load), whatever the servers
 * do. The _timed forms take the limit (1 to 120 seconds) from the caller;
 * results as name2addr and addr2name. */
int zv_name2addr_timed(const char *name, uint32_t *address, int timeout_seconds);
int zv_addr2name_timed(uint32_t address, char *buffer, int size, int timeout_seconds);
/* Every IPv4 address of name (up to cap, in the answer's order) within
 * timeout_seconds: a dotted address is its own, the hosts file gives one,
 * the name servers all of their answer's A records that fit. Returns how
 * many were written (1..cap), or -1. */
int zv_name2addrs_timed(const char *name, uint32_t *addresses, int cap, int timeout_seconds);
struct hostent *name2hostent(const char *name);

/* ------------------------------------------------------------------------
 * Request decision
 * ------------------------------------------------------------------------ */

#define ZV_DECISION_ALLOW 1
#define ZV_DECISION_BLOCK_GLOBAL 2
#define ZV_DECISION_BLOCK_USER_IDLE 4
#define ZV_DECISION_BLOCK_USER_FIXED 5
#define ZV_DECISION_NO_LOGIN 6
#define ZV_DECISION_LOGIN_EXPIRED 7
#define ZV_DECISION_LOGIN_IDLE 8
/* Only from zvUrlFilterCheckQuick: the answer needs the network. */
#define ZV_DECISION_NEEDS_RATING 0

/* Host names of the system's own services, separated by ";" (no empty
 * entry, no separator at either end). A request whose host is one of them
 * (in any letter case, optionally with ":port" or a final ".") is allowed. */
extern const char zvServiceHostList[];

/* Untrusted input: path, host and port as the client sent them.
 * Returns one of the ZV_DECISION_ codes. */
int zvUrlFilterCheck(uint32_t client_address, const char *path, const char *host, const char *port,
                     RatingResult *result);
/* The same decision without waiting on the network: where zvUrlFilterCheck
 * would ask the rating service (a URL missing from the cache) or name a
 * dotted host by reverse lookup, it returns ZV_DECISION_NEEDS_RATING having
 * counted and cached nothing; zvUrlFilterCheck then gives the answer. Every
 * other answer (filtering off, a login code, a pause, a service host, an
 * empty profile or a schedule not in force, a static file, a cached rating)
 * is the one zvUrlFilterCheck gives, counted alike. */
int zvUrlFilterCheckQuick(uint32_t client_address, const char *path, const char *host, const char *port,
                          RatingResult *result);

/* Whether the filter rates the requests of this client now, for requests
 * that are refused only while it does (a daemon's own refusals): 0 when
 * the decision would allow every request of the client whatever it names
 * (filtering off, a pause, a profile that selects nothing, a schedule not
 * active now); the login code 6, 7 or 8 the decision would return; else
 * the block code (2, 4 or 5) a blocked request of the client gets. Takes
 * the same login steps as zvUrlFilterCheck (a login that has run out is
 * ended, the last access refreshed). */
int zvUrlFilterApplies(uint32_t client_address);

/* The same decision with the parents' own site lists (zvsitelist.h) of the
 * profile the decision uses: after filtering off, a login needed, a pause
 * and the service hosts, a request on the profile's block list is blocked
 * (2, 4 or 5, uncounted, at any hour), then one on its allow list is allowed
 * without a rating and uncounted, and anything else is decided as by
 * zvUrlFilterCheck. lists may be NULL (no lists). When note is not NULL it
 * says how the request was decided, for whom, and from which device. */
struct ZvSiteLists;
enum {
    ZV_HOW_RULE = 0,       /* filtering off, a service host, nothing filtered now, a static file */
    ZV_HOW_LOGIN = 1,      /* 6, 7 or 8 */
    ZV_HOW_PAUSE = 2,      /* a pause of the device allowed it */
    ZV_HOW_LIST_BLOCK = 3, /* on the profile's block list */
    ZV_HOW_LIST_ALLOW = 4, /* on the profile's allow list */
    ZV_HOW_RATED = 5,      /* by its rating's categories (counted) */
    ZV_HOW_UNRATED = 6,    /* the rating failed or could not be asked */
    ZV_HOW_BUDGET = 7,     /* refused: a time budget of the profile is spent (zvbudget.h) */
};
typedef struct ZvDecisionNote {
    int16_t profile;   /* -1 the default rules, 0..9 a user; -2 none yet (a login needed) */
    uint8_t how;       /* ZV_HOW_ */
    uint8_t mac_known; /* 1: mac is the device's hardware address */
    uint8_t mac[6];
    char user_name[34]; /* the logged-in user in per-user mode, else empty */
    uint8_t budget_mask; /* allowed: the profile's budgets (bits 0..2) the request counts against */
    int8_t budget_spent; /* ZV_HOW_BUDGET: the spent budget's index, else -1 */
} ZvDecisionNote;
int zvUrlFilterCheckLists(uint32_t client_address, const char *path, const char *host, const char *port,
                          RatingResult *result, const struct ZvSiteLists *lists, ZvDecisionNote *note);
/* The same with the profiles' time budgets too (zvbudget.h; budgets may be
 * NULL), in full or (quick non-zero) without waiting on the network. After
 * the service hosts, a request to a background host is decided as without
 * budgets; any other request that would be allowed and falls in the scope
 * of a spent budget of its profile is refused with the block code (note:
 * ZV_HOW_BUDGET and the budget's index) and counted as blocked in its
 * category when it was rated. */
struct ZvBudgetRules;
int zvUrlFilterCheckFull(uint32_t client_address, const char *path, const char *host, const char *port,
                         RatingResult *result, const struct ZvSiteLists *lists, const struct ZvBudgetRules *budgets,
                         int quick, ZvDecisionNote *note);
/* The same without waiting on the network, as zvUrlFilterCheckQuick. */
int zvUrlFilterCheckListsQuick(uint32_t client_address, const char *path, const char *host, const char *port,
                               RatingResult *result, const struct ZvSiteLists *lists, ZvDecisionNote *note);

void zv_get_filter_profile(const char *user_name, int16_t user_index,
                           const struct UrlFilterConfig *config, FilterProfile *out);
/* 1 when the text is a dotted IPv4 address (out gets its four bytes in
 * text order), else 0 with out untouched. */
int zv_parse_dotted_ipv4(const char *text, uint8_t *out);
uint32_t zv_ipv4_from_bytes(const uint8_t *bytes);
/* The cache key: host, then the path up to its "?". 0 when it fits in
 * capacity - 1 characters, else 1 with out empty. */
int RemoveOptionalArgInURL(const char *host, int host_length, const char *path, int path_length,
                           char *out, int capacity);
char *zv_mac_to_text(const uint8_t *mac, char *out);

/* ------------------------------------------------------------------------
 * Statistics block (shared segment 1922, lock 1923)
 *
 *   offset  size  field
 *        0   424  global_counts   53 x CategoryCounter
 *      424  4240  user_counts     10 x 53 x CategoryCounter
 *     4664     4  reset_time      i32
 * ------------------------------------------------------------------------ */

typedef struct CategoryCounter {
    uint32_t attempts;
    uint32_t blocked;
} CategoryCounter;

typedef struct StatisticsBlock {
    CategoryCounter global_counts[ZV_CATEGORY_COUNT];
    CategoryCounter user_counts[ZV_USER_COUNT][ZV_CATEGORY_COUNT];
    int32_t reset_time;
} StatisticsBlock;

int zvAddUrlFilterStatisticCount(uint32_t service_number, const int32_t *category_map,
                                 const uint16_t *flags, const char *user_name, int16_t user_index);
int zvResetURLStatisticCount(void);
int zvResetUrlFilterCountByClient(const char *user_name, int16_t user_index);
void *zvGetURLStatisticCount(void *destination, int size);
int zvDumpURLStatisticCount(void);

/* ------------------------------------------------------------------------
 * Layout checks: these records are shared with other processes and builds.
 * ------------------------------------------------------------------------ */

#ifdef __cplusplus
#define ZV_LAYOUT_ASSERT(cond) static_assert(cond, #cond)
#else
#define ZV_LAYOUT_ASSERT(cond) _Static_assert(cond, #cond)
#endif

ZV_LAYOUT_ASSERT(sizeof(ShmLock) == 8);

ZV_LAYOUT_ASSERT(sizeof(FilterProfile) == 350);
ZV_LAYOUT_ASSERT(offsetof(FilterProfile, category_flags) == 0);
ZV_LAYOUT_ASSERT(offsetof(FilterProfile, service_list) == 106);
ZV_LAYOUT_ASSERT(offsetof(FilterProfile, schedule) == 307);
ZV_LAYOUT_ASSERT(offsetof(FilterProfile, pad0) == 349);

ZV_LAYOUT_ASSERT(sizeof(UrlFilterUser) == 386);
ZV_LAYOUT_ASSERT(offsetof(UrlFilterUser, name) == 0);
ZV_LAYOUT_ASSERT(offsetof(UrlFilterUser, pad0) == 33);
ZV_LAYOUT_ASSERT(offsetof(UrlFilterUser, status) == 34);
ZV_LAYOUT_ASSERT(offsetof(UrlFilterUser, profile) == 36);

ZV_LAYOUT_ASSERT(sizeof(struct UrlFilterConfig) == 5280);
ZV_LAYOUT_ASSERT(offsetof(struct UrlFilterConfig, vendor_id) == 0);
ZV_LAYOUT_ASSERT(offsetof(struct UrlFilterConfig, second_id) == 32);
ZV_LAYOUT_ASSERT(offsetof(struct UrlFilterConfig, user_id) == 64);
ZV_LAYOUT_ASSERT(offsetof(struct UrlFilterConfig, origin_protocol) == 96);
ZV_LAYOUT_ASSERT(offsetof(struct UrlFilterConfig, url_filter_host) == 98);
ZV_LAYOUT_ASSERT(offsetof(struct UrlFilterConfig, url_filter_enable) == 226);
ZV_LAYOUT_ASSERT(offsetof(struct UrlFilterConfig, url_filter_host_port) == 228);
ZV_LAYOUT_ASSERT(offsetof(struct UrlFilterConfig, drtr_mode) == 230);
ZV_LAYOUT_ASSERT(offsetof(struct UrlFilterConfig, deny_on_error) == 232);
ZV_LAYOUT_ASSERT(offsetof(struct UrlFilterConfig, pad0) == 234);
ZV_LAYOUT_ASSERT(offsetof(struct UrlFilterConfig, url_cache_size) == 236);
ZV_LAYOUT_ASSERT(offsetof(struct UrlFilterConfig, reserved0) == 240);
ZV_LAYOUT_ASSERT(offsetof(struct UrlFilterConfig, pad1) == 242);
ZV_LAYOUT_ASSERT(offsetof(struct UrlFilterConfig, url_cache_expire_time) == 244);
ZV_LAYOUT_ASSERT(offsetof(struct UrlFilterConfig, url_rating_timeout) == 248);
ZV_LAYOUT_ASSERT(offsetof(struct UrlFilterConfig, proxy_enable) == 250);
ZV_LAYOUT_ASSERT(offsetof(struct UrlFilterConfig, proxy_host) == 252);
ZV_LAYOUT_ASSERT(offsetof(struct UrlFilterConfig, proxy_port) == 380);
ZV_LAYOUT_ASSERT(offsetof(struct UrlFilterConfig, proxy_username) == 382);
ZV_LAYOUT_ASSERT(offsetof(struct UrlFilterConfig, proxy_password) == 510);
ZV_LAYOUT_ASSERT(offsetof(struct UrlFilterConfig, reserved1) == 638);
ZV_LAYOUT_ASSERT(offsetof(struct UrlFilterConfig, idle_timeout) == 1028);
ZV_LAYOUT_ASSERT(offsetof(struct UrlFilterConfig, per_user_setting) == 1032);
ZV_LAYOUT_ASSERT(offsetof(struct UrlFilterConfig, default_profile) == 1034);
ZV_LAYOUT_ASSERT(offsetof(struct UrlFilterConfig, users) == 1384);
ZV_LAYOUT_ASSERT(offsetof(struct UrlFilterConfig, hw_vendor_id) == 5244);
ZV_LAYOUT_ASSERT(offsetof(struct UrlFilterConfig, box_ip) == 5261);
ZV_LAYOUT_ASSERT(offsetof(struct UrlFilterConfig, pad2) == 5277);
/* The default profile lies where the profile of user -1 would be. */
ZV_LAYOUT_ASSERT(offsetof(struct UrlFilterConfig, users) + offsetof(UrlFilterUser, profile) -
                     sizeof(UrlFilterUser) ==
                 offsetof(struct UrlFilterConfig, default_profile));

ZV_LAYOUT_ASSERT(sizeof(UrlCacheHeader) == ZV_CACHE_HEADER_SIZE);
ZV_LAYOUT_ASSERT(offsetof(UrlCacheHeader, buckets) == 0);
ZV_LAYOUT_ASSERT(offsetof(UrlCacheHeader, lru_head) == 108);
ZV_LAYOUT_ASSERT(offsetof(UrlCacheHeader, lru_tail) == 112);
ZV_LAYOUT_ASSERT(offsetof(UrlCacheHeader, free_head) == 116);
ZV_LAYOUT_ASSERT(sizeof(UrlCacheNode) == ZV_CACHE_NODE_SIZE);
ZV_LAYOUT_ASSERT(offsetof(UrlCacheNode, key) == 0);
ZV_LAYOUT_ASSERT(offsetof(UrlCacheNode, expire_time) == 80);
ZV_LAYOUT_ASSERT(offsetof(UrlCacheNode, rating) == 84);
ZV_LAYOUT_ASSERT(offsetof(UrlCacheNode, categories) == 86);
ZV_LAYOUT_ASSERT(offsetof(UrlCacheNode, reserved) == 94);
ZV_LAYOUT_ASSERT(offsetof(UrlCacheNode, chain_next) == 96);
ZV_LAYOUT_ASSERT(offsetof(UrlCacheNode, lru_next) == 100);
ZV_LAYOUT_ASSERT(offsetof(UrlCacheNode, lru_prev) == 104);

ZV_LAYOUT_ASSERT(sizeof(RatingResult) == 48);
ZV_LAYOUT_ASSERT(offsetof(RatingResult, blk_c) == 20);
ZV_LAYOUT_ASSERT(offsetof(RatingResult, categories) == 24);

ZV_LAYOUT_ASSERT(sizeof(CategoryCounter) == 8);
ZV_LAYOUT_ASSERT(offsetof(CategoryCounter, attempts) == 0);
ZV_LAYOUT_ASSERT(offsetof(CategoryCounter, blocked) == 4);
ZV_LAYOUT_ASSERT(sizeof(StatisticsBlock) == ZV_STAT_SHM_SIZE);
ZV_LAYOUT_ASSERT(offsetof(StatisticsBlock, global_counts) == 0);
ZV_LAYOUT_ASSERT(offsetof(StatisticsBlock, user_counts) == 424);
ZV_LAYOUT_ASSERT(offsetof(StatisticsBlock, reset_time) == 4664);

#ifdef __cplusplus
}
#endif

#endif /* ZVFILTER_H */
