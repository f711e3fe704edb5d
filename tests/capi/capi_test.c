/*
 * A C daemon's view of the libraries: the public headers compile as C11,
 * every family of entry points links from the static archives with the C
 * driver, and the pure entry points give the answers a C caller expects.
 * It touches no shared segment and no file outside its own temporary
 * folder, so it may run anywhere.
 */
#define _POSIX_C_SOURCE 200809L

#include "qDecoder.h"
#include "zvClientInfo.h"
#include "zvcfg.h"
#include "zvfilter.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int failures = 0;

#define CHECK(cond)                                                  \
    do {                                                             \
        if (!(cond)) {                                               \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                              \
        }                                                            \
    } while (0)

typedef void (*entry_point)(void);

/* One entry point of every module, so that each is linked. */
static int link_every_family(void)
{
    const entry_point entries[] = {
        (entry_point)&shm_init,
        (entry_point)&zv_lock,
        (entry_point)&zv_unlock_and_close,
        (entry_point)&zv_category_list_to_flags,
        (entry_point)&zv_is_now_in_time_setting,
        (entry_point)&CopyUrlConfToLocal,
        (entry_point)&zvLoadUrlFilterConf,
        (entry_point)&zvUrlCacheInit,
        (entry_point)&zvQueryUrlCache,
        (entry_point)&zvAddUrlFilterStatisticCount,
        (entry_point)&zvResetURLStatisticCount,
        (entry_point)&zv_url_filter_zvufsaci_cmr,
        (entry_point)&zv_url_filter_tcp_connect,
        (entry_point)&name2addr,
        (entry_point)&zvUrlFilterCheck,
        (entry_point)&RemoveOptionalArgInURL,
        (entry_point)&zvcfg_open,
        (entry_point)&zvci_GetClient,
    };
    const void *const data[] = {&UrlFilterConfig, gZvUrlFilterDefinedCatMap, gZvUrlFilterAllCatList};
    size_t i;
    int missing = 0;
    for (i = 0; i < sizeof entries / sizeof entries[0]; ++i) missing += entries[i] == NULL;
    for (i = 0; i < sizeof data / sizeof data[0]; ++i) missing += data[i] == NULL;
    return missing;
}

static void categories(void)
{
    uint16_t flags[ZV_CATEGORY_COUNT];
    char list[ZV_SERVICE_LIST_SIZE];
    CHECK(zv_category_list_to_flags(flags, "000102030405060708091425", 24) == 0);
    zv_category_flags_to_list(list, flags);
    CHECK(strcmp(list, "010304050608090b0e0f1927") == 0);
    CHECK(zv_category_list_to_flags(flags, "012", 3) == -1);
    CHECK(gZvUrlFilterDefinedCatMap[89] == 51);
    CHECK(strcmp(gZvUrlFilterCatName[52], "Unused") == 0);
}

static void schedules(void)
{
    ScheduleBitmap bitmap;
    memset(bitmap, 0, sizeof bitmap);
    CHECK(zv_convert_time(1, 16, 35, bitmap) == 0);
    CHECK(bitmap[8] == 0xFF && bitmap[9] == 0xFF && bitmap[10] == 0xF0 && bitmap[11] == 0);
    CHECK(zv_is_range_in_time_setting(1, 0, 15, bitmap) == 0);
    CHECK(zv_is_range_in_time_setting(1, 15, 16, bitmap) == 1);
    CHECK(zv_convert_time(2, 10, 9, bitmap) == -1);
}

static void value_checks(void)
{
    uint16_t port = 0;
    int32_t size = 0;
    char buffer[64];
    CHECK(zv_conf_get_ushort(&port, "70000", 0, 65535, 80) == 0 && port == 4464);
    CHECK(zv_conf_get_int(&size, "0", 1, 65535, 500) == -1 && size == 500);
    buffer[0] = '\0';
    CHECK(zv_append_option(buffer, 31, "ab") == -1);
    CHECK(zv_append_option(buffer, 32, "ab") == 0);
    CHECK(strcmp(buffer, "<option value=\"ab\">ab</option>") == 0);
    CHECK(sizeof(struct UrlFilterConfig) == 5280);
    CHECK(sizeof(ClientRecord) > 0);
}

static void store_round_trip(void)
{
    char folder[] = "/tmp/zvcapi.XXXXXX";
    char path[64];
    zvcfg_handle *h;
    const char *value;
    CHECK(mkdtemp(folder) != NULL);
    snprintf(path, sizeof path, "%s/zv.conf", folder);
    h = zvcfg_open(path, 1);
    CHECK(h != NULL);
    if (!h) return;
    CHECK(zvcfg_set_param_value(h, "url_filtering", "url_cache_size", "700", 0) == 0);
    zvcfg_flush(h);
    zvcfg_close(h);
    h = zvcfg_open(path, 0);
    CHECK(h != NULL);
    if (h) {
        value = zvcfg_get_param_value(h, "url_filtering", "url_cache_size", 0);
        CHECK(value != NULL && strcmp(value, "700") == 0);
        zvcfg_close(h);
    }
    unlink(path);
    {
        char lock[80];
        snprintf(lock, sizeof lock, "%s.lock", path);
        unlink(lock);
    }
    rmdir(folder);
}

int main(void)
{
    CHECK(link_every_family() == 0);
    categories();
    schedules();
    value_checks();
    store_round_trip();
    if (failures) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    puts("C interface: all checks passed");
    return 0;
}
