// zvSiteList - the parents' allow and block lists: the entry's one door
// (normal form and refusals), the RFC 3492 encoder for names given in
// Unicode, the store keys, the lists as the daemon matches them, and the
// changes the settings page and the block page's form make.
#include "zvsitelist.h"

#include <string.h>

#include "zv_internal.h"

namespace {

// Each at most 84 characters: the settings page's error page shows no more.
constexpr const char *kResultText[ZV_SITE_RESULT_COUNT] = {
    "Done.",
    "The entry is empty: type a site such as school.example.",
    "The entry is too long: at most 253 characters for the site, 255 with its path.",
    "Give the site without http:// or https:// (for example school.example).",
    "Give the site without a port number (no \":\").",
    "Give the site without \"?\" or \"#\" and what follows them.",
    "The entry holds blanks, quotes, markup or control characters: no site has them.",
    "That is not a site name: parts between dots hold letters, digits or \"-\".",
    "A path with \"..\" in it is not kept: give the path as the site shows it.",
    "A whole top-level domain such as com cannot be listed: give a site name.",
    "The router itself cannot be listed: its own pages must stay reachable.",
    "The list is full: it holds 200 sites. Remove one first.",
    "The site is already on that list.",
    "The site is not on that list any more. Reload the page.",
    "The change could not be saved to the router's settings.",
};
static_assert(sizeof kResultText / sizeof kResultText[0] == ZV_SITE_RESULT_COUNT);

constexpr int kProfileSlots = ZV_SITE_PROFILES;

int slot_of(int profile) { return profile >= -1 && profile < kProfileSlots - 1 ? profile + 1 : -1; }

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Characters never kept anywhere in an entry: markup, quotes and what HTML
// or a URL would read differently.
bool is_refused_char(unsigned char c)
{
    return c < 0x20 || c == 0x7F || c == ' ' || c == '<' || c == '>' || c == '"' || c == '\'' || c == '`' ||
           c == '\\' || c == '{' || c == '}' || c == '|' || c == '^';
}

// Decodes one UTF-8 sequence at p (n bytes left); 0 for an invalid one.
size_t utf8_next(const unsigned char *p, size_t n, uint32_t *cp)
{
    unsigned char c = p[0];
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    size_t len;
    uint32_t v, min;
    if ((c & 0xE0) == 0xC0) {
        len = 2, v = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, v = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, v = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (len > n) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (p[i] & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return len;
}

// Full stops other scripts use between labels, read as ".".
bool is_label_dot(uint32_t cp) { return cp == '.' || cp == 0x3002 || cp == 0xFF0E || cp == 0xFF61; }

bool is_ldh(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

// A dotted IPv4 address: four decimal numbers 0..255.
bool is_dotted_ipv4(const char *text, uint8_t out[4])
{
    int part = 0, digits = 0, value = 0;
    for (const char *p = text;; ++p) {
        char c = *p;
        if (c >= '0' && c <= '9') {
            if (++digits > 3) return false;
            value = value * 10 + (c - '0');
            continue;
        }
        if ((c != '.' && c != '\0') || digits == 0 || value > 255) return false;
        out[part] = static_cast<uint8_t>(value);
        if (c == '\0') return part == 3;
        if (++part == 4) return false;
        digits = value = 0;
    }
}

constexpr uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;

uint32_t adapt(uint32_t delta, uint32_t points, bool first)
{
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
        delta /= kBase - kTmin;
        k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

char digit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

} // namespace

extern "C" {

const char *zv_site_result_text(int result)
{
    if (result < 0 || result >= ZV_SITE_RESULT_COUNT) return kResultText[ZV_SITE_STORE];
    return kResultText[result];
}

int zv_punycode_encode(const uint32_t *cps, size_t count, char *out, size_t cap)
{
    if (!out || cap == 0) return -1;
    out[0] = '\0';
    size_t o = 0;
    auto put = [&](char c) {
        if (o + 1 >= cap) return false;
        out[o++] = c;
        out[o] = '\0';
        return true;
    };
    uint32_t basic = 0;
    for (size_t i = 0; i < count; ++i) {
        if (cps[i] > 0x10FFFF) return -1;
        if (cps[i] < 0x80) {
            if (!put(static_cast<char>(cps[i]))) return -1;
            ++basic;
        }
    }
    uint32_t h = basic;
    if (basic > 0 && !put('-')) return -1;
    uint32_t n = 128, delta = 0, bias = 72;
    while (h < count) {
        uint32_t m = 0xFFFFFFFFu;
        for (size_t i = 0; i < count; ++i)
            if (cps[i] >= n && cps[i] < m) m = cps[i];
        if ((m - n) > (0xFFFFFFFFu - delta) / (h + 1)) return -1;
        delta += (m - n) * (h + 1);
        n = m;
        for (size_t i = 0; i < count; ++i) {
            if (cps[i] < n && ++delta == 0) return -1;
            if (cps[i] != n) continue;
            uint32_t q = delta;
            for (uint32_t k = kBase;; k += kBase) {
                uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
                if (q < t) break;
                if (!put(digit(t + (q - t) % (kBase - t)))) return -1;
                q = (q - t) / (kBase - t);
            }
            if (!put(digit(q))) return -1;
            bias = adapt(delta, h + 1, h == basic);
            delta = 0;
            ++h;
        }
        ++delta;
        ++n;
    }
    return static_cast<int>(o);
}

int zv_site_entry_normalize(const char *in, size_t n, const char *own_address, char *out)
{
    out[0] = '\0';
    if (!in) return ZV_SITE_EMPTY;
    if (n > ZV_SITE_INPUT_MAX) return ZV_SITE_TOO_LONG;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in);
    while (n && is_blank(p[0])) ++p, --n;
    while (n && is_blank(p[n - 1])) --n;
    if (n == 0) return ZV_SITE_EMPTY;
    if (memchr(p, '\0', n)) return ZV_SITE_BAD_CHAR;

    // What the parent may have pasted from an address bar is named as such.
    for (size_t i = 0; i + 2 < n; ++i)
        if (p[i] == ':' && p[i + 1] == '/' && p[i + 2] == '/') return ZV_SITE_SCHEME;
    for (size_t i = 0; i < n; ++i)
        if (p[i] == '?' || p[i] == '#') return ZV_SITE_QUERY;
    size_t host_end = 0;
    while (host_end < n && p[host_end] != '/') ++host_end;
    for (size_t i = 0; i < host_end; ++i)
        if (p[i] == ':') return ZV_SITE_PORT;
    for (size_t i = 0; i < n; ++i)
        if (p[i] < 0x80 && is_refused_char(p[i])) return ZV_SITE_BAD_CHAR;

    // The host, label by label; a leading "*." says what every entry means.
    const unsigned char *h = p;
    size_t hn = host_end;
    if (hn >= 2 && h[0] == '*' && h[1] == '.') h += 2, hn -= 2;
    if (hn && h[hn - 1] == '.') --hn;
    if (hn == 0) return ZV_SITE_BAD_NAME;

    char host[ZV_SITE_ENTRY_MAX + 1];
    size_t ho = 0;
    int labels = 0;
    size_t i = 0;
    while (i <= hn) {
        // One label: its code points, up to a dot or the end.
        uint32_t cps[64];
        size_t count = 0;
        bool wide = false;
        while (i < hn) {
            uint32_t cp;
            size_t len = utf8_next(h + i, hn - i, &cp);
            if (len == 0) return ZV_SITE_BAD_CHAR;
            if (is_label_dot(cp)) {
                i += len;
                break;
            }
            i += len;
            if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
            if (cp < 0x80 && !is_ldh(static_cast<char>(cp))) return cp == '*' || cp == '!' ? ZV_SITE_BAD_NAME : ZV_SITE_BAD_CHAR;
            if (count == 64) return ZV_SITE_BAD_NAME;
            if (cp >= 0x80) wide = true;
            cps[count++] = cp;
        }
        if (count == 0) return ZV_SITE_BAD_NAME;
        char label[64];
        size_t ln;
        if (wide) {
            memcpy(label, "xn--", 4);
            int w = zv_punycode_encode(cps, count, label + 4, sizeof label - 4);
            if (w < 0) return ZV_SITE_BAD_NAME;
            ln = 4 + static_cast<size_t>(w);
        } else {
            for (size_t k = 0; k < count; ++k) label[k] = static_cast<char>(cps[k]);
            ln = count;
        }
        if (ln > 63 || label[0] == '-' || label[ln - 1] == '-') return ZV_SITE_BAD_NAME;
        if (ho + (ho ? 1 : 0) + ln > 253) return ZV_SITE_TOO_LONG;
        if (ho) host[ho++] = '.';
        memcpy(host + ho, label, ln);
        ho += ln;
        ++labels;
        if (i >= hn) break;
    }
    host[ho] = '\0';
    if (labels < 2) return ZV_SITE_TOP_LEVEL;

    // The router and this machine itself are never listed: blocking them
    // would lock the parents out of their own settings.
    uint8_t addr[4];
    bool dotted = is_dotted_ipv4(host, addr);
    if (dotted && addr[0] == 127) return ZV_SITE_OWN;
    if (dotted && own_address && strcmp(host, own_address) == 0) return ZV_SITE_OWN;
    if (!dotted) {
        bool numeric_top = true;
        const char *last = strrchr(host, '.');
        for (const char *c = last + 1; *c; ++c)
            if (*c < '0' || *c > '9') numeric_top = false;
        if (numeric_top) return ZV_SITE_BAD_NAME; // "1.2.3" or "a.123": no such site
    }
    if (strcmp(host, "localhost") == 0 || (ho > 10 && strcmp(host + ho - 10, ".localhost") == 0))
        return ZV_SITE_OWN;

    // The path prefix: kept as the site writes it; bytes outside ASCII are
    // percent-encoded as a browser sends them; "/" alone is the whole site.
    char path[ZV_SITE_ENTRY_MAX + 1];
    size_t po = 0;
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t k = host_end; k < n; ++k) {
        unsigned char c = p[k];
        if (c >= 0x80) {
            if (po + 3 > ZV_SITE_ENTRY_MAX) return ZV_SITE_TOO_LONG;
            path[po++] = '%';
            path[po++] = kHex[c >> 4];
            path[po++] = kHex[c & 15];
        } else {
            if (po + 1 > ZV_SITE_ENTRY_MAX) return ZV_SITE_TOO_LONG;
            path[po++] = static_cast<char>(c);
        }
    }
    path[po] = '\0';
    for (size_t k = 0; k < po; ++k) {
        if (path[k] != '.' || k + 1 >= po || path[k + 1] != '.') continue;
        bool starts = path[k - 1] == '/';
        bool ends = k + 2 == po || path[k + 2] == '/';
        if (starts && ends) return ZV_SITE_DOT_DOT;
    }
    if (po == 1) po = 0;
    if (ho + po > ZV_SITE_ENTRY_MAX) return ZV_SITE_TOO_LONG;
    memcpy(out, host, ho);
    memcpy(out + ho, path, po);
    out[ho + po] = '\0';
    return ZV_SITE_OK;
}

int zv_site_key(char *out, size_t cap, int profile, int kind, int index)
{
    if (!out || cap == 0) return -1;
    out[0] = '\0';
    if (slot_of(profile) < 0 || (kind != ZV_SITE_ALLOW && kind != ZV_SITE_BLOCK) || index < 0 ||
        index >= ZV_SITE_LIST_MAX)
        return -1;
    // Put together without printf: a page looks up the first key of
    // every list.
    zv::TextBuilder b(out, cap);
    if (profile < 0) b.append("default");
    else b.append("user").append_decimal(profile);
    b.append(kind == ZV_SITE_ALLOW ? "_allow_" : "_block_").append_decimal(index);
    if (b.truncated()) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

void zv_site_lists_clear(ZvSiteLists *lists)
{
    memset(lists->first, 0, sizeof lists->first);
    memset(lists->count, 0, sizeof lists->count);
    lists->text_used = 0;
    lists->entry_used = 0;
}

int zv_site_lists_put(ZvSiteLists *lists, int profile, int kind, const char *value)
{
    int slot = slot_of(profile);
    if (slot < 0 || (kind != ZV_SITE_ALLOW && kind != ZV_SITE_BLOCK) || !value) return -1;
    // A value that is not its own normal form was not written by us.
    char entry[ZV_SITE_ENTRY_MAX + 1];
    size_t n = strnlen(value, ZV_SITE_ENTRY_MAX + 1);
    if (n > ZV_SITE_ENTRY_MAX || zv_site_entry_normalize(value, n, nullptr, entry) != ZV_SITE_OK ||
        strcmp(entry, value) != 0)
        return -1;
    uint16_t &count = lists->count[slot][kind];
    if (count == 0) lists->first[slot][kind] = static_cast<uint16_t>(lists->entry_used);
    if (count >= ZV_SITE_LIST_MAX || lists->entry_used >= sizeof lists->entries / sizeof lists->entries[0] ||
        lists->first[slot][kind] + count != lists->entry_used || lists->text_used + n > sizeof lists->text)
        return -1;
    size_t host_len = strcspn(entry, "/");
    ZvSiteEntry &e = lists->entries[lists->entry_used++];
    e.offset = lists->text_used;
    e.host_len = static_cast<uint8_t>(host_len);
    e.path_len = static_cast<uint8_t>(n - host_len);
    e.pad = 0;
    memcpy(lists->text + lists->text_used, entry, n);
    lists->text_used += static_cast<uint32_t>(n);
    ++count;
    return 0;
}

int zv_site_lists_load(zvcfg_handle *store, ZvSiteLists *lists)
{
    zv_site_lists_clear(lists);
    if (!store) return 0;
    return zv_site_lists_fill(lists, [store](const char *key) {
        return zvcfg_get_param_value(store, ZV_SITE_STORE_MODULE, key, 0);
    });
}

int zv_site_lists_load_path(const char *path, ZvSiteLists *lists)
{
    zv_site_lists_clear(lists);
    zvcfg_handle *store = path ? zvcfg_open(path, 0) : nullptr;
    if (!store) return -1;
    int n = zv_site_lists_load(store, lists);
    zvcfg_close(store);
    return n;
}

int zv_site_lists_match(const ZvSiteLists *lists, int profile, int kind, const char *host, const char *path)
{
    int slot = slot_of(profile);
    if (!lists || slot < 0 || (kind != ZV_SITE_ALLOW && kind != ZV_SITE_BLOCK) || !host) return -1;
    unsigned count = lists->count[slot][kind];
    if (count == 0) return -1;

    // The request's host as entries are kept: lower case, no port, no
    // final dot.
    char name[256];
    size_t hn = 0;
    for (const char *c = host; *c && *c != ':'; ++c) {
        if (hn == sizeof name - 1) return -1;
        char ch = *c;
        name[hn++] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + ('a' - 'A')) : ch;
    }
    if (hn && name[hn - 1] == '.') --hn;
    if (hn == 0) return -1;

    if (!path) path = "";
    if (strncmp(path, "http://", 7) == 0) {
        const char *slash = strchr(path + 7, '/');
        path = slash ? slash : "";
    }

    const ZvSiteEntry *e = lists->entries + lists->first[slot][kind];
    if (lists->first[slot][kind] + count > sizeof lists->entries / sizeof lists->entries[0]) return -1;
    for (unsigned i = 0; i < count; ++i, ++e) {
        size_t len = e->host_len;
        if (len > hn) continue;
        const char *text = lists->text + e->offset;
        if (memcmp(name + hn - len, text, len) != 0) continue;
        if (len != hn && name[hn - len - 1] != '.') continue;
        if (e->path_len && strncmp(path, text + len, e->path_len) != 0) continue;
        return static_cast<int>(i);
    }
    return -1;
}

int zv_site_lists_entry(const ZvSiteLists *lists, int profile, int kind, int index, char *out)
{
    out[0] = '\0';
    int slot = slot_of(profile);
    if (!lists || slot < 0 || (kind != ZV_SITE_ALLOW && kind != ZV_SITE_BLOCK) || index < 0 ||
        index >= lists->count[slot][kind])
        return -1;
    const ZvSiteEntry &e = lists->entries[lists->first[slot][kind] + index];
    size_t n = static_cast<size_t>(e.host_len) + e.path_len;
    memcpy(out, lists->text + e.offset, n);
    out[n] = '\0';
    return 0;
}

namespace {

// Index of entry in a stored list and the list's length, from the store.
int stored_find(zvcfg_handle *store, int profile, int kind, const char *entry, int *length)
{
    char key[32];
    int found = -1;
    int i = 0;
    for (; i < ZV_SITE_LIST_MAX; ++i) {
        zv_site_key(key, sizeof key, profile, kind, i);
        const char *v = zvcfg_get_param_value(store, ZV_SITE_STORE_MODULE, key, 0);
        if (!v) break;
        if (found < 0 && entry && strcmp(v, entry) == 0) found = i;
    }
    *length = i;
    return found;
}

// Takes the entry at index out of a list of length entries: the later ones
// move down one place, the last key goes.
int stored_take(zvcfg_handle *store, int profile, int kind, int index, int length)
{
    char key[32], next[32];
    int failed = 0;
    for (int i = index; i + 1 < length; ++i) {
        zv_site_key(key, sizeof key, profile, kind, i);
        zv_site_key(next, sizeof next, profile, kind, i + 1);
        const char *v = zvcfg_get_param_value(store, ZV_SITE_STORE_MODULE, next, 0);
        if (!v || zvcfg_set_param_value(store, ZV_SITE_STORE_MODULE, key, v, 0) != 0) failed = 1;
    }
    zv_site_key(key, sizeof key, profile, kind, length - 1);
    if (zvcfg_del_param(store, ZV_SITE_STORE_MODULE, key) < 0) failed = 1;
    return failed ? -1 : 0;
}

} // namespace

int zv_site_list_add(zvcfg_handle *store, int profile, int kind, const char *entry)
{
    if (!store || slot_of(profile) < 0 || (kind != ZV_SITE_ALLOW && kind != ZV_SITE_BLOCK) || !entry)
        return ZV_SITE_STORE;
    int length = 0;
    if (stored_find(store, profile, kind, entry, &length) >= 0) return ZV_SITE_PRESENT;
    if (length >= ZV_SITE_LIST_MAX) return ZV_SITE_FULL;
    char key[32];
    zv_site_key(key, sizeof key, profile, kind, length);
    if (zvcfg_set_param_value(store, ZV_SITE_STORE_MODULE, key, entry, 0) != 0) return ZV_SITE_STORE;
    int other = kind == ZV_SITE_ALLOW ? ZV_SITE_BLOCK : ZV_SITE_ALLOW;
    int other_length = 0;
    int at = stored_find(store, profile, other, entry, &other_length);
    if (at >= 0 && stored_take(store, profile, other, at, other_length) != 0) return ZV_SITE_STORE;
    return ZV_SITE_OK;
}

int zv_site_list_remove(zvcfg_handle *store, int profile, int kind, const char *entry)
{
    if (!store || slot_of(profile) < 0 || (kind != ZV_SITE_ALLOW && kind != ZV_SITE_BLOCK) || !entry)
        return ZV_SITE_STORE;
    int length = 0;
    int at = stored_find(store, profile, kind, entry, &length);
    if (at < 0) return ZV_SITE_ABSENT;
    return stored_take(store, profile, kind, at, length) == 0 ? ZV_SITE_OK : ZV_SITE_STORE;
}

int zv_site_list_clear_profile(zvcfg_handle *store, int profile)
{
    if (!store || slot_of(profile) < 0) return -1;
    int failed = 0;
    char key[32];
    for (int kind = ZV_SITE_ALLOW; kind <= ZV_SITE_BLOCK; ++kind)
        for (int i = 0; i < ZV_SITE_LIST_MAX; ++i) {
            zv_site_key(key, sizeof key, profile, kind, i);
            if (!zvcfg_get_param_value(store, ZV_SITE_STORE_MODULE, key, 0)) break;
            if (zvcfg_del_param(store, ZV_SITE_STORE_MODULE, key) < 0) failed = 1;
        }
    return failed ? -1 : 0;
}

} // extern "C"
