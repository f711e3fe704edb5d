/*
 * zvsitelist.h - the parents' own lists of sites: for the default rules and
 * for each of the ten users, an allow list and a block list of at most 200
 * entries. One module for everyone who reads or writes them: the settings
 * page and the block page's parents' form write them, the filtering daemon
 * matches requests against them.
 *
 * An entry is a host name, meaning that host and every name under it
 * ("school.example" covers "www.school.example"), optionally followed by a
 * path prefix ("video.example/learn/" covers "/learn/..." of that site over
 * plain HTTP; HTTPS shows no path, so a path entry never matches it). Entries
 * are stored in one normal form: host lower-cased, a name given in Unicode
 * stored as its "xn--" form (RFC 3492), no final dot, no scheme, no port, no
 * query; zv_site_entry_normalize is the one door for entries from outside.
 *
 * In the store (module "site_lists"), each entry is one value of at most 255
 * bytes under a key that names its profile, its list and its place:
 * "default_allow_0" .. "default_allow_199", "user3_block_17". A list is kept
 * without gaps, from 0 up: a reader stops at the first absent key, a removal
 * moves the later entries down. No value ever holds more than one entry, so
 * the store's value limit is the entry's own.
 *
 * Matching reads a ZvSiteLists filled once (at start and on a reload) and
 * never written while requests are matched; it allocates nothing, takes no
 * lock and costs one pass over the profile's list.
 */
#ifndef ZVSITELIST_H
#define ZVSITELIST_H

#include <stddef.h>
#include <stdint.h>

#include "zvcfg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZV_SITE_LIST_MAX 200   /* entries per list */
#define ZV_SITE_ENTRY_MAX 255  /* characters of an entry in its normal form */
#define ZV_SITE_INPUT_MAX 1024 /* longer input is refused before it is read */
#define ZV_SITE_PROFILES 11    /* slot 0: the default rules; slot 1 + i: user i */
#define ZV_SITE_STORE_MODULE "site_lists"

enum { ZV_SITE_ALLOW = 0, ZV_SITE_BLOCK = 1 };

/* What zv_site_entry_normalize and the store operations answer. */
enum zv_site_result {
    ZV_SITE_OK = 0,
    ZV_SITE_EMPTY,      /* nothing but blanks */
    ZV_SITE_TOO_LONG,   /* over ZV_SITE_INPUT_MAX given, or over 255 in normal form */
    ZV_SITE_SCHEME,     /* "http://..." */
    ZV_SITE_PORT,       /* "host:8080" */
    ZV_SITE_QUERY,      /* "?" or "#" */
    ZV_SITE_BAD_CHAR,   /* markup, quotes, blanks or control bytes */
    ZV_SITE_BAD_NAME,   /* not a host name: empty label, "-" at a label's end, label over 63 */
    ZV_SITE_DOT_DOT,    /* ".." in the path */
    ZV_SITE_TOP_LEVEL,  /* a name of one label ("com") */
    ZV_SITE_OWN,        /* the router's own address, loopback or localhost */
    ZV_SITE_FULL,       /* the list holds 200 entries */
    ZV_SITE_PRESENT,    /* already on the list: nothing to add */
    ZV_SITE_ABSENT,     /* not on the list: nothing to remove */
    ZV_SITE_STORE,      /* the store did not take the change */
    ZV_SITE_RESULT_COUNT
};

/* A sentence for the parent, for every result above. */
const char *zv_site_result_text(int result);

/* Reads an entry as given (n bytes at in, any bytes) into its normal form
 * in out (ZV_SITE_ENTRY_MAX + 1 bytes, always terminated; empty on a
 * refusal). own_address is the router's LAN address as dotted text, or NULL:
 * an entry naming it is refused. Returns ZV_SITE_OK or the refusal. */
int zv_site_entry_normalize(const char *in, size_t n, const char *own_address, char *out);

/* RFC 3492 punycode of count code points into out (cap bytes, terminated).
 * Returns the length, or -1 when it does not fit or a code point is invalid. */
int zv_punycode_encode(const uint32_t *code_points, size_t count, char *out, size_t cap);

/* The store key of an entry: profile -1 for the default rules, 0..9 a user;
 * kind ZV_SITE_ALLOW or ZV_SITE_BLOCK; index 0..199. Returns 0, or -1 for an
 * argument out of range (out then empty). out holds at least 24 bytes. */
int zv_site_key(char *out, size_t cap, int profile, int kind, int index);

/* ---- The lists of every profile, as the daemon matches them. ---- */

struct ZvSiteEntry {
    uint32_t offset;   /* of the host in text; the path prefix follows it */
    uint8_t host_len;
    uint8_t path_len;
    uint16_t pad;
};

struct ZvSiteLists {
    uint16_t first[ZV_SITE_PROFILES][2]; /* index of a list's first entry */
    uint16_t count[ZV_SITE_PROFILES][2];
    uint32_t text_used;
    uint32_t entry_used;
    struct ZvSiteEntry entries[ZV_SITE_PROFILES * 2 * ZV_SITE_LIST_MAX];
    char text[ZV_SITE_PROFILES * 2 * ZV_SITE_LIST_MAX * (ZV_SITE_ENTRY_MAX + 1)];
};
typedef struct ZvSiteLists ZvSiteLists;

/* Empties every list. */
void zv_site_lists_clear(ZvSiteLists *lists);

/* Fills lists from the store (read handle). A stored value that is not an
 * entry in normal form is skipped. Returns the number of entries. */
int zv_site_lists_load(zvcfg_handle *store, ZvSiteLists *lists);

/* The same from the store file at path; lists empty when it does not open
 * (returns -1 then). */
int zv_site_lists_load_path(const char *path, ZvSiteLists *lists);

/* Whether the request (host as asked: any case, optional ":port" and final
 * dot; path relative to the site or absolute "http://host/...") is on the
 * list of profile (-1 default, 0..9 user; anything else: no list) and kind.
 * Returns the entry's index in that list, or -1. lists may be NULL. */
int zv_site_lists_match(const ZvSiteLists *lists, int profile, int kind, const char *host, const char *path);

/* The entry at index of a list, as stored (host and path), into out
 * (ZV_SITE_ENTRY_MAX + 1 bytes); 0, or -1 when there is none. */
int zv_site_lists_entry(const ZvSiteLists *lists, int profile, int kind, int index, char *out);

/* ---- Changes through a store handle opened for writing. ---- */

/* Adds an entry in normal form to a list, and takes it off the profile's
 * other list (a site cannot be both allowed and blocked). ZV_SITE_OK,
 * ZV_SITE_PRESENT (nothing written), ZV_SITE_FULL or ZV_SITE_STORE. The
 * caller flushes and closes. */
int zv_site_list_add(zvcfg_handle *store, int profile, int kind, const char *entry);

/* Removes an entry (normal form) from a list: ZV_SITE_OK, ZV_SITE_ABSENT or
 * ZV_SITE_STORE. */
int zv_site_list_remove(zvcfg_handle *store, int profile, int kind, const char *entry);

/* Removes both lists of a profile (a user taken away). 0 or -1. */
int zv_site_list_clear_profile(zvcfg_handle *store, int profile);

#ifdef __cplusplus
}

/* Appends a stored value to the list of profile and kind; lists are filled
 * in order (profile -1 to 9, allow before block, each from its index 0).
 * 0, or -1 when the value is not an entry in normal form or the list is full. */
extern "C" int zv_site_lists_put(ZvSiteLists *lists, int profile, int kind, const char *value);

/* The lists filled through any getter of stored values: get(key) returns
 * the value of key in module ZV_SITE_STORE_MODULE, or NULL. Returns the
 * number of entries. */
template <class Get> int zv_site_lists_fill(ZvSiteLists *lists, Get get)
{
    zv_site_lists_clear(lists);
    int total = 0;
    char key[32];
    for (int profile = -1; profile < ZV_SITE_PROFILES - 1; ++profile)
        for (int kind = ZV_SITE_ALLOW; kind <= ZV_SITE_BLOCK; ++kind)
            for (int i = 0; i < ZV_SITE_LIST_MAX; ++i) {
                zv_site_key(key, sizeof key, profile, kind, i);
                const char *value = get(key);
                if (!value) break;
                if (zv_site_lists_put(lists, profile, kind, value) == 0) ++total;
            }
    return total;
}
#endif

#endif /* ZVSITELIST_H */
