// Whole small files: full reads and writes, and publishing a new file
// through a temporary name (see zvfile.h).
#include "zvfile.h"

#include "zvplatform.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int zv_read_full(int fd, void *buffer, size_t n)
{
    unsigned char *p = static_cast<unsigned char *>(buffer);
    while (n) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) errno = 0;
        if (r <= 0) return -1;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return 0;
}

extern "C" int zv_write_full(int fd, const void *data, size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w == 0) errno = EIO;
        if (w <= 0) return -1;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

extern "C" int zv_sync_folder_of(const char *path)
{
    char folder[1024];
    const char *slash = strrchr(path, '/');
    zv::TextBuilder b(folder, sizeof folder);
    if (!slash) b.append(".");
    else if (slash == path) b.append("/");
    else b.append(path, static_cast<size_t>(slash - path));
    if (b.truncated()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = fsync(fd);
    int saved = errno;
    close(fd);
    errno = saved;
    return rc == 0 ? 0 : -1;
}

extern "C" ssize_t zv_file_read(const char *path, void *buffer, size_t cap, int nofollow)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0));
    if (fd < 0) return -1;
    struct stat st;
    ssize_t result = -1;
    int saved = 0;
    if (fstat(fd, &st) != 0) {
        saved = errno;
    } else if (!S_ISREG(st.st_mode)) {
        saved = EINVAL;
    } else if (static_cast<unsigned long long>(st.st_size) > cap) {
        saved = EFBIG;
    } else {
        // Read to the end: a file that grew since fstat is too long.
        size_t got = 0;
        unsigned char *p = static_cast<unsigned char *>(buffer);
        for (;;) {
            unsigned char extra;
            ssize_t r = got < cap ? read(fd, p + got, cap - got) : read(fd, &extra, 1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                saved = errno;
                break;
            }
            if (r == 0) {
                result = static_cast<ssize_t>(got);
                break;
            }
            if (got == cap) {
                saved = EFBIG;
                break;
            }
            got += static_cast<size_t>(r);
        }
    }
    close(fd);
    if (result < 0) errno = saved;
    return result;
}

extern "C" int zv_file_publish(const char *path, const void *data, size_t n, mode_t mode, enum zv_publish_mode how)
{
    char temp[1024];
    zv::TextBuilder t(temp, sizeof temp);
    t.append(path).append(".XXXXXX");
    if (t.truncated()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = mkstemp(temp);
    if (fd < 0) return -1;
    bool ok = fchmod(fd, mode) == 0 && zv_write_full(fd, data, n) == 0 && fsync(fd) == 0;
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok) {
        ok = (how == ZV_PUBLISH_REPLACE ? rename(temp, path) : link(temp, path)) == 0;
        saved = errno;
    }
    // After a rename the temporary name is gone already; after a link or a
    // failure it is removed here.
    if (how != ZV_PUBLISH_REPLACE || !ok) unlink(temp);
    if (ok) zv_sync_folder_of(path);
    errno = saved;
    return ok ? 0 : -1;
}
