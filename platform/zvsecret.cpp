// A program's secret file and the tokens signed with it (see zvsecret.h).
#include "zvsecret.h"

#include "zvMd5.h"
#include "zvfile.h"
#include "zvplatform.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

bool random_bytes(uint8_t *out, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = getrandom(out + done, n - done, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    if (done == n) return true;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = zv_read_full(fd, out, n) == 0;
    close(fd);
    return ok;
}

enum class Read { kOk, kMissing, kDamaged, kFailed };

Read read_secret(const char *path, uint8_t key[ZV_SECRET_SIZE], int *error)
{
    uint8_t buffer[ZV_SECRET_SIZE];
    ssize_t n = zv_file_read(path, buffer, sizeof buffer, 1);
    *error = errno;
    Read result;
    if (n == static_cast<ssize_t>(sizeof buffer)) {
        memcpy(key, buffer, sizeof buffer);
        result = Read::kOk;
    } else if (n >= 0) {
        *error = EINVAL;
        result = Read::kDamaged;
    } else if (errno == ENOENT) {
        result = Read::kMissing;
    } else if (errno == EFBIG || errno == EINVAL || errno == ELOOP) {
        result = Read::kDamaged;
    } else {
        result = Read::kFailed;
    }
    memset(buffer, 0, sizeof buffer);
    return result;
}

void say(char *why, size_t size, const char *what, const char *path, int error)
{
    if (!why || !size) return;
    zv::TextBuilder b(why, size);
    b.append(what).append(" ").append(path).append(": ");
    b.append(error == EINVAL ? "the file is damaged" : strerror(error));
}

} // namespace

extern "C" int zv_secret_load(const char *path, uint8_t key[ZV_SECRET_SIZE], char *why, size_t why_size)
{
    if (why && why_size) why[0] = '\0';
    int error = 0;
    Read r = read_secret(path, key, &error);
    if (r == Read::kOk) return 0;
    if (r == Read::kDamaged) {
        // A secret is put in place only once it is whole, so a damaged file
        // that reads well a moment later was just replaced by another
        // process: take that one rather than replace it again.
        r = read_secret(path, key, &error);
        if (r == Read::kOk) return 0;
    }
    if (r == Read::kFailed) {
        say(why, why_size, "Cannot read", path, error);
        memset(key, 0, ZV_SECRET_SIZE);
        return -1;
    }
    uint8_t fresh[ZV_SECRET_SIZE];
    if (!random_bytes(fresh, sizeof fresh)) {
        say(why, why_size, "No random bytes for", path, errno);
        memset(key, 0, ZV_SECRET_SIZE);
        return -1;
    }
    bool replace = r == Read::kDamaged;
    int rc = zv_file_publish(path, fresh, sizeof fresh, 0600, replace ? ZV_PUBLISH_REPLACE : ZV_PUBLISH_NEW);
    int made_error = errno;
    memset(fresh, 0, sizeof fresh);
    // Losing the race to make it is fine: the first secret in place counts.
    if (rc != 0 && !(made_error == EEXIST && !replace)) {
        say(why, why_size, replace ? "Cannot replace" : "Cannot create", path, made_error);
        memset(key, 0, ZV_SECRET_SIZE);
        return -1;
    }
    if (read_secret(path, key, &error) == Read::kOk) return 0;
    say(why, why_size, "Cannot read", path, error);
    memset(key, 0, ZV_SECRET_SIZE);
    return -1;
}

extern "C" void zv_token_sign(const uint8_t key[ZV_SECRET_SIZE], const void *text, size_t length,
                              char out[ZV_TOKEN_HEX + 1])
{
    uint8_t pad[64];
    uint8_t inner[ZV_MD5_DIGEST_SIZE], mac[ZV_MD5_DIGEST_SIZE];
    zv_md5_ctx ctx;
    memset(pad, 0x36, sizeof pad);
    for (size_t i = 0; i < ZV_SECRET_SIZE; ++i) pad[i] ^= key[i];
    zv_md5_init(&ctx);
    zv_md5_update(&ctx, pad, sizeof pad);
    zv_md5_update(&ctx, text, length);
    zv_md5_final(&ctx, inner);
    memset(pad, 0x5c, sizeof pad);
    for (size_t i = 0; i < ZV_SECRET_SIZE; ++i) pad[i] ^= key[i];
    zv_md5_init(&ctx);
    zv_md5_update(&ctx, pad, sizeof pad);
    zv_md5_update(&ctx, inner, sizeof inner);
    zv_md5_final(&ctx, mac);
    memset(pad, 0, sizeof pad);
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof mac; ++i) {
        out[2 * i] = kHex[mac[i] >> 4];
        out[2 * i + 1] = kHex[mac[i] & 15];
    }
    out[ZV_TOKEN_HEX] = '\0';
}

extern "C" int zv_token_matches(const uint8_t key[ZV_SECRET_SIZE], const void *text, size_t length,
                                const char *submitted)
{
    if (!submitted || strnlen(submitted, ZV_TOKEN_HEX + 1) != ZV_TOKEN_HEX) return 0;
    char expected[ZV_TOKEN_HEX + 1];
    zv_token_sign(key, text, length, expected);
    return zv_same_bytes(expected, submitted, ZV_TOKEN_HEX);
}

extern "C" int zv_same_bytes(const void *a, const void *b, size_t n)
{
    const unsigned char *x = static_cast<const unsigned char *>(a);
    const unsigned char *y = static_cast<const unsigned char *>(b);
    // Every byte is looked at, whatever the first difference.
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < n; ++i) diff = static_cast<unsigned char>(diff | (x[i] ^ y[i]));
    return diff == 0;
}
