// Lists of host names, and the site rules that need none.
//
// A list's names sit one after another in one fixed text, each
// zero-terminated, with a sorted table of where each begins. A load builds
// the new list in a scratch record and copies it over the old one only
// when the whole file was good, so a refused file leaves the list as it
// was.
#include "kelpd_names.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

namespace {

constexpr size_t kNameMax = 253;

bool name_char(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

// A lower-cased host name without a final dot into out (room for
// kNameMax + 1); false when text is not a host name.
bool clean_name(const char *text, size_t len, char *out)
{
    if (len > 0 && text[len - 1] == '.') --len;
    if (len == 0 || len > kNameMax) return false;
    size_t label = 0;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
        } else if (name_char(c)) {
            if (++label > 63) return false;
        } else {
            return false;
        }
        out[i] = static_cast<char>(c);
    }
    if (label == 0) return false;
    out[len] = '\0';
    return true;
}

const KelpdNames *g_sorting = nullptr;

int by_name(const void *a, const void *b)
{
    const char *t = g_sorting->text;
    return strcmp(t + *static_cast<const uint16_t *>(a), t + *static_cast<const uint16_t *>(b));
}

bool contains(const KelpdNames *list, const char *name)
{
    int lo = 0, hi = list->count - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int c = strcmp(list->text + list->start[mid], name);
        if (c == 0) return true;
        if (c < 0) lo = mid + 1;
        else hi = mid - 1;
    }
    return false;
}

KelpdNames g_scratch; // one load at a time: the daemon's event process

// Second-level labels that, under a two-letter country code, are a
// registry's own (example.co.uk: "co.uk" is the suffix).
constexpr const char *kCountrySecondLevel[] = {"ac", "co", "com", "edu", "gob", "gov", "go", "ltd", "mil",
                                               "ne", "net", "nic", "nom", "or", "org", "plc", "sch"};

// Shared hosting names under which every name is someone else's site.
constexpr const char *kSharedSuffixes[] = {
    "appspot.com",      "azurewebsites.net", "blogspot.com",   "cloudfront.net", "firebaseapp.com",
    "github.io",        "gitlab.io",         "herokuapp.com",  "netlify.app",    "onrender.com",
    "pages.dev",        "vercel.app",        "web.app",        "workers.dev",    "fly.dev",
    "glitch.me",        "wordpress.com",     "amazonaws.com",  "blob.core.windows.net", "ngrok.io",
};
static_assert(sizeof kSharedSuffixes / sizeof kSharedSuffixes[0] == 20);

// The last k labels of a clean name (the whole name when it has fewer).
const char *tail(const char *name, int k)
{
    const char *p = name + strlen(name);
    while (p > name) {
        if (p[-1] == '.' && --k == 0) return p;
        --p;
    }
    return name;
}

// Where the registrable domain of a clean name begins: the label before a
// shared hosting suffix with that suffix; three labels under a country
// code whose second level is a registry's own ("example.co.uk"); else the
// last two labels.
const char *registrable(const char *name)
{
    size_t n = strlen(name);
    for (const char *suffix : kSharedSuffixes) {
        size_t s = strlen(suffix);
        if (n > s && name[n - s - 1] == '.' && strcmp(name + n - s, suffix) == 0) {
            const char *site = name + n - s - 1;
            while (site > name && site[-1] != '.') --site;
            return site;
        }
    }
    const char *last = tail(name, 1);
    const char *two = tail(name, 2);
    if (strlen(last) == 2 && two != name) {
        size_t second = static_cast<size_t>(last - 1 - two);
        for (const char *label : kCountrySecondLevel)
            if (strlen(label) == second && strncmp(two, label, second) == 0) return tail(name, 3);
    }
    return two;
}

} // namespace

extern "C" {

void kelpd_names_clear(KelpdNames *list)
{
    list->count = 0;
    list->text[0] = '\0';
}

int kelpd_names_parse(KelpdNames *list, const char *text, size_t len, int *skipped)
{
    if (len > KELPD_NAMES_MAX_BYTES) return KELPD_NAMES_TOO_BIG;
    KelpdNames &s = g_scratch;
    s.count = 0;
    size_t used = 0;
    int bad = 0;
    size_t pos = 0;
    while (pos < len) {
        size_t end = pos;
        while (end < len && text[end] != '\n') ++end;
        size_t a = pos, b = end;
        for (size_t i = a; i < b; ++i)
            if (text[i] == '#') {
                b = i;
                break;
            }
        while (a < b && (text[a] == ' ' || text[a] == '\t' || text[a] == '\r')) ++a;
        while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t' || text[b - 1] == '\r')) --b;
        pos = end + 1;
        if (a == b) continue;
        char name[kNameMax + 1];
        if (!clean_name(text + a, b - a, name)) {
            ++bad;
            continue;
        }
        size_t n = strlen(name);
        if (s.count >= KELPD_NAMES_MAX || used + n + 1 > sizeof s.text) return KELPD_NAMES_TOO_BIG;
        memcpy(s.text + used, name, n + 1);
        s.start[s.count++] = static_cast<uint16_t>(used);
        used += n + 1;
    }
    g_sorting = &s;
    qsort(s.start, static_cast<size_t>(s.count), sizeof s.start[0], by_name);
    memcpy(list->text, s.text, used);
    memcpy(list->start, s.start, sizeof s.start[0] * static_cast<size_t>(s.count));
    list->count = s.count;
    if (skipped) *skipped = bad;
    return KELPD_NAMES_OK;
}

int kelpd_names_load(KelpdNames *list, const char *path, int *skipped)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        kelpd_names_clear(list);
        return KELPD_NAMES_MISSING;
    }
    static char buf[KELPD_NAMES_MAX_BYTES + 1];
    size_t len = 0;
    for (;;) {
        ssize_t n = read(fd, buf + len, sizeof buf - len);
        if (n < 0) {
            close(fd);
            return KELPD_NAMES_UNREADABLE;
        }
        if (n == 0) break;
        len += static_cast<size_t>(n);
        if (len == sizeof buf) break;
    }
    close(fd);
    if (len > KELPD_NAMES_MAX_BYTES) return KELPD_NAMES_TOO_BIG;
    return kelpd_names_parse(list, buf, len, skipped);
}

int kelpd_names_match(const KelpdNames *list, const char *host)
{
    char name[kNameMax + 1];
    if (!host || list->count == 0 || !clean_name(host, strlen(host), name)) return 0;
    for (const char *p = name; p; p = strchr(p, '.')) {
        if (*p == '.') ++p;
        if (contains(list, p)) return 1;
    }
    return 0;
}

int kelpd_host_is_address(const char *host)
{
    if (!host || !*host) return 0;
    if (strchr(host, ':') || host[0] == '[') return 1;
    // Every numeric form inet_aton reads ("10.1", "0x7f000001", "017.1")
    // is made of digits, dots, "x" and the hex letters: a name with any
    // other byte is no address, and most names have one.
    for (const char *p = host; *p; ++p)
        if (!isxdigit(static_cast<unsigned char>(*p)) && *p != '.' && *p != 'x' && *p != 'X') return 0;
    struct in_addr a;
    char copy[kNameMax + 2];
    size_t n = strlen(host);
    if (n > kNameMax) return 0;
    memcpy(copy, host, n + 1);
    if (n > 0 && copy[n - 1] == '.') copy[n - 1] = '\0';
    return inet_aton(copy, &a) != 0;
}

int kelpd_same_site(const char *a, const char *b)
{
    char x[kNameMax + 1], y[kNameMax + 1];
    if (!a || !b || !clean_name(a, strlen(a), x) || !clean_name(b, strlen(b), y)) return 0;
    if (strcmp(x, y) == 0) return 1;
    if (kelpd_host_is_address(x) || kelpd_host_is_address(y)) return 0;
    return strcmp(registrable(x), registrable(y)) == 0;
}

} // extern "C"
