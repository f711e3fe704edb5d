/*
 * zvStoreView - the renderer's read-only view of the store file.
 *
 * File rules, as the store reads them: lines end at a line feed (the last
 * may lack one) and a CR before it belongs to the line end; empty lines and
 * lines starting with "#" or ";" are comments; "[name]" with a usable name
 * starts that module (a module may start more than once), any other line
 * starting with "[" leaves every module; "key=value" is a value only under
 * a module, with a usable key (split at the first "=") and a value whose
 * escapes decode ("\\\\", "\\n", "\\r", "\\t", "\\xHH" but not "\\x00"); the
 * first such line of a key in a module is its value. Everything else is
 * not a value.
 *
 * The file is read whole first; one more allocation, sized from its line
 * count, holds the entries, the modules, the hash table and the decoded
 * values (decoding never grows a text). A value without escapes and zero
 * bytes, nearly every one, decodes to itself: it stays in the file text,
 * terminated over its line end.
 */
#include "zvStoreView.h"

#include "zvcfg.h"
#include "zvfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxFileSize = 16u * 1024u * 1024u; // as the store
constexpr uint32_t kNoModule = UINT32_MAX;

struct Module {
    const char *name; // in the file text, not terminated
    size_t len;
};

struct Entry {
    const char *key; // in the file text, not terminated
    uint32_t key_len;
    uint32_t module;
    const char *value; // decoded, terminated
};

constexpr struct NameTable {
    bool ok[256];
} kNameByte = [] {
    NameTable t{};
    for (int c = 0; c < 256; ++c) t.ok[c] = !(c <= ' ' || c == 0x7F || c == '=' || c == '[' || c == ']');
    return t;
}();

bool name_ok(const char *p, size_t n)
{
    if (n == 0 || p[0] == '#' || p[0] == ';') return false;
    for (size_t i = 0; i < n; ++i)
        if (!kNameByte.ok[static_cast<unsigned char>(p[i])]) return false;
    return true;
}


// Keys of one owner differ in their numbers, at the start ("user3_...")
// or at the end ("..._start_4"): the hash takes the length and the first
// and last eight bytes, and the probe compares whole keys.
uint32_t hash_of(uint32_t module, const char *key, size_t n)
{
    uint64_t head = 0, tail = 0;
    if (n >= 8) {
        memcpy(&head, key, 8);
        memcpy(&tail, key + n - 8, 8);
    } else {
        memcpy(&head, key, n);
    }
    uint64_t h = (head * 0x9e3779b97f4a7c15ull) ^ (tail * 0xc2b2ae3d27d4eb4full) ^ (n * 0x165667b19e3779f9ull) ^
                 (module * 0x27d4eb2f165667c5ull);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
}

bool read_whole(int fd, char *buffer, size_t length)
{
    if (zv_read_full(fd, buffer, length) != 0) return false;
    // The file may have grown since fstat: then it is not the one measured.
    char extra;
    ssize_t r;
    do {
        r = read(fd, &extra, 1);
    } while (r < 0 && errno == EINTR);
    return r == 0;
}

} // namespace

struct zv_store_view {
    char *text;     // the file (length bytes)
    size_t length;
    Entry *entries; // in the order of their lines
    size_t count;
    uint32_t *slots; // index + 1 into entries, 0 free; slot_mask + 1 of them
    uint32_t slot_mask;
    Module *modules; // in the order they first start
    size_t module_count;
    mutable uint32_t last_module; // the module last found, kNoModule at first
};

namespace {

inline const Entry *find(const zv_store_view *v, uint32_t module, const char *key, size_t n, uint32_t **slot_out)
{
    for (uint32_t s = hash_of(module, key, n) & v->slot_mask;; s = (s + 1) & v->slot_mask) {
        uint32_t at = v->slots[s];
        if (at == 0) {
            if (slot_out) *slot_out = &v->slots[s];
            return nullptr;
        }
        const Entry &e = v->entries[at - 1];
        if (e.module == module && e.key_len == n && memcmp(e.key, key, n) == 0) return &e;
    }
}

// The module's index (added when asked to), or kNoModule.
uint32_t module_index(const zv_store_view *v, const char *name, size_t n)
{
    for (size_t m = 0; m < v->module_count; ++m)
        if (v->modules[m].len == n && memcmp(v->modules[m].name, name, n) == 0) return static_cast<uint32_t>(m);
    return kNoModule;
}

uint32_t add_module(zv_store_view *v, const char *name, size_t n)
{
    uint32_t m = module_index(v, name, n);
    if (m != kNoModule) return m;
    v->modules[v->module_count] = Module{name, n};
    return static_cast<uint32_t>(v->module_count++);
}

void parse(zv_store_view *v, char *values)
{
    char *text = v->text;
    const size_t length = v->length;
    uint32_t current = kNoModule;
    bool in_module = false;
    for (size_t start = 0; start < length;) {
        char *line = text + start;
        const char *nl = static_cast<const char *>(memchr(line, '\n', length - start));
        size_t n = nl ? static_cast<size_t>(nl - line) : length - start;
        start += n + 1;
        if (n && line[n - 1] == '\r') --n;
        if (n == 0 || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            in_module = n >= 3 && line[n - 1] == ']' && name_ok(line + 1, n - 2);
            if (in_module) current = add_module(v, line + 1, n - 2);
            continue;
        }
        if (!in_module || line[0] == '#' || line[0] == ';') continue;
        // The key runs to the first byte a name cannot hold; it is one only
        // when that byte is the first "=" (the line end, a sentinel after
        // the last line included, is never a name byte).
        // Four bytes a step while they all are name bytes (the && stops at
        // the first that is not, so nothing past it is read).
        auto ok = [line](size_t i) { return kNameByte.ok[static_cast<unsigned char>(line[i])]; };
        size_t key_len = 0;
        while (ok(key_len) && ok(key_len + 1) && ok(key_len + 2) && ok(key_len + 3)) key_len += 4;
        while (ok(key_len)) ++key_len;
        if (key_len == 0 || key_len >= n || line[key_len] != '=') continue;
        const char *eq = line + key_len;
        uint32_t *slot = nullptr;
        if (find(v, current, line, key_len, &slot)) continue; // a later copy
        const char *value = eq + 1;
        const size_t value_len = n - key_len - 1;
        size_t plain = 0;
        while (plain < value_len && value[plain] != '\\' && value[plain] != '\0') ++plain;
        if (plain == value_len) {
            line[n] = '\0'; // its CR or LF, or the sentinel: read already
        } else {
            long decoded = zvcfg_unescape(value, value_len, values, value_len + 1);
            if (decoded < 0) continue;
            value = values;
            values += decoded + 1;
        }
        Entry &e = v->entries[v->count];
        e.key = line;
        e.key_len = static_cast<uint32_t>(key_len);
        e.module = current;
        e.value = value;
        *slot = static_cast<uint32_t>(++v->count);
    }
}

} // namespace

zv_store_view *zv_store_view_open(const char *path)
{
    if (!path || !*path) return nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
        close(fd);
        return nullptr;
    }
    const size_t length = static_cast<size_t>(st.st_size);
    // At most one value or module per line; the file is read before its
    // lines are counted, so the count bounds what it holds.
    char *text = static_cast<char *>(malloc(length + 1));
    if (!text) {
        close(fd);
        return nullptr;
    }
    bool whole = read_whole(fd, text, length);
    close(fd);
    if (!whole) {
        free(text);
        return nullptr;
    }
    text[length] = '\n'; // a sentinel: every line, the last too, ends in a line feed
    size_t max_entries = 1;
    for (const char *p = text, *end = text + length; (p = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p))));
         ++p)
        ++max_entries;
    uint32_t slots = 16;
    while (slots < 2 * max_entries) slots *= 2;
    size_t size = sizeof(zv_store_view) + max_entries * (sizeof(Entry) + sizeof(Module)) +
                  slots * sizeof(uint32_t) + (length + max_entries) + 16;
    char *block = static_cast<char *>(malloc(size));
    if (!block) {
        free(text);
        return nullptr;
    }
    zv_store_view *v = reinterpret_cast<zv_store_view *>(block);
    memset(v, 0, sizeof *v);
    char *p = block + sizeof(zv_store_view);
    v->entries = reinterpret_cast<Entry *>(p);
    p += max_entries * sizeof(Entry);
    v->modules = reinterpret_cast<Module *>(p);
    p += max_entries * sizeof(Module);
    v->slots = reinterpret_cast<uint32_t *>(p);
    memset(v->slots, 0, slots * sizeof(uint32_t));
    v->slot_mask = slots - 1;
    v->last_module = kNoModule;
    p += slots * sizeof(uint32_t);
    v->text = text;
    v->length = length;
    parse(v, p);
    return v;
}

const char *zv_store_view_get(const zv_store_view *view, const char *module, const char *key)
{
    if (!view || !module || !key) return nullptr;
    // The renderer asks hundreds of times for one module.
    uint32_t m = view->last_module;
    const Module &last = view->modules[m == kNoModule ? 0 : m];
    if (m == kNoModule || strncmp(module, last.name, last.len) != 0 || module[last.len] != '\0') {
        m = module_index(view, module, strlen(module));
        view->last_module = m;
    }
    if (m == kNoModule) return nullptr;
    const Entry *e = find(view, m, key, strlen(key), nullptr);
    return e ? e->value : nullptr;
}

int zv_store_view_module(const zv_store_view *view, const char *module)
{
    if (!view || !module) return -1;
    uint32_t m = module_index(view, module, strlen(module));
    return m == kNoModule ? -1 : static_cast<int>(m);
}

const char *zv_store_view_get_in(const zv_store_view *view, int module, const char *key, size_t key_length)
{
    if (!view || module < 0 || static_cast<size_t>(module) >= view->module_count || !key) return nullptr;
    const Entry *e = find(view, static_cast<uint32_t>(module), key, key_length, nullptr);
    return e ? e->value : nullptr;
}

void zv_store_view_close(zv_store_view *view)
{
    if (!view) return;
    free(view->text);
    free(view);
}
