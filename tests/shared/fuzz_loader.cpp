// The loader over arbitrary store files: whatever the file holds, the
// published record keeps every range, every text terminated within its
// field, every padding byte zero, and service lists that match their flags.
//
// The fuzzer enters a private IPC namespace first, so it never touches the
// router's segments; without one it refuses to run.
#include "zvfilter.h"

#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

char g_dir[64];
char g_path[256];

void remove_files()
{
    unlink(g_path);
    rmdir(g_dir);
}

void fail(const char *what)
{
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
}

bool terminated(const char *field, size_t size) { return memchr(field, 0, size) != nullptr; }

void check_profile(const FilterProfile &p)
{
    for (int c = 0; c < ZV_CATEGORY_COUNT; ++c)
        if (p.category_flags[c] > 1) fail("flag value");
    if (p.category_flags[ZV_CATEGORY_UNUSED] != 0) fail("unused flag set");
    if (!terminated(p.service_list, sizeof p.service_list)) fail("service list");
    char again[ZV_SERVICE_LIST_SIZE];
    zv_category_flags_to_list(again, p.category_flags);
    if (strcmp(again, p.service_list) != 0) fail("service list differs from flags");
    if (p.pad0 != 0) fail("profile padding");
}

bool zero(const void *p, size_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

void check(const struct UrlFilterConfig &r, int result)
{
    if (result > 0 || result < -23) fail("result");
#define TERM(f) \
    if (!terminated(r.f, sizeof r.f)) fail(#f)
    TERM(vendor_id);
    TERM(second_id);
    TERM(user_id);
    TERM(origin_protocol);
    TERM(url_filter_host);
    TERM(proxy_host);
    TERM(proxy_username);
    TERM(proxy_password);
    TERM(hw_vendor_id);
    TERM(box_ip);
#undef TERM
    if (r.url_filter_enable > 1 || r.drtr_mode > 1 || r.deny_on_error > 1 || r.proxy_enable > 1 ||
        r.per_user_setting > 1)
        fail("switch out of range");
    if (r.url_cache_size < 1 || r.url_cache_size > 65535) fail("cache size");
    if (r.url_cache_expire_time < 10 || r.url_cache_expire_time > 259200) fail("expire time");
    if (r.url_rating_timeout < 1 || r.url_rating_timeout > 120) fail("rating timeout");
    if (r.idle_timeout < 60 || r.idle_timeout > 43200) fail("idle timeout");
    if (r.pad0 || r.reserved0 || r.pad1 || !zero(r.reserved1, sizeof r.reserved1) || !zero(r.pad2, sizeof r.pad2))
        fail("padding");
    check_profile(r.default_profile);
    for (const UrlFilterUser &u : r.users) {
        if (!terminated(u.name, sizeof u.name)) fail("user name");
        if (u.pad0 != 0) fail("user padding");
        if (u.name[0] == '\0') continue;
        if (u.status > 1) fail("user status");
        check_profile(u.profile);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (unshare(CLONE_NEWIPC) != 0) {
        fprintf(stderr, "no private IPC namespace: refusing to touch the shared segments\n");
        exit(1);
    }
    snprintf(g_dir, sizeof g_dir, "/tmp/zvloaderfuzz.XXXXXX");
    if (!mkdtemp(g_dir)) exit(1);
    snprintf(g_path, sizeof g_path, "%s/zv.conf", g_dir);
    atexit(remove_files);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *f = fopen(g_path, "wb");
    if (!f) return 0;
    if (size) fwrite(data, 1, size, f);
    fclose(f);
    int result = zvLoadUrlFilterConf(g_path);
    if (result == -1) {
        // Only a store that does not open gives -1 with defaults; a parse
        // of any bytes must open.
        return 0;
    }
    check(UrlFilterConfig, result);
    return 0;
}
