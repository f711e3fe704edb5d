/*
 * zvrIndex.h - the rating service's database: the category lists on disk
 * and the compact read-only index that answers lookups.
 *
 * The lists are a folder per category, each holding a "domains" and a
 * "urls" file (one entry per line, "#" starts a comment), and a mapping
 * file "categories" in the database folder whose lines name a category
 * folder and its service number ("gambling 11"). zvr_build_index reads
 * them into one block of memory:
 *
 *   offset 0          IndexHeader (64 bytes)
 *   domain_slots_at   domain_slots x Slot  (8 bytes: tag, ref)
 *   url_slots_at      url_slots x Slot
 *   filter_at         filter_words x u64: one bit pair per domain record
 *   arena_at          arena_bytes of packed records, no alignment
 *
 *   domain record:  u8 length | u8 flags | u16 longest url path |
 *                   u8 services[4] | name bytes
 *   url record:     u8 host length | u16 path length | u8 services[4] |
 *                   host bytes | path bytes
 *
 * A slot holds the high 32 bits of the key's 64-bit hash (the tag) and the
 * record's arena offset plus one (0: empty slot). Both tables use linear
 * probing from the position the low 32 bits give; they are filled to at
 * most three quarters, so a probe that meets an empty slot has missed. A
 * domain record stands for the name and every name below it; its flags say
 * whether it carries a rating (1), whether urls entries exist under the
 * name (2), so a lookup probes the url table only for hosts that have
 * some, and whether no parent domain of the name has urls entries (4), so
 * a lookup that has found its domain entry there stops: nothing further up
 * could change its answer.
 *
 * The hash reads a name from its end a word at a time and takes its first
 * bytes and its length last, so the words of "shop.example" are the last
 * words of "a.b.shop.example" too: a lookup hashes the host and all its
 * parents in one pass from the end.
 * Most names a lookup tries are not listed (the host's own name and its
 * parents, "www.cdn.a.example" down to "example"); the filter, about one
 * byte per record, answers most of those without touching the larger slot
 * table: two bits of one 64-bit word per record, chosen by its hash.
 *
 * Nothing in the block is a pointer, so the block can be written to a file
 * by one process and mapped read-only by another: the service builds it in
 * a forked child and maps the result. Lookups only read the block; every
 * reference read from it is checked against the arena's bounds first, so a
 * damaged block gives misses, never a read outside it.
 */
#ifndef ZVR_INDEX_H
#define ZVR_INDEX_H

#include <stddef.h>
#include <stdint.h>

#define ZVR_MAX_SERVICES 4
#define ZVR_MAX_HOST 255   /* characters of a host name */
#define ZVR_MAX_PATH 2048  /* characters of a path in a urls entry */
#define ZVR_MAX_CATEGORIES 256

struct ZvrIndexHeader {
    char magic[8];
    uint32_t total_bytes;
    uint32_t domain_entries; /* records that carry a rating */
    uint32_t domain_records; /* rating or urls below, or both */
    uint32_t domain_slots;
    uint32_t url_entries;
    uint32_t url_slots;
    uint32_t domain_slots_at;
    uint32_t url_slots_at;
    uint32_t arena_at;
    uint32_t arena_bytes;
    uint32_t skipped_lines; /* lines that were neither entries nor comments */
    uint32_t categories;    /* category folders read */
    uint32_t filter_at;
    uint32_t filter_words;
};
static_assert(sizeof(ZvrIndexHeader) == 64, "index header layout");

struct ZvrSlot {
    uint32_t tag;
    uint32_t ref;
};
static_assert(sizeof(ZvrSlot) == 8, "slot layout");

/* A checked view of an index block. */
struct ZvrIndex {
    const unsigned char *base;
    size_t size;
    const ZvrIndexHeader *header;
    const ZvrSlot *domain_slots;
    const ZvrSlot *url_slots;
    const uint64_t *filter;
    const unsigned char *arena;
};

enum ZvrMatch { ZVR_NONE = 0, ZVR_DOMAIN = 1, ZVR_URL = 2 };

struct ZvrRating {
    int match;          /* ZvrMatch */
    int services_count; /* 1 to 4 when matched */
    uint8_t services[ZVR_MAX_SERVICES];
    int depth;          /* labels dropped from the host to find the entry */
    /* With a url match: the rating of the host's domain entry, if any. */
    int domain_count;
    uint8_t domain_services[ZVR_MAX_SERVICES];
};

/* Why a build failed, for the operator's log; and, after a build that
 * succeeded, the urls entries it refused because they name a query (a
 * rating never depends on the query: the router's cache keeps one rating
 * for a path whatever its query, so an entry for "watch?v=bad" would block
 * or allow every video by whichever was asked first). */
struct ZvrBuildError {
    char text[512];
    uint32_t query_entries;  /* urls entries refused for a query part */
    char query_first[320];   /* the first of them: "folder/urls line N: entry" */
};

/* Where a build takes its files from: the database folder on disk, or (for
 * the fuzzer and tests) a set of texts in memory. */
struct ZvrSource {
    /* Returns the file's bytes (and its size) or null when it does not
     * exist; release() gives them back. */
    const char *(*open)(void *context, const char *relative, size_t *size, int *error);
    void (*release)(void *context, const char *bytes, size_t size);
    void *context;
};

/* The source that reads the folder `dir` (files mapped read-only). */
ZvrSource zvr_folder_source(const char *dir);

/* Reads the database and writes the index block into `fd` (a fresh file,
 * written from offset 0). Returns 0, or -1 with the reason in `error`. */
int zvr_build_index_fd(const ZvrSource &source, int fd, ZvrBuildError *error);

/* After a build that succeeded: the operator's log line (standard error)
 * about the urls entries refused for a query part, when there were any. */
void zvr_report_query_entries(const char *db, const ZvrBuildError &notes);

/* The same into memory: *block receives a malloc'd block of *size bytes
 * (free() it). */
int zvr_build_index_mem(const ZvrSource &source, unsigned char **block, size_t *size,
                        ZvrBuildError *error);

/* Checks a block (header, table bounds) and fills `index`. Returns 0 or -1. */
int zvr_index_open(const void *block, size_t size, ZvrIndex *index);

/* Looks a host and a path up: a urls entry of the host or of one of its
 * parent domains that prefixes the path (at a "/" or "#", or the whole
 * path), the most specific host first and the longest path first; else
 * the domain entry of the host or of its nearest parent domain. The path
 * ends at its first "?": the answer never depends on the query. The host
 * is compared without case and without a final dot; the path (without its
 * leading "/") is compared exactly. Reads only the block. */
void zvr_lookup(const ZvrIndex &index, const char *host, size_t host_len, const char *path,
                size_t path_len, ZvrRating *rating);

/* The 64-bit hash of the index (exposed for tests). */
uint64_t zvr_hash(const void *data, size_t n);

#endif
