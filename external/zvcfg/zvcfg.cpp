/*
 * zvcfg.cpp - the configuration store: named text values in modules, kept
 * in one human-readable file.
 *
 * The file is a list of lines, each ended by a line feed:
 *
 *     [module]          starts the section of a module
 *     key=value         one value of the current module, escaped
 *     # or ; ...        a comment
 *     anything else     kept as it is, never read
 *
 * Values are escaped so that every byte 1..255 survives and no value can
 * end its line: "\\" for a backslash, "\n" and "\r" for line ends, "\xHH"
 * for every other control byte and for 0x7F (reading also takes "\t").
 * Bytes of 128 and above are written as they are. Names of modules and keys
 * are written as they are, so a name that the format cannot hold safely is
 * refused (see zvcfg_name_ok).
 *
 * Promises to other processes:
 *   - A read-write handle holds an exclusive flock on "<path>.lock" from
 *     open to close and reads the file only after taking it, so writers
 *     follow one another and none loses the keys of another.
 *   - zvcfg_flush writes "<path>.tmp" in the same folder, syncs it, renames
 *     it over the store and syncs the folder: a reader or a crash sees the
 *     old file or the new one, never a mix. Readers take no lock. A path
 *     that is a symbolic link is followed first, so the link stays and
 *     the lock, temporary file and rename happen beside its target.
 *   - Lines the store does not understand (damaged bytes, lines without
 *     "=", sections with unusable names and everything under them, later
 *     copies of a key already seen) stay in place, byte for byte, through
 *     a flush. Of two lines with the same key in one module the first is
 *     the value; deleting the key removes both, so the copy cannot come
 *     back as the value on the next read.
 *   - A value returned to the caller is never freed or changed before
 *     zvcfg_close: replaced and deleted values wait in a list until then.
 *
 * The store is allowed malloc (it is not the filter library) but uses
 * nothing of the C++ runtime.
 */
#include "zvcfg.h"
#include "zvcfg_internal.h"
#include "zvfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A store file larger than this is taken as damaged and not opened.
constexpr size_t kMaxFileSize = 16u * 1024u * 1024u;

enum class LineKind : uint8_t {
    Section,  // "[module]"; module set
    Entry,    // live value; module, key, value set
    Shadowed, // later copy of a key already seen; module, key, raw set
    Raw,      // anything else, kept verbatim; raw set
};

// Sections and entries read from the file also keep their bytes in raw
// until they change, so a flush rewrites only the lines that changed (a
// hand-edited "\x41" or a CR LF line end stays as the editor left it).

struct Line {
    LineKind kind;
    int module;      // index into handle modules, -1 for none
    char *key;       // Entry, Shadowed
    char *value;     // Entry
    char *raw;       // Shadowed, Raw: the line's bytes without its line feed
    size_t raw_len;
};

} // namespace

struct zvcfg_handle {
    int mode;          // 0 read, 1 read and write
    int lock_fd;       // -1 for readers
    char *path;        // NULL for a handle over a buffer
    bool existed;      // the file was there when the handle was opened
    bool dirty;        // changes not yet written
    mode_t file_mode;  // permission bits for the new file

    Line *lines;
    size_t line_count;
    size_t line_cap;

    char **modules;
    size_t module_count;
    size_t module_cap;

    char **retired;    // values handed out and then replaced or deleted
    size_t retired_count;
    size_t retired_cap;
};

namespace {

char *dup_bytes(const char *p, size_t n)
{
    char *s = static_cast<char *>(malloc(n + 1));
    if (!s) return nullptr;
    if (n) memcpy(s, p, n);
    s[n] = '\0';
    return s;
}

template <typename T>
bool grow(T *&array, size_t &cap, size_t need)
{
    if (need <= cap) return true;
    size_t next = cap ? cap * 2 : 16;
    while (next < need) next *= 2;
    void *p = realloc(array, next * sizeof(T));
    if (!p) return false;
    array = static_cast<T *>(p);
    cap = next;
    return true;
}

bool retire(zvcfg_handle *h, char *value)
{
    if (!value) return true;
    if (!grow(h->retired, h->retired_cap, h->retired_count + 1)) return false;
    h->retired[h->retired_count++] = value;
    return true;
}

bool name_ok(const char *p, size_t n)
{
    if (n == 0) return false;
    if (p[0] == '#' || p[0] == ';') return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c <= ' ' || c == 0x7F || c == '=' || c == '[' || c == ']') return false;
    }
    return true;
}

int find_module(const zvcfg_handle *h, const char *name, size_t n)
{
    for (size_t i = 0; i < h->module_count; ++i)
        if (strlen(h->modules[i]) == n && memcmp(h->modules[i], name, n) == 0)
            return static_cast<int>(i);
    return -1;
}

int intern_module(zvcfg_handle *h, const char *name, size_t n)
{
    int m = find_module(h, name, n);
    if (m >= 0) return m;
    if (!grow(h->modules, h->module_cap, h->module_count + 1)) return -2;
    char *copy = dup_bytes(name, n);
    if (!copy) return -2;
    h->modules[h->module_count] = copy;
    return static_cast<int>(h->module_count++);
}

// The stored key equals the key_len bytes at key (which need not be
// terminated); stops at the first differing byte.
inline bool same_key(const char *stored, const char *key, size_t key_len)
{
    return strncmp(stored, key, key_len) == 0 && stored[key_len] == '\0';
}

// Index of the live entry, or -1.
long find_entry(const zvcfg_handle *h, int module, const char *key, size_t key_len)
{
    for (size_t i = 0; i < h->line_count; ++i) {
        const Line &l = h->lines[i];
        if (l.kind == LineKind::Entry && l.module == module && same_key(l.key, key, key_len))
            return static_cast<long>(i);
    }
    return -1;
}

// Decodes an escaped value; NULL when it is not one this format writes (or
// reads), or when memory runs out (*oom set).
char *unescape(const char *p, size_t n, bool *oom)
{
    char *out = static_cast<char *>(malloc(n + 1));
    if (!out) {
        *oom = true;
        return nullptr;
    }
    if (zvcfg_unescape(p, n, out, n + 1) < 0) {
        free(out);
        return nullptr;
    }
    return out;
}

bool push_line(zvcfg_handle *h, const Line &line)
{
    if (!grow(h->lines, h->line_cap, h->line_count + 1)) return false;
    h->lines[h->line_count++] = line;
    return true;
}

bool insert_line(zvcfg_handle *h, size_t at, const Line &line)
{
    if (!grow(h->lines, h->line_cap, h->line_count + 1)) return false;
    memmove(h->lines + at + 1, h->lines + at, (h->line_count - at) * sizeof(Line));
    h->lines[at] = line;
    ++h->line_count;
    return true;
}

void free_line(Line &l)
{
    free(l.key);
    free(l.value);
    free(l.raw);
    l.key = l.value = l.raw = nullptr;
}

void remove_line(zvcfg_handle *h, size_t at)
{
    memmove(h->lines + at, h->lines + at + 1, (h->line_count - at - 1) * sizeof(Line));
    --h->line_count;
}

bool push_raw(zvcfg_handle *h, const char *p, size_t n)
{
    Line l{LineKind::Raw, -1, nullptr, nullptr, dup_bytes(p, n), n};
    if (!l.raw) return false;
    if (!push_line(h, l)) {
        free(l.raw);
        return false;
    }
    return true;
}

// Reads one line (without its line feed) into the handle. *current is the
// module of the section being read, -1 before any or under a section whose
// header the store cannot use. False only when memory runs out.
bool parse_line(zvcfg_handle *h, const char *p, size_t n, int *current)
{
    // A line end written as CR LF by a hand editor counts as the line end.
    size_t len = n;
    if (len && p[len - 1] == '\r') --len;

    if (len == 0 || p[0] == '#' || p[0] == ';') return push_raw(h, p, n);

    if (p[0] == '[') {
        if (len >= 3 && p[len - 1] == ']' && name_ok(p + 1, len - 2)) {
            int m = intern_module(h, p + 1, len - 2);
            if (m < 0) return false;
            *current = m;
            Line l{LineKind::Section, m, nullptr, nullptr, dup_bytes(p, n), n};
            if (!l.raw || !push_line(h, l)) {
                free(l.raw);
                return false;
            }
            return true;
        }
        // Entries under a header we cannot read belong to no module we know.
        *current = -1;
        return push_raw(h, p, n);
    }

    const char *eq = static_cast<const char *>(memchr(p, '=', len));
    if (!eq || *current < 0) return push_raw(h, p, n);
    size_t key_len = static_cast<size_t>(eq - p);
    if (!name_ok(p, key_len)) return push_raw(h, p, n);

    bool oom = false;
    char *value = unescape(eq + 1, len - key_len - 1, &oom);
    if (!value) return oom ? false : push_raw(h, p, n);

    char *key = dup_bytes(p, key_len);
    if (!key) {
        free(value);
        return false;
    }
    Line l{LineKind::Entry, *current, key, value, dup_bytes(p, n), n};
    if (find_entry(h, *current, p, key_len) >= 0) {
        free(value);
        l.kind = LineKind::Shadowed;
        l.value = nullptr;
    }
    if (!l.raw || !push_line(h, l)) {
        free_line(l);
        return false;
    }
    return true;
}

zvcfg_handle *new_handle(int mode)
{
    zvcfg_handle *h = static_cast<zvcfg_handle *>(calloc(1, sizeof(zvcfg_handle)));
    if (!h) return nullptr;
    h->mode = mode;
    h->lock_fd = -1;
    h->file_mode = 0600;
    return h;
}

bool parse_into(zvcfg_handle *h, const char *text, size_t length)
{
    int current = -1;
    size_t start = 0;
    while (start < length) {
        const char *nl = static_cast<const char *>(memchr(text + start, '\n', length - start));
        size_t end = nl ? static_cast<size_t>(nl - text) : length;
        if (!parse_line(h, text + start, end - start, &current)) return false;
        start = end + 1;
    }
    return true;
}

char *join(const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    char *s = static_cast<char *>(malloc(la + lb + 1));
    if (!s) return nullptr;
    memcpy(s, a, la);
    memcpy(s + la, b, lb + 1);
    return s;
}

struct Output {
    char *buf;
    size_t len;
    size_t cap;
    bool ok;

    void put(const char *p, size_t n)
    {
        if (!ok) return;
        if (len + n > cap) {
            size_t next = cap ? cap : 4096;
            while (next < len + n) next *= 2;
            char *q = static_cast<char *>(realloc(buf, next));
            if (!q) {
                ok = false;
                return;
            }
            buf = q;
            cap = next;
        }
        if (n) memcpy(buf + len, p, n);
        len += n;
    }
    void put(const char *s) { put(s, strlen(s)); }
};

} // namespace

extern "C" int zvcfg_name_ok(const char *name)
{
    return name && name_ok(name, strlen(name)) ? 1 : 0;
}

extern "C" size_t zvcfg_escape(const char *value, char *out)
{
    static const char kHex[] = "0123456789ABCDEF";
    size_t o = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p; ++p) {
        unsigned char c = *p;
        if (c == '\\') {
            out[o++] = '\\';
            out[o++] = '\\';
        } else if (c == '\n') {
            out[o++] = '\\';
            out[o++] = 'n';
        } else if (c == '\r') {
            out[o++] = '\\';
            out[o++] = 'r';
        } else if (c < 0x20 || c == 0x7F) {
            out[o++] = '\\';
            out[o++] = 'x';
            out[o++] = kHex[c >> 4];
            out[o++] = kHex[c & 15];
        } else {
            out[o++] = static_cast<char>(c);
        }
    }
    out[o] = '\0';
    return o;
}

extern "C" zvcfg_handle *zvcfg_parse_buffer(const char *text, size_t length)
{
    zvcfg_handle *h = new_handle(0);
    if (!h) return nullptr;
    if (!parse_into(h, text, length)) {
        zvcfg_close(h);
        return nullptr;
    }
    return h;
}

extern "C" int zvcfg_render(zvcfg_handle *h, char **text, size_t *length)
{
    if (!h || !text || !length) return -1;
    Output out{nullptr, 0, 0, true};
    char *scratch = nullptr;
    size_t scratch_cap = 0;
    for (size_t i = 0; i < h->line_count && out.ok; ++i) {
        const Line &l = h->lines[i];
        if (l.raw) {
            out.put(l.raw, l.raw_len);
            out.put("\n");
            continue;
        }
        switch (l.kind) {
        case LineKind::Section:
            out.put("[");
            out.put(h->modules[l.module]);
            out.put("]");
            break;
        case LineKind::Entry: {
            size_t need = 4 * strlen(l.value) + 1;
            if (need > scratch_cap) {
                char *p = static_cast<char *>(realloc(scratch, need));
                if (!p) {
                    out.ok = false;
                    break;
                }
                scratch = p;
                scratch_cap = need;
            }
            size_t n = zvcfg_escape(l.value, scratch);
            out.put(l.key);
            out.put("=");
            out.put(scratch, n);
            break;
        }
        case LineKind::Shadowed:
        case LineKind::Raw:
            break; // these always keep their bytes
        }
        out.put("\n");
    }
    free(scratch);
    if (!out.ok) {
        free(out.buf);
        return -1;
    }
    *text = out.buf;
    *length = out.len;
    return 0;
}

extern "C" int zvcfg_entry_at(zvcfg_handle *h, size_t index, const char **module, const char **key,
                              const char **value)
{
    if (!h) return -1;
    for (size_t i = 0; i < h->line_count; ++i) {
        const Line &l = h->lines[i];
        if (l.kind != LineKind::Entry) continue;
        if (index-- == 0) {
            if (module) *module = h->modules[l.module];
            if (key) *key = l.key;
            if (value) *value = l.value;
            return 0;
        }
    }
    return -1;
}

extern "C" zvcfg_handle *zvcfg_open(const char *path, int mode)
{
    if (!path || !*path || (mode != 0 && mode != 1)) return nullptr;
    zvcfg_handle *h = new_handle(mode);
    if (!h) return nullptr;
    // A store that is a symbolic link (a read-only /etc pointing at
    // writable flash) is written where the link points: renaming over the
    // link itself would replace the link with a plain file.
    h->path = realpath(path, nullptr);
    if (!h->path) h->path = dup_bytes(path, strlen(path));
    if (!h->path) goto fail;

    if (mode == 1) {
        char *lock_path = join(h->path, ".lock");
        if (!lock_path) goto fail;
        h->lock_fd = open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        free(lock_path);
        if (h->lock_fd < 0) goto fail;
        while (flock(h->lock_fd, LOCK_EX) != 0)
            if (errno != EINTR) goto fail;
    }

    {
        int fd = open(h->path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // A writer may start a store that is not there yet; a reader
            // must be able to tell that there is none.
            if (errno == ENOENT && mode == 1) return h;
            goto fail;
        }
        struct stat st;
        char *text = nullptr;
        size_t length = 0;
        // The file is only ever replaced whole (zvcfg_flush renames), never
        // written in place, so the size fstat gives is the size to read.
        bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  static_cast<uint64_t>(st.st_size) <= kMaxFileSize;
        if (ok) {
            length = static_cast<size_t>(st.st_size);
            text = static_cast<char *>(malloc(length ? length : 1));
            ok = text && zv_read_full(fd, text, length) == 0;
        }
        close(fd);
        if (!ok) goto fail;
        h->existed = true;
        h->file_mode = st.st_mode & 07777;
        ok = parse_into(h, text, length);
        free(text);
        if (!ok) goto fail;
    }
    return h;

fail:
    zvcfg_close(h);
    return nullptr;
}

extern "C" const char *zvcfg_get_param_value(zvcfg_handle *h, const char *module, const char *key,
                                             int)
{
    if (!h || !module || !key) return nullptr;
    int m = find_module(h, module, strlen(module));
    if (m < 0) return nullptr;
    long i = find_entry(h, m, key, strlen(key));
    return i < 0 ? nullptr : h->lines[i].value;
}

extern "C" int zvcfg_set_param_value(zvcfg_handle *h, const char *module, const char *key,
                                     const char *value, int)
{
    if (!h || h->mode != 1 || !value || !zvcfg_name_ok(module) || !zvcfg_name_ok(key)) return -1;
    size_t module_len = strlen(module), key_len = strlen(key);
    int m = find_module(h, module, module_len);
    long at = m < 0 ? -1 : find_entry(h, m, key, key_len);
    if (at >= 0) {
        Line &l = h->lines[at];
        if (strcmp(l.value, value) == 0) return 0;
        char *copy = dup_bytes(value, strlen(value));
        if (!copy) return -1;
        if (!retire(h, l.value)) {
            free(copy);
            return -1;
        }
        l.value = copy;
        free(l.raw);
        l.raw = nullptr;
        l.raw_len = 0;
        h->dirty = true;
        return 0;
    }

    if (m < 0) {
        m = intern_module(h, module, module_len);
        if (m < 0) return -1;
    }
    // The new key goes after the last line of its module; a module with no
    // section yet gets one at the end of the file.
    long last = -1;
    for (size_t i = 0; i < h->line_count; ++i) {
        const Line &l = h->lines[i];
        if (l.kind != LineKind::Raw && l.module == m) last = static_cast<long>(i);
    }
    Line entry{LineKind::Entry, m, dup_bytes(key, key_len), dup_bytes(value, strlen(value)), nullptr, 0};
    if (!entry.key || !entry.value) {
        free_line(entry);
        return -1;
    }
    size_t pos;
    if (last < 0) {
        Line section{LineKind::Section, m, nullptr, nullptr, nullptr, 0};
        if (!push_line(h, section)) {
            free_line(entry);
            return -1;
        }
        pos = h->line_count;
    } else {
        pos = static_cast<size_t>(last) + 1;
    }
    if (!insert_line(h, pos, entry)) {
        free_line(entry);
        return -1;
    }
    h->dirty = true;
    return 0;
}

extern "C" int zvcfg_del_param(zvcfg_handle *h, const char *module, const char *key)
{
    if (!h || h->mode != 1 || !module || !key) return -1;
    int m = find_module(h, module, strlen(module));
    if (m < 0) return 0;
    size_t key_len = strlen(key);
    for (size_t i = h->line_count; i-- > 0;) {
        Line &l = h->lines[i];
        if ((l.kind != LineKind::Entry && l.kind != LineKind::Shadowed) || l.module != m ||
            !same_key(l.key, key, key_len))
            continue;
        if (!retire(h, l.value)) return -1;
        l.value = nullptr;
        free_line(l);
        remove_line(h, i);
        h->dirty = true;
    }
    return 0;
}

extern "C" int zvcfg_flush(zvcfg_handle *h)
{
    if (!h || h->mode != 1 || !h->path) return -1;
    if (!h->dirty && h->existed) return 0;

    char *text = nullptr;
    size_t length = 0;
    if (zvcfg_render(h, &text, &length) != 0) return -1;
    char *temp = join(h->path, ".tmp");
    if (!temp) {
        free(text);
        return -1;
    }

    int rc = -1;
    int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        bool ok = fchmod(fd, h->file_mode) == 0 && zv_write_full(fd, text, length) == 0 && fsync(fd) == 0;
        ok = (close(fd) == 0) && ok;
        if (ok && zvcfg_test_hook_before_rename) zvcfg_test_hook_before_rename(temp, h->path);
        if (ok && rename(temp, h->path) == 0) {
            h->dirty = false;
            h->existed = true;
            // The rename itself lives in the folder: without this sync a
            // power cut may bring the old file back after we said "stored".
            rc = zv_sync_folder_of(h->path);
        } else {
            unlink(temp);
        }
    }
    free(temp);
    free(text);
    return rc;
}

extern "C" int zvcfg_close(zvcfg_handle *h)
{
    if (!h) return -1;
    for (size_t i = 0; i < h->line_count; ++i) free_line(h->lines[i]);
    free(h->lines);
    for (size_t i = 0; i < h->module_count; ++i) free(h->modules[i]);
    free(h->modules);
    for (size_t i = 0; i < h->retired_count; ++i) free(h->retired[i]);
    free(h->retired);
    free(h->path);
    if (h->lock_fd >= 0) close(h->lock_fd); // releases the writer lock
    free(h);
    return 0;
}

long zvcfg_unescape(const char *p, unsigned long n, char *out, unsigned long size)
{
    auto hex = [](unsigned char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    unsigned long o = 0;
    for (unsigned long i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '\0') return -1;
        if (c == '\\') {
            if (++i >= n) return -1;
            switch (p[i]) {
            case '\\': c = '\\'; break;
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            case 't': c = '\t'; break;
            case 'x': {
                if (i + 2 >= n) return -1;
                int hi = hex(static_cast<unsigned char>(p[i + 1]));
                int lo = hex(static_cast<unsigned char>(p[i + 2]));
                // "\x00" would end the value early: never written, never read.
                if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return -1;
                c = static_cast<unsigned char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default: return -1;
            }
        }
        if (o + 1 < size) out[o] = static_cast<char>(c);
        ++o;
    }
    if (size > 0) out[o < size ? o : size - 1] = '\0';
    return static_cast<long>(o);
}
