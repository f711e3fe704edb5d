// The daemon's settings: one table of keys, read from the store's module
// "kelpd" and then from the command line.
#include "kelpd_settings.h"

#include <arpa/inet.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "zvplatform.h"
#include "zvcfg.h"

namespace {

enum class Kind { kInt, kText, kAddress, kChoice };

struct Key {
    const char *name;
    Kind kind;
    size_t offset;
    size_t size;     // text fields
    int32_t minimum; // numbers
    int32_t maximum;
    int32_t number_default;
    const char *text_default;
    const char *meaning;
    const char *choices; // kChoice: the values allowed, separated by "|"
};

#define KELPD_INT(name, lo, hi, def, what) \
    {#name, Kind::kInt, offsetof(KelpdSettings, name), 0, lo, hi, def, nullptr, what, nullptr}
#define KELPD_TEXT(name, kind, def, what) \
    {#name, kind, offsetof(KelpdSettings, name), sizeof(KelpdSettings::name), 0, 0, 0, def, what, nullptr}
#define KELPD_CHOICE(name, def, choices, what) \
    {#name, Kind::kChoice, offsetof(KelpdSettings, name), sizeof(KelpdSettings::name), 0, 0, 0, def, what, choices}

constexpr Key kKeys[] = {
    KELPD_TEXT(listen_address, Kind::kAddress, "", "IPv4 address to listen on (empty: the LAN interface's)"),
    KELPD_TEXT(lan_interface, Kind::kText, "br0", "LAN interface (bridge)"),
    KELPD_INT(proxy_port, 0, 65535, 3128, "explicit proxy port"),
    KELPD_INT(http_port, 0, 65535, 3129, "port of intercepted HTTP"),
    KELPD_INT(tls_port, 0, 65535, 3130, "port of intercepted TLS"),
    KELPD_INT(deciders, 1, 32, 4, "decision processes for quick decisions (no network)"),
    KELPD_INT(slow_deciders, 1, 32, 8, "most decision processes that rate or look names up (made on demand)"),
    KELPD_INT(connect_timeout, 1, 300, 10, "seconds to connect to an origin"),
    KELPD_INT(idle_timeout, 1, 3600, 120, "seconds a connection may stay silent"),
    KELPD_INT(head_timeout, 1, 300, 15, "seconds for a request head to arrive"),
    KELPD_INT(max_connections, 1, 4096, 512, "client connections at once"),
    KELPD_INT(alt_port, 0, 65535, 3131, "port of intercepted traffic to the other web ports"),
    KELPD_TEXT(resolver_list, Kind::kText, "",
               "list of encrypted-DNS services (empty: ../share/kelpd/encrypted_dns.list beside the program)"),
    KELPD_TEXT(resolver_list_local, Kind::kText, "", "the integrator's own list of more such services (empty: none)"),
    KELPD_TEXT(ech_names_list, Kind::kText, "",
               "list of ECH public names (empty: ../share/kelpd/ech_public_names.list beside the program)"),
    KELPD_CHOICE(ech_policy, "strict", "strict|lenient",
                 "a ClientHello with ECH behind a listed public name: refused (strict) or decided by that name"),
    KELPD_CHOICE(address_only, "refuse", "refuse|rate",
                 "a request that names only an address, for filtered devices: refused, or rated as the address"),
    KELPD_CHOICE(router_destinations, "refuse", "refuse|allow",
                 "the router's own addresses as a destination (allow: test rigs only)"),
    KELPD_INT(name_cache_seconds, 0, 3600, 60, "seconds the addresses of a decided name are kept"),
    KELPD_INT(device_share, 0, 4096, 0, "client connections of one device (0: a quarter of max_connections, at least 64)"),
    KELPD_INT(activity_log, 0, 1, 1, "1: keep the activity log of the last decisions for the settings page"),
    KELPD_TEXT(html_dir, Kind::kText, "", "folder of the page templates (empty: ../www/html beside the program)"),
    KELPD_TEXT(store, Kind::kText, "", "configuration store (empty: /etc/zv.conf)"),
};
static_assert(sizeof kKeys / sizeof kKeys[0] == 23);

// A number in range, with nothing but blanks after its digits.
bool parse_int(const char *text, int32_t lo, int32_t hi, int32_t *out)
{
    const char *p = text;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p < '0' || *p > '9') return false;
    int64_t v = zv_read_number(text);
    while (*p >= '0' && *p <= '9') ++p;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != '\0' || v < lo || v > hi) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

bool set_value(KelpdSettings *s, const Key &k, const char *value)
{
    char *base = reinterpret_cast<char *>(s);
    if (k.kind == Kind::kInt) {
        int32_t v;
        if (!parse_int(value, k.minimum, k.maximum, &v)) return false;
        memcpy(base + k.offset, &v, sizeof v);
        return true;
    }
    if (strlen(value) >= k.size) return false;
    if (k.kind == Kind::kChoice) {
        size_t n = strlen(value);
        bool found = false;
        for (const char *c = k.choices; *c;) {
            const char *bar = strchr(c, '|');
            size_t len = bar ? static_cast<size_t>(bar - c) : strlen(c);
            if (len == n && strncmp(c, value, n) == 0) found = true;
            c += len + (bar ? 1 : 0);
        }
        if (!found) return false;
    }
    if (k.kind == Kind::kAddress && *value) {
        struct in_addr a;
        if (inet_pton(AF_INET, value, &a) != 1) return false;
    }
    zv::copy_field(base + k.offset, k.size, value);
    return true;
}

void set_default(KelpdSettings *s, const Key &k)
{
    char *base = reinterpret_cast<char *>(s);
    if (k.kind == Kind::kInt)
        memcpy(base + k.offset, &k.number_default, sizeof k.number_default);
    else
        zv::copy_field(base + k.offset, k.size, k.text_default);
}

int g_argc = 0;
char **g_argv = nullptr;

} // namespace

void kelpd_settings_defaults(KelpdSettings *s)
{
    memset(s, 0, sizeof *s);
    for (const Key &k : kKeys) set_default(s, k);
}

int kelpd_settings_load(KelpdSettings *s, const char *path)
{
    kelpd_settings_defaults(s);
    zvcfg_handle *h = zvcfg_open(path, 0);
    if (!h) return -1;
    int defaulted = 0;
    for (const Key &k : kKeys) {
        if (strcmp(k.name, "store") == 0) continue; // where the store is is not in the store
        const char *v = zvcfg_get_param_value(h, "kelpd", k.name, 0);
        if (!v || !set_value(s, k, v)) {
            set_default(s, k);
            ++defaulted;
        }
    }
    zvcfg_close(h);
    return defaulted;
}

int kelpd_settings_reload(KelpdSettings *s, const char *path)
{
    int r = kelpd_settings_load(s, path);
    if (g_argv) kelpd_settings_args(s, g_argc, g_argv);
    return r;
}

int kelpd_settings_args(KelpdSettings *s, int argc, char **argv)
{
    g_argc = argc;
    g_argv = argv;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (strcmp(a, "-f") == 0 || strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) continue;
        if (strncmp(a, "--", 2) != 0 || !strchr(a, '=')) {
            fprintf(stderr, "kelpd: unknown argument %s\n", a);
            return -1;
        }
        const char *name = a + 2;
        size_t n = static_cast<size_t>(strchr(a, '=') - name);
        const Key *key = nullptr;
        for (const Key &k : kKeys)
            if (strlen(k.name) == n && strncmp(k.name, name, n) == 0) key = &k;
        if (!key) {
            fprintf(stderr, "kelpd: unknown setting %.*s\n", static_cast<int>(n), name);
            return -1;
        }
        if (!set_value(s, *key, name + n + 1)) {
            fprintf(stderr, "kelpd: bad value for %s\n", key->name);
            return -1;
        }
    }
    return 0;
}

void kelpd_settings_usage(const char *program)
{
    fprintf(stderr, "usage: %s [-f] [--key=value ...]\n  -f  stay in the foreground, log to stderr\n", program);
    for (const Key &k : kKeys) {
        if (k.kind == Kind::kInt)
            fprintf(stderr, "  --%s=N  %s (%d..%d, default %d)\n", k.name, k.meaning, k.minimum, k.maximum,
                    k.number_default);
        else if (k.kind == Kind::kChoice)
            fprintf(stderr, "  --%s=%s  %s (default %s)\n", k.name, k.choices, k.meaning, k.text_default);
        else
            fprintf(stderr, "  --%s=TEXT  %s (default \"%s\")\n", k.name, k.meaning, k.text_default);
    }
}
