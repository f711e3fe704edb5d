/*
 * zvcfg_internal.h - what the store's own tool, tests and fuzzer use beyond
 * the public zvcfg.h: parsing from memory, rendering to memory, walking the
 * entries, and the value escaping of the file format. Nothing outside
 * external/zvcfg, tests/zvcfg and the tool includes it.
 */
#ifndef ZVCFG_INTERNAL_H
#define ZVCFG_INTERNAL_H

#include <stddef.h>

#include "zvcfg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A read-only handle over a file image held in memory (no lock, no file).
 * NULL only when memory runs out. The text may hold any bytes, zeros too. */
zvcfg_handle *zvcfg_parse_buffer(const char *text, size_t length);

/* The file image the handle would write on flush, in a malloc'd buffer that
 * the caller frees. Returns 0, or -1 when memory runs out. */
int zvcfg_render(zvcfg_handle *handle, char **text, size_t *length);

/* The index-th live entry in file order: 0 with the three texts set (they
 * belong to the handle, as values from zvcfg_get_param_value do), or -1
 * past the last entry. */
int zvcfg_entry_at(zvcfg_handle *handle, size_t index, const char **module, const char **key,
                   const char **value);

/* Writes the escaped form of value (as it appears after "key=") into out,
 * which must hold 4 * strlen(value) + 1 bytes. Returns the length written. */
size_t zvcfg_escape(const char *value, char *out);

/* 1 when the text may be used as a module or key name, else 0. */
int zvcfg_name_ok(const char *name);

/* Test hook: when a program defines this function, zvcfg_flush calls it
 * after the temporary file is written and synced and before it is renamed
 * over the store. Shipped programs do not define it (a weak reference that
 * stays null), so it costs nothing there. */
void zvcfg_test_hook_before_rename(const char *temp_path, const char *store_path)
    __attribute__((weak));

#ifdef __cplusplus
}
#endif

#endif /* ZVCFG_INTERNAL_H */
