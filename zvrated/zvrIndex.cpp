// zvrIndex - reads the category lists and builds, opens and searches the
// read-only index described in zvrIndex.h.
//
// The build keeps no per-entry heap node: records are appended to one
// growing arena and found again through an open-addressing table of
// (tag, offset) slots sized from the number of lines read, so a name listed
// in several category folders is merged into one record with several
// service numbers. Once every file is read the tables are laid out again
// at their final size and the block is written out whole.
#include "zvrIndex.h"
#include "zvrText.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kMagic[8] = {'Z', 'V', 'R', 'I', 'D', 'X', '\0', '\2'};
constexpr uint8_t kRated = 1;
constexpr uint8_t kHasUrls = 2;
constexpr uint8_t kNoParentUrls = 4; // no parent domain of the name has urls entries
constexpr size_t kDomainHead = 8; // length, flags, longest url path, services
constexpr size_t kUrlHead = 7;    // host length, path length, services
constexpr size_t kMaxLine = 4096;

inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

inline uint64_t final_mix(uint64_t h)
{
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

// One word of a name into the hash state.
inline uint64_t absorb(uint64_t h, uint64_t k)
{
    k *= 0x87c37b91114253d5ull;
    k = rotl(k, 31);
    k *= 0x4cf5ad432745937full;
    h ^= k;
    return rotl(h, 27) * 5 + 0x52dce729;
}

// The text's first n % 8 bytes (its head, k: byte i at bits 8i, so at
// most 56 bits) and its length modulo 256 (the number of words taken
// tells the rest) end the hash, as one word.
inline uint64_t finish(uint64_t h, uint64_t k, size_t n)
{
    return final_mix(h ^ ((k | static_cast<uint64_t>(n & 0xff) << 56) * 0x87c37b91114253d5ull));
}

constexpr uint64_t kHashSeed = 0x9e3779b97f4a7c15ull;

inline uint64_t load8(const char *p)
{
    uint64_t k;
    memcpy(&k, p, 8);
    return k;
}

// The hashes of a name and of the names that end it (its parent
// domains). The hash reads a text from its end a word at a time and takes
// its first n % 8 bytes and its length last, so a parent's words are the
// last words of every longer name: one pass from the end keeps the state
// after each word, and the hash of any suffix is then its head and length
// added to one kept state. Equal to zvr_hash of the suffix. REQUIRES: 8
// readable bytes before `name` (a head shorter than a word is read as the
// word that ends it), and the name at most ZVR_MAX_HOST long.
struct SuffixHashes {
    const char *name;
    size_t len;
    uint64_t states[ZVR_MAX_HOST / 8 + 1]; // after 0, 1, 2... words from the end

    SuffixHashes(const char *text, size_t n) : name(text), len(n)
    {
        uint64_t h = kHashSeed;
        states[0] = h;
        for (size_t j = 0; j < n / 8; ++j) states[j + 1] = h = absorb(h, load8(text + n - 8 * (j + 1)));
    }

    // The hash of the suffix that begins at `start` (< len).
    uint64_t of(size_t start) const
    {
        size_t n = len - start;
        size_t r = n % 8;
        uint64_t k = 0;
        if (r) {
            k = load8(name + start + r - 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            k = __builtin_bswap64(k);
#endif
            k >>= 64 - 8 * r;
        }
        return finish(states[n / 8], k, n);
    }
};

inline uint64_t url_hash_of(uint64_t host_hash, const char *path, size_t path_len)
{
    return final_mix(host_hash ^ (zvr_hash(path, path_len) * 0x9e3779b97f4a7c15ull + 1));
}

uint64_t url_hash(const char *host, size_t host_len, const char *path, size_t path_len)
{
    return url_hash_of(zvr_hash(host, host_len), path, path_len);
}

inline uint32_t home(uint64_t h, uint32_t slots)
{
    return static_cast<uint32_t>((static_cast<uint64_t>(static_cast<uint32_t>(h)) * slots) >> 32);
}

inline uint32_t filter_word(uint64_t h, uint32_t words)
{
    return static_cast<uint32_t>(((h >> 32) * words) >> 32);
}

inline uint64_t filter_bits(uint64_t h) { return (1ull << ((h >> 20) & 63)) | (1ull << ((h >> 26) & 63)); }

inline uint16_t get16(const unsigned char *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

inline void put16(unsigned char *p, uint16_t v) { memcpy(p, &v, 2); }

void set_error(ZvrBuildError *error, const char *format, ...) __attribute__((format(printf, 2, 3)));
void set_error(ZvrBuildError *error, const char *format, ...)
{
    if (!error) return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(error->text, sizeof error->text, format, ap);
    va_end(ap);
}

// A growing byte buffer on malloc/realloc: the build's one allocation
// pattern (the arena, the slot tables). Failure is remembered.
struct Bytes {
    unsigned char *p = nullptr;
    size_t len = 0;
    size_t cap = 0;
    bool failed = false;

    Bytes() = default;
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;
    ~Bytes() { free(p); }

    unsigned char *grow(size_t n)
    {
        if (failed) return nullptr;
        if (len + n > cap) {
            size_t want = cap ? cap : 4096;
            while (want < len + n) want *= 2;
            void *q = realloc(p, want);
            if (!q) {
                failed = true;
                return nullptr;
            }
            p = static_cast<unsigned char *>(q);
            cap = want;
        }
        unsigned char *at = p + len;
        len += n;
        return at;
    }
};

struct Table {
    ZvrSlot *slots = nullptr;
    uint32_t count = 0;

    Table() = default;
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;
    ~Table() { free(slots); }

    bool make(uint64_t entries)
    {
        uint64_t n = entries + entries / 3 + 8;
        if (n > 0x7fffffffu) return false;
        count = static_cast<uint32_t>(n);
        slots = static_cast<ZvrSlot *>(calloc(count, sizeof(ZvrSlot)));
        return slots != nullptr;
    }
};

struct Builder {
    Table domains;
    Table urls;
    Bytes arena;
    Bytes url_hosts; // the hash of each name with urls entries, once
    uint32_t domain_entries = 0;
    uint32_t domain_records = 0;
    uint32_t url_entries = 0;
    uint32_t skipped = 0;
    uint32_t categories = 0;
    bool too_large = false;
    ZvrBuildError *notes = nullptr; // where refused query entries are told

    const unsigned char *domain_at(uint32_t ref) const { return arena.p + ref - 1; }

    // Finds or makes the record of a domain; returns its offset + 1, 0 when
    // memory ran out.
    uint32_t domain_record(const char *name, size_t len)
    {
        uint64_t h = zvr_hash(name, len);
        uint32_t tag = static_cast<uint32_t>(h >> 32);
        for (uint32_t pos = home(h, domains.count);; pos = pos + 1 == domains.count ? 0 : pos + 1) {
            ZvrSlot &slot = domains.slots[pos];
            if (slot.ref == 0) {
                if (arena.len + kDomainHead + len >= 0xfffffff0u) {
                    too_large = true;
                    return 0;
                }
                uint32_t ref = static_cast<uint32_t>(arena.len) + 1;
                unsigned char *r = arena.grow(kDomainHead + len);
                if (!r) return 0;
                memset(r, 0, kDomainHead);
                r[0] = static_cast<unsigned char>(len);
                memcpy(r + kDomainHead, name, len);
                slot.tag = tag;
                slot.ref = ref;
                ++domain_records;
                return ref;
            }
            if (slot.tag == tag) {
                const unsigned char *r = domain_at(slot.ref);
                if (r[0] == len && memcmp(r + kDomainHead, name, len) == 0) return slot.ref;
            }
        }
    }

    static void add_service(unsigned char *services, uint8_t service)
    {
        for (int i = 0; i < ZVR_MAX_SERVICES; ++i) {
            if (services[i] == service) return;
            if (services[i] == 0) {
                services[i] = service;
                return;
            }
        }
        // A fifth category of one entry is dropped: the reply carries four.
    }

    bool add_domain(const char *name, size_t len, uint8_t service)
    {
        uint32_t ref = domain_record(name, len);
        if (!ref) return false;
        unsigned char *r = arena.p + ref - 1;
        if (!(r[1] & kRated)) ++domain_entries;
        r[1] |= kRated;
        add_service(r + 4, service);
        return true;
    }

    bool add_url(const char *host, size_t host_len, const char *path, size_t path_len, uint8_t service)
    {
        uint32_t dref = domain_record(host, host_len);
        if (!dref) return false;
        unsigned char *d = arena.p + dref - 1;
        if (!(d[1] & kHasUrls)) {
            uint64_t hh = zvr_hash(host, host_len);
            unsigned char *at = url_hosts.grow(sizeof hh);
            if (!at) return false;
            memcpy(at, &hh, sizeof hh);
        }
        d[1] |= kHasUrls;
        if (get16(d + 2) < path_len) put16(d + 2, static_cast<uint16_t>(path_len));

        uint64_t h = url_hash(host, host_len, path, path_len);
        uint32_t tag = static_cast<uint32_t>(h >> 32);
        for (uint32_t pos = home(h, urls.count);; pos = pos + 1 == urls.count ? 0 : pos + 1) {
            ZvrSlot &slot = urls.slots[pos];
            if (slot.ref == 0) {
                if (arena.len + kUrlHead + host_len + path_len >= 0xfffffff0u) {
                    too_large = true;
                    return false;
                }
                uint32_t ref = static_cast<uint32_t>(arena.len) + 1;
                unsigned char *r = arena.grow(kUrlHead + host_len + path_len);
                if (!r) return false;
                memset(r, 0, kUrlHead);
                r[0] = static_cast<unsigned char>(host_len);
                put16(r + 1, static_cast<uint16_t>(path_len));
                r[3] = service;
                memcpy(r + kUrlHead, host, host_len);
                memcpy(r + kUrlHead + host_len, path, path_len);
                slot.tag = tag;
                slot.ref = ref;
                ++url_entries;
                return true;
            }
            if (slot.tag == tag) {
                unsigned char *r = arena.p + slot.ref - 1;
                if (r[0] == host_len && get16(r + 1) == path_len &&
                    memcmp(r + kUrlHead, host, host_len) == 0 &&
                    memcmp(r + kUrlHead + host_len, path, path_len) == 0) {
                    add_service(r + 3, service);
                    return true;
                }
            }
        }
    }
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// One line without its comment and surrounding blanks. Returns false for
// a line of more than one word (not an entry).
bool only_word(const char *line, size_t n, const char **word, size_t *len)
{
    const char *hash = static_cast<const char *>(memchr(line, '#', n));
    if (hash) n = static_cast<size_t>(hash - line);
    size_t i = 0;
    while (i < n && is_blank(line[i])) ++i;
    size_t j = i;
    while (j < n && !is_blank(line[j])) ++j;
    *word = line + i;
    *len = j - i;
    while (j < n && is_blank(line[j])) ++j;
    return j == n;
}

struct OpenFile {
    const char *bytes = nullptr;
    size_t size = 0;
    uint8_t service = 0;
    bool urls = false;
    const char *folder = nullptr;
};

struct Mapping {
    char folder[65];
    uint8_t service;
};

bool valid_folder(const char *s, size_t n)
{
    if (n == 0 || n > 64 || s[0] == '.') return false;
    for (size_t i = 0; i < n; ++i) {
        char c = s[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// The mapping file: "folder number" per line, numbers 1 to 99.
int read_mapping(const char *text, size_t size, Mapping *out, int capacity, ZvrBuildError *error)
{
    int count = 0;
    size_t line_no = 0;
    for (size_t at = 0; at < size;) {
        const char *line = text + at;
        const char *nl = static_cast<const char *>(memchr(line, '\n', size - at));
        size_t n = nl ? static_cast<size_t>(nl - line) : size - at;
        at += n + 1;
        ++line_no;
        const char *hash = static_cast<const char *>(memchr(line, '#', n));
        if (hash) n = static_cast<size_t>(hash - line);
        size_t i = 0;
        while (i < n && is_blank(line[i])) ++i;
        if (i == n) continue;
        size_t f = i;
        while (i < n && !is_blank(line[i])) ++i;
        size_t flen = i - f;
        while (i < n && is_blank(line[i])) ++i;
        size_t d = i;
        while (i < n && line[i] >= '0' && line[i] <= '9') ++i;
        size_t dlen = i - d;
        while (i < n && is_blank(line[i])) ++i;
        if (!valid_folder(line + f, flen) || dlen == 0 || dlen > 2 || i != n) {
            set_error(error, "categories line %zu: expected a folder name and a service number", line_no);
            return -1;
        }
        int number = 0;
        for (size_t k = d; k < d + dlen; ++k) number = number * 10 + (line[k] - '0');
        if (number < 1 || number > 99) {
            set_error(error, "categories line %zu: service number %d is outside 1 to 99", line_no, number);
            return -1;
        }
        for (int k = 0; k < count; ++k) {
            if (strlen(out[k].folder) == flen && memcmp(out[k].folder, line + f, flen) == 0) {
                set_error(error, "categories line %zu: folder %.*s is named twice", line_no,
                          static_cast<int>(flen), line + f);
                return -1;
            }
        }
        if (count == capacity) {
            set_error(error, "categories: more than %d folders", capacity);
            return -1;
        }
        memcpy(out[count].folder, line + f, flen);
        out[count].folder[flen] = '\0';
        out[count].service = static_cast<uint8_t>(number);
        ++count;
    }
    if (count == 0) {
        set_error(error, "categories names no folder");
        return -1;
    }
    return count;
}

size_t count_lines(const char *bytes, size_t size)
{
    size_t n = 0;
    for (const char *p = bytes, *end = bytes + size; p < end;) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        ++n;
        if (!nl) break;
        p = nl + 1;
    }
    return n;
}

bool read_entries(Builder &b, const OpenFile &file)
{
    char host[ZVR_MAX_HOST + 1];
    char path[ZVR_MAX_PATH];
    size_t line_no = 0;
    for (size_t at = 0; at < file.size;) {
        const char *line = file.bytes + at;
        const char *nl = static_cast<const char *>(memchr(line, '\n', file.size - at));
        size_t n = nl ? static_cast<size_t>(nl - line) : file.size - at;
        at += n + 1;
        ++line_no;
        if (n > kMaxLine) {
            ++b.skipped;
            continue;
        }
        const char *word;
        size_t len;
        if (!only_word(line, n, &word, &len)) {
            ++b.skipped;
            continue;
        }
        if (len == 0) continue;
        if (!file.urls) {
            int h = zvr_normalize_domain(word, len, host);
            if (h <= 0) {
                ++b.skipped;
                continue;
            }
            if (!b.add_domain(host, static_cast<size_t>(h), file.service)) return false;
        } else {
            size_t path_len = 0;
            int h = zvr_normalize_url(word, len, host, path, sizeof path, &path_len);
            if (h <= 0) {
                ++b.skipped;
                continue;
            }
            // Lookups end the path at its "?", so an entry that names a
            // query could never be matched as it reads: refused, and told.
            if (memchr(path, '?', path_len)) {
                if (b.notes) {
                    if (b.notes->query_entries++ == 0)
                        snprintf(b.notes->query_first, sizeof b.notes->query_first, "%s/urls line %zu: %.*s",
                                 file.folder, line_no, static_cast<int>(len > 200 ? 200 : len), word);
                }
                continue;
            }
            if (!b.add_url(host, static_cast<size_t>(h), path, path_len, file.service)) return false;
        }
    }
    return true;
}

// The hashes of the names that have urls entries, as a set: a table of
// a power of two places at most half full, 0 an empty place (so each hash
// is kept with its low bit set).
struct UrlHosts {
    uint64_t *set = nullptr;
    size_t cap = 0;

    UrlHosts() = default;
    UrlHosts(const UrlHosts &) = delete;
    UrlHosts &operator=(const UrlHosts &) = delete;
    ~UrlHosts() { free(set); }

    bool make(const Bytes &hashes)
    {
        size_t n = hashes.len / sizeof(uint64_t);
        for (cap = 16; cap < 2 * n;) cap *= 2;
        set = static_cast<uint64_t *>(calloc(cap, sizeof(uint64_t)));
        if (!set) return false;
        for (size_t i = 0; i < n; ++i) {
            uint64_t h;
            memcpy(&h, hashes.p + i * sizeof h, sizeof h);
            h |= 1;
            size_t pos = static_cast<size_t>(h >> 20) & (cap - 1);
            while (set[pos] != 0 && set[pos] != h) pos = (pos + 1) & (cap - 1);
            set[pos] = h;
        }
        return true;
    }

    bool has(uint64_t h) const
    {
        h |= 1;
        for (size_t pos = static_cast<size_t>(h >> 20) & (cap - 1); set[pos] != 0; pos = (pos + 1) & (cap - 1))
            if (set[pos] == h) return true;
        return false;
    }
};

// Lays a table out again at its final size. For the domain table it also
// marks each record none of whose parent domains has urls entries, so
// that a lookup which has its domain entry can stop there (most hosts
// under a rated name have no urls entries above it). Parents are matched
// by their 64-bit hash alone: a hash shared by chance leaves a mark off,
// which costs a lookup some time, never its answer.
bool relayout(Builder &b, const Table &from, Table &to, uint32_t entries, const UrlHosts *url_hosts)
{
    if (!to.make(entries)) return false;
    for (uint32_t i = 0; i < from.count; ++i) {
        const ZvrSlot &s = from.slots[i];
        if (s.ref == 0) continue;
        unsigned char *r = b.arena.p + s.ref - 1;
        uint64_t h;
        if (!url_hosts) {
            h = url_hash(reinterpret_cast<const char *>(r + kUrlHead), r[0],
                         reinterpret_cast<const char *>(r + kUrlHead + r[0]), get16(r + 1));
        } else {
            // The record's 8 head bytes come before its name, as the hash
            // of a parent may read them.
            const char *name = reinterpret_cast<const char *>(r + kDomainHead);
            SuffixHashes hashes(name, r[0]);
            h = hashes.of(0);
            bool parent_urls = false;
            for (size_t k = 0; k + 1 < r[0] && !parent_urls; ++k)
                parent_urls = name[k] == '.' && url_hosts->has(hashes.of(k + 1));
            if (!parent_urls) r[1] |= kNoParentUrls;
        }
        uint32_t pos = home(h, to.count);
        while (to.slots[pos].ref != 0) pos = pos + 1 == to.count ? 0 : pos + 1;
        to.slots[pos] = s;
    }
    return true;
}

struct Built {
    ZvrIndexHeader header;
    Table domains;
    Table urls;
    uint64_t *filter = nullptr;
    Builder builder;

    Built() = default;
    Built(const Built &) = delete;
    Built &operator=(const Built &) = delete;
    ~Built() { free(filter); }
};

bool make_filter(Built &out)
{
    const Builder &b = out.builder;
    uint32_t words = (b.domain_records * 8 + 63) / 64;
    if (words == 0) words = 1;
    out.filter = static_cast<uint64_t *>(calloc(words, sizeof(uint64_t)));
    if (!out.filter) return false;
    for (uint32_t i = 0; i < out.domains.count; ++i) {
        const ZvrSlot &s = out.domains.slots[i];
        if (s.ref == 0) continue;
        const unsigned char *r = b.arena.p + s.ref - 1;
        uint64_t h = zvr_hash(r + kDomainHead, r[0]);
        out.filter[filter_word(h, words)] |= filter_bits(h);
    }
    out.header.filter_words = words;
    return true;
}

int build(const ZvrSource &source, Built &out, ZvrBuildError *error)
{
    if (error) {
        error->text[0] = '\0';
        error->query_entries = 0;
        error->query_first[0] = '\0';
    }
    out.builder.notes = error;
    int err = 0;
    size_t map_size = 0;
    const char *map = source.open(source.context, "categories", &map_size, &err);
    if (!map) {
        set_error(error, "categories: %s", err ? strerror(err) : "missing");
        return -1;
    }
    static Mapping mappings[ZVR_MAX_CATEGORIES];
    int count = read_mapping(map, map_size, mappings, ZVR_MAX_CATEGORIES, error);
    source.release(source.context, map, map_size);
    if (count < 0) return -1;

    static OpenFile files[2 * ZVR_MAX_CATEGORIES];
    int nfiles = 0;
    uint64_t domain_lines = 0, url_lines = 0;
    int result = -1;
    for (int k = 0; k < count; ++k) {
        int found = 0;
        for (int u = 0; u < 2; ++u) {
            char rel[100]; // a folder name is at most 64 characters
            snprintf(rel, sizeof rel, "%.64s/%s", mappings[k].folder, u ? "urls" : "domains");
            OpenFile f;
            err = 0;
            f.bytes = source.open(source.context, rel, &f.size, &err);
            if (!f.bytes) {
                if (err && err != ENOENT) {
                    set_error(error, "%s: %s", rel, strerror(err));
                    goto release;
                }
                continue;
            }
            f.service = mappings[k].service;
            f.urls = u == 1;
            f.folder = mappings[k].folder;
            files[nfiles++] = f;
            ++found;
            (u ? url_lines : domain_lines) += count_lines(f.bytes, f.size);
        }
        if (!found) {
            set_error(error, "folder %s (in categories) has neither a domains nor a urls file",
                      mappings[k].folder);
            goto release;
        }
    }
    {
        Builder &b = out.builder;
        b.categories = static_cast<uint32_t>(count);
        // Every urls entry may also make a domain record for its host.
        if (domain_lines + url_lines > 0xfffffff0u || !b.domains.make(domain_lines + url_lines) ||
            !b.urls.make(url_lines)) {
            set_error(error, "out of memory for %llu lines",
                      static_cast<unsigned long long>(domain_lines + url_lines));
            goto release;
        }
        for (int i = 0; i < nfiles; ++i) {
            if (!read_entries(b, files[i])) {
                set_error(error, b.too_large ? "database too large (arena over 4 GiB)" : "out of memory");
                goto release;
            }
        }
        UrlHosts url_hosts;
        if (!url_hosts.make(b.url_hosts) ||
            !relayout(b, b.domains, out.domains, b.domain_records, &url_hosts) ||
            !relayout(b, b.urls, out.urls, b.url_entries, nullptr) || !make_filter(out)) {
            set_error(error, "out of memory");
            goto release;
        }
        uint64_t dsl = static_cast<uint64_t>(out.domains.count) * sizeof(ZvrSlot);
        uint64_t usl = static_cast<uint64_t>(out.urls.count) * sizeof(ZvrSlot);
        uint64_t fl = static_cast<uint64_t>(out.header.filter_words) * 8;
        uint64_t total = sizeof(ZvrIndexHeader) + dsl + usl + fl + b.arena.len;
        if (total > 0xfffffff0u) {
            set_error(error, "database too large (index over 4 GiB)");
            goto release;
        }
        ZvrIndexHeader &h = out.header;
        uint32_t words = h.filter_words;
        memset(&h, 0, sizeof h);
        h.filter_words = words;
        h.filter_at = static_cast<uint32_t>(sizeof(ZvrIndexHeader) + dsl + usl);
        memcpy(h.magic, kMagic, sizeof kMagic);
        h.total_bytes = static_cast<uint32_t>(total);
        h.domain_entries = b.domain_entries;
        h.domain_records = b.domain_records;
        h.domain_slots = out.domains.count;
        h.url_entries = b.url_entries;
        h.url_slots = out.urls.count;
        h.domain_slots_at = sizeof(ZvrIndexHeader);
        h.url_slots_at = static_cast<uint32_t>(sizeof(ZvrIndexHeader) + dsl);
        h.arena_at = static_cast<uint32_t>(sizeof(ZvrIndexHeader) + dsl + usl + fl);
        h.arena_bytes = static_cast<uint32_t>(b.arena.len);
        h.skipped_lines = b.skipped;
        h.categories = b.categories;
        result = 0;
    }
release:
    for (int i = 0; i < nfiles; ++i) source.release(source.context, files[i].bytes, files[i].size);
    return result;
}

bool write_all(int fd, const void *data, size_t n)
{
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The folder source.
const char kEmpty[1] = {0};

const char *folder_open(void *context, const char *relative, size_t *size, int *error)
{
    char path[4096];
    int n = snprintf(path, sizeof path, "%s/%s", static_cast<const char *>(context), relative);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        *error = ENAMETOOLONG;
        return nullptr;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = S_ISDIR(st.st_mode) ? EISDIR : errno;
        close(fd);
        return nullptr;
    }
    *size = static_cast<size_t>(st.st_size);
    if (*size == 0) {
        close(fd);
        return kEmpty;
    }
    void *p = mmap(nullptr, *size, PROT_READ, MAP_PRIVATE, fd, 0);
    int saved = errno;
    close(fd);
    if (p == MAP_FAILED) {
        *error = saved;
        return nullptr;
    }
    madvise(p, *size, MADV_SEQUENTIAL);
    return static_cast<const char *>(p);
}

void folder_release(void *, const char *bytes, size_t size)
{
    if (bytes != kEmpty && size) munmap(const_cast<char *>(bytes), size);
}

// Lookups.
const unsigned char *record(const ZvrIndex &ix, uint32_t ref, size_t head)
{
    if (ref == 0) return nullptr;
    uint64_t off = ref - 1;
    if (off + head > ix.header->arena_bytes) return nullptr;
    return ix.arena + off;
}

const unsigned char *find_domain(const ZvrIndex &ix, uint64_t h, const char *name, size_t len)
{
    uint64_t bits = filter_bits(h);
    if ((ix.filter[filter_word(h, ix.header->filter_words)] & bits) != bits) return nullptr;
    uint32_t tag = static_cast<uint32_t>(h >> 32);
    uint32_t n = ix.header->domain_slots;
    uint32_t pos = home(h, n);
    for (uint32_t probes = 0; probes < n; ++probes, pos = pos + 1 == n ? 0 : pos + 1) {
        const ZvrSlot &s = ix.domain_slots[pos];
        if (s.ref == 0) return nullptr;
        if (s.tag != tag) continue;
        const unsigned char *r = record(ix, s.ref, kDomainHead);
        if (!r || r[0] != len) continue;
        if (static_cast<uint64_t>(s.ref - 1) + kDomainHead + len > ix.header->arena_bytes) continue;
        if (memcmp(r + kDomainHead, name, len) == 0) return r;
    }
    return nullptr;
}

const unsigned char *find_url(const ZvrIndex &ix, uint64_t host_hash, const char *host, size_t host_len,
                              const char *path, size_t path_len)
{
    uint64_t h = url_hash_of(host_hash, path, path_len);
    uint32_t tag = static_cast<uint32_t>(h >> 32);
    uint32_t n = ix.header->url_slots;
    uint32_t pos = home(h, n);
    for (uint32_t probes = 0; probes < n; ++probes, pos = pos + 1 == n ? 0 : pos + 1) {
        const ZvrSlot &s = ix.url_slots[pos];
        if (s.ref == 0) return nullptr;
        if (s.tag != tag) continue;
        const unsigned char *r = record(ix, s.ref, kUrlHead);
        if (!r || r[0] != host_len || get16(r + 1) != path_len) continue;
        if (static_cast<uint64_t>(s.ref - 1) + kUrlHead + host_len + path_len > ix.header->arena_bytes)
            continue;
        if (memcmp(r + kUrlHead, host, host_len) == 0 && memcmp(r + kUrlHead + host_len, path, path_len) == 0)
            return r;
    }
    return nullptr;
}

int copy_services(const unsigned char *from, uint8_t *to)
{
    int n = 0;
    for (int i = 0; i < ZVR_MAX_SERVICES; ++i) {
        to[i] = from[i];
        if (from[i] != 0) n = i + 1;
    }
    return n;
}

size_t strip_slashes(const char *path, size_t n)
{
    while (n > 0 && path[n - 1] == '/') --n;
    return n;
}

// The longest cut of the path that a urls entry of this host names: the
// whole path (which holds no "?": the caller ends it there), then the path
// cut before each "/" or "#" from the right, then the empty path; cuts
// longer than the host's longest entry are not tried.
const unsigned char *match_url(const ZvrIndex &ix, uint64_t host_hash, const char *host, size_t host_len,
                               const char *path, size_t path_len, size_t longest)
{
    size_t last = static_cast<size_t>(-1);
    size_t cut = strip_slashes(path, path_len);
    for (size_t i = path_len + 1; i-- > 0;) {
        if (i < path_len) {
            char c = path[i];
            if (c != '/' && c != '#') continue;
            cut = strip_slashes(path, i);
        }
        if (cut == last || cut > longest) continue;
        last = cut;
        const unsigned char *r = find_url(ix, host_hash, host, host_len, path, cut);
        if (r) return r;
    }
    if (last != 0) return find_url(ix, host_hash, host, host_len, path, 0);
    return nullptr;
}

} // namespace

uint64_t zvr_hash(const void *data, size_t n)
{
    const char *p = static_cast<const char *>(data);
    uint64_t h = kHashSeed;
    size_t end = n;
    for (; end >= 8; end -= 8) h = absorb(h, load8(p + end - 8));
    uint64_t k = 0;
    for (size_t i = 0; i < end; ++i) k |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return finish(h, k, n);
}

ZvrSource zvr_folder_source(const char *dir)
{
    ZvrSource s;
    s.open = folder_open;
    s.release = folder_release;
    s.context = const_cast<char *>(dir);
    return s;
}

int zvr_build_index_fd(const ZvrSource &source, int fd, ZvrBuildError *error)
{
    Built built;
    Built *b = &built;
    int rc = build(source, *b, error);
    if (rc == 0) {
        const ZvrIndexHeader &h = b->header;
        if (!write_all(fd, &h, sizeof h) ||
            !write_all(fd, b->domains.slots, static_cast<size_t>(h.domain_slots) * sizeof(ZvrSlot)) ||
            !write_all(fd, b->urls.slots, static_cast<size_t>(h.url_slots) * sizeof(ZvrSlot)) ||
            !write_all(fd, b->filter, static_cast<size_t>(h.filter_words) * 8) ||
            !write_all(fd, b->builder.arena.p, h.arena_bytes)) {
            set_error(error, "writing the index: %s", strerror(errno));
            rc = -1;
        }
    }
    return rc;
}

void zvr_report_query_entries(const char *db, const ZvrBuildError &notes)
{
    if (notes.query_entries == 0) return;
    fprintf(stderr,
            "zvrated: database %s: %u urls entr%s refused for naming a query (a rating never depends on the "
            "query), the first %s\n",
            db, notes.query_entries, notes.query_entries == 1 ? "y" : "ies", notes.query_first);
}

int zvr_build_index_mem(const ZvrSource &source, unsigned char **block, size_t *size, ZvrBuildError *error)
{
    *block = nullptr;
    *size = 0;
    Built built;
    Built *b = &built;
    int rc = build(source, *b, error);
    if (rc == 0) {
        const ZvrIndexHeader &h = b->header;
        // Large blocks on huge pages where the system offers them: lookups
        // jump around the whole block, and small pages make each jump a
        // page-table walk too.
        void *raw = nullptr;
        size_t align = h.total_bytes >= (4u << 20) ? (2u << 20) : 64;
        unsigned char *p = posix_memalign(&raw, align, h.total_bytes) == 0 ? static_cast<unsigned char *>(raw) : nullptr;
        if (p && align > 64) madvise(p, h.total_bytes & ~static_cast<size_t>(align - 1), MADV_HUGEPAGE);
        if (!p) {
            set_error(error, "out of memory");
            rc = -1;
        } else {
            memcpy(p, &h, sizeof h);
            memcpy(p + h.domain_slots_at, b->domains.slots, static_cast<size_t>(h.domain_slots) * sizeof(ZvrSlot));
            memcpy(p + h.url_slots_at, b->urls.slots, static_cast<size_t>(h.url_slots) * sizeof(ZvrSlot));
            memcpy(p + h.filter_at, b->filter, static_cast<size_t>(h.filter_words) * 8);
            if (h.arena_bytes) memcpy(p + h.arena_at, b->builder.arena.p, h.arena_bytes);
            *block = p;
            *size = h.total_bytes;
        }
    }
    return rc;
}

int zvr_index_open(const void *block, size_t size, ZvrIndex *index)
{
    memset(index, 0, sizeof *index);
    if (!block || size < sizeof(ZvrIndexHeader)) return -1;
    const ZvrIndexHeader *h = static_cast<const ZvrIndexHeader *>(block);
    if (memcmp(h->magic, kMagic, sizeof kMagic) != 0 || h->total_bytes != size) return -1;
    if (h->domain_slots == 0 || h->url_slots == 0) return -1;
    uint64_t dend = static_cast<uint64_t>(h->domain_slots_at) + static_cast<uint64_t>(h->domain_slots) * 8;
    uint64_t uend = static_cast<uint64_t>(h->url_slots_at) + static_cast<uint64_t>(h->url_slots) * 8;
    uint64_t fend = static_cast<uint64_t>(h->filter_at) + static_cast<uint64_t>(h->filter_words) * 8;
    uint64_t aend = static_cast<uint64_t>(h->arena_at) + h->arena_bytes;
    if (h->domain_slots_at < sizeof(ZvrIndexHeader) || h->domain_slots_at % 8 || h->url_slots_at % 8 ||
        h->filter_at % 8 || h->filter_words == 0 || dend > size || uend > size || fend > size || aend > size ||
        h->url_slots_at < dend || h->filter_at < uend || h->arena_at < fend)
        return -1;
    const unsigned char *base = static_cast<const unsigned char *>(block);
    index->base = base;
    index->size = size;
    index->header = h;
    index->domain_slots = reinterpret_cast<const ZvrSlot *>(base + h->domain_slots_at);
    index->url_slots = reinterpret_cast<const ZvrSlot *>(base + h->url_slots_at);
    index->filter = reinterpret_cast<const uint64_t *>(base + h->filter_at);
    index->arena = base + h->arena_at;
    return 0;
}

void zvr_lookup(const ZvrIndex &index, const char *host, size_t host_len, const char *path, size_t path_len,
                ZvrRating *rating)
{
    memset(rating, 0, sizeof *rating);
    if (!index.header || !host) return;
    if (!path) path_len = 0;
    // Two requests that differ only in their query get one answer: the
    // router keeps one cached rating for both.
    if (const void *query = path_len ? memchr(path, '?', path_len) : nullptr)
        path_len = static_cast<size_t>(static_cast<const char *>(query) - path);
    // The hash reads up to 7 bytes before a name (SuffixHashes): the
    // name sits 8 bytes into its buffer.
    char buffer[8 + ZVR_MAX_HOST + 1];
    char *name = buffer + 8;
    memset(buffer, 0, 8);
    unsigned char starts[ZVR_MAX_HOST + 1];
    int count = 0;
    int n = zvr_fold_host(host, host_len, name, starts, &count);
    if (n <= 0) return;
    size_t len = static_cast<size_t>(n);
    // Each name's hash is made one step ahead and its filter word asked
    // for then, so that its memory wait overlaps the step before.
    SuffixHashes hashes(name, len);
    const uint64_t *filter = index.filter;
    const uint32_t words = index.header->filter_words;
    uint64_t next = hashes.of(0);
    __builtin_prefetch(&filter[filter_word(next, words)]);
    const unsigned char *domain = nullptr;
    int domain_depth = 0;
    for (int depth = 0; depth < count; ++depth) {
        uint64_t h = next;
        if (depth + 1 < count) {
            next = hashes.of(starts[depth + 1]);
            __builtin_prefetch(&filter[filter_word(next, words)]);
        }
        const char *at = name + starts[depth];
        size_t at_len = len - starts[depth];
        const unsigned char *r = find_domain(index, h, at, at_len);
        if (!r) continue;
        if ((r[1] & kHasUrls) && path) {
            const unsigned char *u = match_url(index, h, at, at_len, path, path_len, get16(r + 2));
            if (u) {
                rating->match = ZVR_URL;
                rating->services_count = copy_services(u + 3, rating->services);
                rating->depth = depth;
                if (rating->services_count > 0) return;
                memset(rating, 0, sizeof *rating);
            }
        }
        if ((r[1] & kRated) && !domain) {
            domain = r;
            domain_depth = depth;
        }
        // Once the domain entry is found only a urls entry of a parent
        // could still win: none when there is no path, none when the
        // build found no parent of this name with urls entries.
        if (domain && (!path || (r[1] & kNoParentUrls))) break;
    }
    if (domain) {
        rating->match = ZVR_DOMAIN;
        rating->services_count = copy_services(domain + 4, rating->services);
        rating->depth = domain_depth;
        if (rating->services_count == 0) memset(rating, 0, sizeof *rating);
    }
}
