// Any bytes as a list entry: the normal form is a fixed point, always
// terminated within its bound, and matching it against the request made of
// it finds it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "zvsitelist.h"

static ZvSiteLists g_lists;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char out[ZV_SITE_ENTRY_MAX + 1];
    int r = zv_site_entry_normalize(reinterpret_cast<const char *>(data), size, "10.0.0.1", out);
    if (r != ZV_SITE_OK) {
        if (out[0] != '\0') abort();
        return 0;
    }
    size_t n = strlen(out);
    if (n == 0 || n > ZV_SITE_ENTRY_MAX) abort();
    char again[ZV_SITE_ENTRY_MAX + 1];
    if (zv_site_entry_normalize(out, n, nullptr, again) != ZV_SITE_OK || strcmp(out, again) != 0) abort();
    zv_site_lists_clear(&g_lists);
    if (zv_site_lists_put(&g_lists, 3, ZV_SITE_BLOCK, out) != 0) abort();
    char host[ZV_SITE_ENTRY_MAX + 1];
    size_t h = strcspn(out, "/");
    memcpy(host, out, h);
    host[h] = '\0';
    const char *path = out[h] ? out + h : "/";
    if (zv_site_lists_match(&g_lists, 3, ZV_SITE_BLOCK, host, path) != 0) abort();
    if (zv_site_lists_match(&g_lists, 2, ZV_SITE_BLOCK, host, path) != -1) abort();
    return 0;
}
