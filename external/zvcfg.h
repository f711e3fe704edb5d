/*
 * zvcfg.h - the router's configuration store (stand-in for libzvcfg).
 *
 * Named text values grouped in modules, kept in one human-readable file.
 * A handle is opened and closed within one operation of its caller.
 *
 * Contract:
 *   - zvcfg_open returns NULL on failure. Mode 0 reads; mode 1 reads and
 *     writes, and holds the file's writer lock from open to close, so two
 *     writers never lose each other's keys.
 *   - A value returned by zvcfg_get_param_value belongs to the handle and
 *     stays valid, unchanged, until zvcfg_close (later sets on the same
 *     handle do not change earlier returned texts).
 *   - Every byte of a value round-trips (a value may hold line ends, "=",
 *     quotes, bytes of 128 and above); no value can create or change
 *     another key. Values are zero-terminated texts, so they hold no 0 byte.
 *   - zvcfg_set_param_value returns 0 on success; zvcfg_del_param returns
 *     a result below 0 only on a failure (deleting an absent key is 0).
 *     Setting or deleting through a mode 0 handle fails.
 *   - Module and key names are refused by zvcfg_set_param_value (non-zero
 *     result) when they are empty, start with "#" or ";", or hold a byte
 *     the file cannot keep safely in a name: control bytes, blanks, 0x7F,
 *     "=", "[" or "]". Such names are never present, so getting them gives
 *     NULL and deleting them gives 0.
 *   - zvcfg_open of a missing file: mode 0 returns NULL (no store); mode 1
 *     succeeds when the folder exists, and the first flush creates the file.
 *   - zvcfg_flush replaces the file atomically: a crash leaves the old or
 *     the new file whole. Lines it cannot parse are kept as they were.
 *   - A damaged file never crashes a reader.
 * The trailing integer arguments are always 0 and are ignored.
 */
#ifndef ZVCFG_H
#define ZVCFG_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zvcfg_handle zvcfg_handle;

zvcfg_handle *zvcfg_open(const char *path, int mode);
const char *zvcfg_get_param_value(zvcfg_handle *handle, const char *module, const char *key,
                                  int flags);
int zvcfg_set_param_value(zvcfg_handle *handle, const char *module, const char *key,
                          const char *value, int flags);
int zvcfg_del_param(zvcfg_handle *handle, const char *module, const char *key);
int zvcfg_flush(zvcfg_handle *handle);
int zvcfg_close(zvcfg_handle *handle);

/* The store file's value escapes (\\ \n \r \t \xHH), for readers that look
 * a value up in the file themselves: decodes the n bytes at p into out
 * (size bytes, zero-terminated when the value fits). Returns the decoded
 * length (the value fits when it is below size), or -1 when the bytes are
 * not a value the store reads. */
long zvcfg_unescape(const char *p, unsigned long n, char *out, unsigned long size);

#ifdef __cplusplus
}
#endif

#endif /* ZVCFG_H */
