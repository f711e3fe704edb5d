/*
 * zvfile.h - reading and writing whole small files: the store, the secrets,
 * the replies of the CGI programs.
 *
 * A file that others read is never written in place: its new content goes
 * to a private temporary file in the same folder, which is synced and then
 * renamed (or linked) over the name, and the folder is synced, so a reader
 * sees the old file or the new one whole, and a power cut keeps one of them.
 */
#ifndef ZVFILE_H
#define ZVFILE_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads exactly n bytes, retrying after signals. Returns 0, or -1 at an
 * error or when the file ends first (errno 0 then). */
int zv_read_full(int fd, void *buffer, size_t n);

/* Writes all n bytes, retrying after signals and short writes. 0 or -1. */
int zv_write_full(int fd, const void *data, size_t n);

/* Syncs the folder that holds path, so a rename or link in it lasts. */
int zv_sync_folder_of(const char *path);

/* Reads the whole regular file at path into buffer. With nofollow a
 * symbolic link is not followed (the open fails with ELOOP). Returns the
 * length, or -1 with errno set: EFBIG when the file holds more than cap
 * bytes, EINVAL when it is not a regular file. */
ssize_t zv_file_read(const char *path, void *buffer, size_t cap, int nofollow);

/* How zv_file_publish puts the new file in place. */
enum zv_publish_mode {
    ZV_PUBLISH_NEW = 0,     /* link: fails with EEXIST when path exists */
    ZV_PUBLISH_REPLACE = 1  /* rename: replaces whatever name is there */
};

/* Writes data into a private temporary file beside path (mode bits mode),
 * syncs it, puts it at path as mode says, removes the temporary name and
 * syncs the folder. Returns 0 or -1 with errno set; path is untouched on
 * failure. */
int zv_file_publish(const char *path, const void *data, size_t n, mode_t mode, enum zv_publish_mode how);

#ifdef __cplusplus
}
#endif

#endif /* ZVFILE_H */
