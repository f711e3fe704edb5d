/*
 * zvload - publishes the settings of the configuration store into the
 * shared filter configuration record, as the filtering daemon does at
 * start and on every reload, and prints what it published.
 *
 *   zvload [STORE]     default store: /etc/zv.conf (under ZV_ROOT if set)
 *
 * Its first line says what the daemon's log should: "loaded STORE: every
 * setting as stored", "loaded STORE: N settings took their defaults" (they
 * were absent from the store or out of range), that the store could not
 * be opened and every setting took its default, or that nothing was
 * published because the shared record could not be reached (a segment of
 * another size under its key, say).
 *
 * Exit status: 0 when every global setting was present and valid, 1 when
 * some took their defaults, 2 when the store could not be opened or the
 * record could not be reached.
 * A plain C program over the library's public header.
 */
#include "zvplatform.h"
#include "zvcfg.h"
#include "zvfilter.h"

#include <stdio.h>
#include <string.h>

static void print_profile(const char *name, const FilterProfile *p)
{
    int slots = 0;
    for (int i = 0; i < ZV_SCHEDULE_SIZE; ++i)
        for (int b = 0; b < 8; ++b) slots += (p->schedule[i] >> b) & 1;
    printf("  %-10s services=%s half-hours=%d\n", name, p->service_list[0] ? p->service_list : "-", slots);
}

int main(int argc, char **argv)
{
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        fprintf(stderr, "usage: zvload [STORE]\n");
        return 2;
    }
    const char *store = argc == 2 ? argv[1] : zv_path(ZV_PATH_CONF);

    int result = zvLoadUrlFilterConf(store);
    const struct UrlFilterConfig *c = &UrlFilterConfig;
    /* The loader answers -1 both for a store it cannot open and for one
     * setting that took its default: which one, the store itself tells. */
    int opened = 1;
    int reached = 1;
    if (result == -1) {
        zvcfg_handle *h = zvcfg_open(store, 0);
        opened = h != NULL;
        if (h) zvcfg_close(h);
        /* Nor does it tell a record it could not publish: a copy of the
         * record does. */
        static struct UrlFilterConfig probe;
        reached = CopyUrlConfToLocal(&probe) == 0;
    }
    if (!reached) {
        printf("loaded %s: nothing published, the shared configuration record (segment %d) cannot be "
               "reached\n",
               store, ZV_CONF_SHM_KEY);
        return 2;
    }
    if (!opened)
        printf("loaded %s: the store cannot be opened, every setting took its default\n", store);
    else if (result == 0)
        printf("loaded %s: every setting as stored\n", store);
    else
        printf("loaded %s: %d setting%s took %s default%s (absent from the store or out of range)\n", store,
               -result, result == -1 ? "" : "s", result == -1 ? "its" : "their", result == -1 ? "" : "s");
    printf("  filtering=%u per_user=%u idle_timeout=%d deny_on_error=%u\n", c->url_filter_enable,
           c->per_user_setting, c->idle_timeout, c->deny_on_error);
    printf("  rating=%s:%u timeout=%us cache=%d entries, %ds\n", c->url_filter_host, c->url_filter_host_port,
           c->url_rating_timeout, c->url_cache_size, c->url_cache_expire_time);
    printf("  proxy=%u %s:%u vendor=%s box_ip=%s\n", c->proxy_enable, c->proxy_host, c->proxy_port,
           c->hw_vendor_id, c->box_ip);
    print_profile("default", &c->default_profile);
    for (int u = 0; u < ZV_USER_COUNT; ++u) {
        if (!c->users[u].name[0]) continue;
        char label[48];
        snprintf(label, sizeof label, "user%d", u);
        printf("  %s name=%s status=%u\n", label, c->users[u].name, c->users[u].status);
        print_profile("", &c->users[u].profile);
    }
    if (!opened) return 2;
    return result == 0 ? 0 : 1;
}
