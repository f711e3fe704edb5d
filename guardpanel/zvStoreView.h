/*
 * zvStoreView.h - a read-only view of the configuration store file for the
 * settings page's renderer, which looks up a few hundred keys per page.
 *
 * The view reads the file once and indexes its values by module and key, so
 * each lookup costs a hash probe instead of a walk over every line. It reads
 * exactly as the store's own reader does (the store's file rules, the first
 * of two lines with one key is the value, undecodable lines are no value);
 * tests compare the two on damaged and random files. Writers still go
 * through the store library, which takes its lock.
 */
#ifndef ZVSTOREVIEW_H
#define ZVSTOREVIEW_H

#include <stddef.h>

typedef struct zv_store_view zv_store_view;

/* NULL when the store cannot be read (missing, not a plain file, larger
 * than the store accepts, out of memory), as zvcfg_open(path, 0) fails. */
zv_store_view *zv_store_view_open(const char *path);

/* The value, valid until zv_store_view_close, or NULL when absent. */
const char *zv_store_view_get(const zv_store_view *view, const char *module, const char *key);

void zv_store_view_close(zv_store_view *view);

/* The same lookup in two steps, for a caller that asks for many keys of
 * one module: the module's number in the view (-1 when it has none, or
 * view is NULL), then each key of key_length bytes in it. */
int zv_store_view_module(const zv_store_view *view, const char *module);
const char *zv_store_view_get_in(const zv_store_view *view, int module, const char *key, size_t key_length);

#endif /* ZVSTOREVIEW_H */
