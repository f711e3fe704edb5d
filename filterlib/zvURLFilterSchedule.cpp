// Weekly schedules: the 42-byte bitmap of half-hours (6 bytes per day,
// Sunday first, the most significant bit of each byte the earliest slot)
// built from day/start/end entries when the settings are loaded, and the
// test of the current local half-hour against it at request time.
//
// Local time follows the router's time-zone and daylight files as they are
// at every call: the time settings page may change them at any moment. Each
// is kept in memory with what identifies the version read (file, size,
// modification and change time) and read again when a stat() shows a
// change, so that a decision costs one stat per file instead of an open, a
// read and a close. No lock, no shared state.
//
// Days outside 0..6 never reach these functions from the loader; the
// functions refuse them anyway (-1, nothing read or written) so that no
// caller can touch bytes outside the bitmap.
#include "zvURLFilterSchedule_internal.h"
#include "zv_internal.h"
#include "zvfilter.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

namespace {

constexpr int kDays = 7;
constexpr int kSlots = 48;
constexpr int kBytesPerDay = ZV_SCHEDULE_SIZE / kDays;
static_assert(kBytesPerDay * 8 == kSlots && kBytesPerDay * kDays == ZV_SCHEDULE_SIZE);

// The bit of slot s of day d: byte 6d + s/8, bit 7 - s%8.
constexpr int byte_of(int day, int slot) { return kBytesPerDay * day + slot / 8; }
constexpr uint8_t mask_of(int slot) { return static_cast<uint8_t>(0x80u >> (slot % 8)); }
static_assert(byte_of(6, 47) == ZV_SCHEDULE_SIZE - 1 && mask_of(47) == 0x01 && mask_of(0) == 0x80);

bool day_ok(int day) { return day >= 0 && day < kDays; }

// Reads at most capacity-1 bytes of a file; -1 when it cannot be opened.
// A read that returns fewer bytes than asked has met the end of the (small,
// regular) file, so it is not followed by a second read that would only
// say so.
ssize_t read_small_file(const char *path, char *buffer, size_t capacity)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t got = 0;
    while (got + 1 < capacity) {
        size_t want = capacity - 1 - got;
        ssize_t n = read(fd, buffer + got, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < want) break;
    }
    close(fd);
    buffer[got] = '\0';
    return static_cast<ssize_t>(got);
}

// One small file as last read.
struct KeptFile {
    bool valid = false;
    struct stat st;
    ssize_t result = -1; // what read_small_file gave
    char text[32];
};
KeptFile g_tz_file, g_daylight_file;

bool same_version(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// read_small_file through the kept copy (capacity at most that of the copy).
ssize_t read_kept_file(KeptFile &kept, const char *path, char *buffer, size_t capacity)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        kept.valid = false;
        return -1;
    }
    if (!kept.valid || !same_version(kept.st, st)) {
        kept.valid = false;
        kept.result = read_small_file(path, kept.text, sizeof kept.text);
        // Kept only when the file did not change while it was read.
        struct stat after;
        if (stat(path, &after) == 0 && same_version(st, after)) {
            kept.st = st;
            kept.valid = true;
        }
    }
    if (kept.result < 0) return -1;
    size_t n = static_cast<size_t>(kept.result) < capacity - 1 ? static_cast<size_t>(kept.result) : capacity - 1;
    memcpy(buffer, kept.text, n);
    buffer[n] = '\0';
    return static_cast<ssize_t>(n);
}

bool has_digit_after_blanks_and_sign(const char *text)
{
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    if (*p == '+' || *p == '-') ++p;
    return *p >= '0' && *p <= '9';
}

} // namespace

extern "C" {

int zv_convert_time(int day, int start, int end, uint8_t *bitmap)
{
    if (end < start || !bitmap || !day_ok(day)) return -1;
    if (start < 0) start = 0;
    if (end > kSlots - 1) end = kSlots - 1;
    for (int s = start; s <= end; ++s) bitmap[byte_of(day, s)] |= mask_of(s);
    return 0;
}

int zv_is_range_in_time_setting(int day, int start, int end, const uint8_t *bitmap)
{
    if (end < start || !bitmap || !day_ok(day)) return -1;
    if (start < 0) start = 0;
    if (end > kSlots - 1) end = kSlots - 1;
    for (int s = start; s <= end; ++s)
        if (bitmap[byte_of(day, s)] & mask_of(s)) return 1;
    return 0;
}

void zv_apply_router_timezone(void)
{
    // The value is the file's first bytes exactly as read, line end and
    // all: the router's own programs set TZ the same way, and a changed
    // value must give the same local time here as there.
    char tz[11];
    if (read_kept_file(g_tz_file, zv_path(ZV_PATH_TZ), tz, sizeof tz) >= 0) {
        const char *now = getenv("TZ");
        if (!now || strcmp(now, tz) != 0) setenv("TZ", tz, 1);
    }
    tzset();
}

int zv_router_daylight_shift(void)
{
    char text[32];
    if (read_kept_file(g_daylight_file, zv_path(ZV_PATH_DAYLIGHT), text, sizeof text) < 0) return 0;
    if (!has_digit_after_blanks_and_sign(text)) return 0;
    int64_t shift = zv_read_number(text);
    // A decimal integer as "%d" reads it; huge negative values stay huge
    // but within int so the caller's arithmetic cannot overflow.
    if (shift >= 2) return 0;
    if (shift < std::numeric_limits<int>::min()) shift = std::numeric_limits<int>::min();
    return static_cast<int>(shift);
}

int zv_is_time_in_time_setting(const uint8_t *bitmap, time_t now)
{
    if (!bitmap) return 0;
    zv_apply_router_timezone();
    int64_t shifted = static_cast<int64_t>(now) + static_cast<int64_t>(zv_router_daylight_shift()) * 3600;
    // A 32-bit time_t (the router's) cannot hold every shifted value.
    if (shifted < static_cast<int64_t>(std::numeric_limits<time_t>::min()) ||
        shifted > static_cast<int64_t>(std::numeric_limits<time_t>::max()))
        return 0;
    time_t t = static_cast<time_t>(shifted);
    struct tm local;
    if (!localtime_r(&t, &local)) return 0;
    if (local.tm_hour < 0 || local.tm_hour > 23 || !day_ok(local.tm_wday)) return 0;
    int slot = 2 * local.tm_hour + (local.tm_min >= 30 ? 1 : 0);
    return (bitmap[byte_of(local.tm_wday, slot)] & mask_of(slot)) ? 1 : 0;
}

int zv_is_now_in_time_setting(const uint8_t *bitmap)
{
    return zv_is_time_in_time_setting(bitmap, time(nullptr));
}

} // extern "C"
