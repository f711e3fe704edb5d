/*
 * zvplatform.h - what the programs of the system share beside the filter
 * library's interface: the filter library, the router libraries' stand-ins,
 * the settings page, verbeacon, the portal, kelpd and the tools all include
 * it. Nothing outside this project includes it; the filter library's public
 * interface is zvfilter.h.
 *
 *   zv::TextBuilder   the one bounded text builder: appends, cuts at its
 *                     capacity, remembers that it cut, never writes past
 *                     its end, and keeps its text zero-terminated.
 *   zv_read_number    the one lenient number reader of stored values and
 *                     form fields.
 *   zv_path           every fixed absolute path of the system, under the
 *                     optional root prefix of the ZV_ROOT setting.
 */
#ifndef ZVPLATFORM_H
#define ZVPLATFORM_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads a number as the standard decimal conversion does: optional leading
 * white space, an optional sign, then decimal digits up to the first other
 * character. No digit reads as 0; NULL reads as 0. The value saturates at
 * the limits of a signed 32-bit number, 2147483647 and -2147483648, as the
 * router's conversion does, the same on every processor. */
int64_t zv_read_number(const char *text);

/* Low 16 bits of a number read as above, taken unsigned or signed. */
uint16_t zv_read_u16(const char *text);
int16_t zv_read_i16(const char *text);

enum zv_path_id {
    ZV_PATH_CONF = 0,      /* /etc/zv.conf */
    ZV_PATH_VERSION,       /* /etc/version */
    ZV_PATH_TZ,            /* /etc/TZ */
    ZV_PATH_DAYLIGHT,      /* /etc/Daylight */
    ZV_PATH_KELPD_PID,     /* /var/run/kelpd.pid */
    ZV_PATH_CLIENT_TABLE,  /* /var/run/zvclients.tbl */
    ZV_PATH_HOSTS,         /* /etc/hosts */
    ZV_PATH_RESOLV_CONF,   /* /etc/resolv.conf */
    ZV_PATH_PAGE_SECRET,   /* /var/run/guardpanel.secret */
    ZV_PATH_PORTAL_SECRET, /* /var/run/zvportal.key */
    ZV_PATH_KELPD_HIDING,  /* /var/run/kelpd.hiding */
    ZV_PATH_ACTIVITY_LOG,  /* /var/run/zvactivity.log */
    ZV_PATH_COUNT
};

/* The path as the router has it, or under the folder named by the
 * environment variable ZV_ROOT when that is set and not empty (tests and
 * the demo run against a private folder that way). The text lives in a
 * static buffer per path, rebuilt on every call. */
const char *zv_path(enum zv_path_id id);

#ifdef __cplusplus
}

namespace zv {

/* The most characters put_decimal writes: INT64_MIN, a sign and 19 digits. */
constexpr size_t kDecimalMax = 20;

/* Writes v in decimal as "%lld" does at out, which has room for
 * kDecimalMax characters, without a terminating zero; returns how many it
 * wrote. Pages write hundreds of numbers, and the printf family costs many
 * times more for each. */
inline size_t put_decimal(char *out, int64_t v)
{
    uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    size_t n = v < 0 ? 2 : 1;
    for (uint64_t rest = u; rest >= 10; rest /= 10) ++n;
    if (v < 0) out[0] = '-';
    char *p = out + n;
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    return n;
}

/* A bounded text over a caller's buffer. The buffer always holds a
 * zero-terminated text; what does not fit is cut, and truncated() tells. */
class TextBuilder {
public:
    TextBuilder(char *buffer, size_t capacity) : buf_(buffer), cap_(capacity), len_(0), cut_(false)
    {
        if (cap_ > 0) buf_[0] = '\0';
    }
    TextBuilder(const TextBuilder &) = delete;
    TextBuilder &operator=(const TextBuilder &) = delete;

    /* Continues after the text already in the buffer (an unterminated
     * buffer is cut to its capacity first). */
    struct KeepText {};
    TextBuilder(char *buffer, size_t capacity, KeepText) : buf_(buffer), cap_(capacity), len_(0), cut_(false)
    {
        size_t n = capacity ? strnlen(buffer, capacity) : 0;
        if (capacity && n == capacity) {
            n = capacity - 1;
            buffer[n] = '\0';
        }
        len_ = n;
    }

    TextBuilder &append(const char *text) { return append(text, text ? strlen(text) : 0); }

    TextBuilder &append(const char *text, size_t n)
    {
        if (cap_ == 0) {
            if (n) cut_ = true;
            return *this;
        }
        const size_t room = cap_ - 1 - len_;
        // The copy that fits is written apart from the cut one, so that the
        // length of a literal stays a constant there and its copy becomes a
        // few moves instead of a byte loop.
        if (n <= room) {
            if (n) memcpy(buf_ + len_, text, n);
        } else {
            n = room;
            cut_ = true;
            if (n) memcpy(buf_ + len_, text, n);
        }
        len_ += n;
        buf_[len_] = '\0';
        return *this;
    }

    TextBuilder &append_char(char c) { return append(&c, 1); }

    /* Appends v in decimal, as put_decimal writes it. */
    TextBuilder &append_decimal(int64_t v)
    {
        if (cap_ - len_ > kDecimalMax) {
            len_ += put_decimal(buf_ + len_, v);
            buf_[len_] = '\0';
            return *this;
        }
        char digits[kDecimalMax];
        return append(digits, put_decimal(digits, v));
    }

    TextBuilder &appendf(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, format);
        vappendf(format, ap);
        va_end(ap);
        return *this;
    }

    TextBuilder &vappendf(const char *format, va_list ap) __attribute__((format(printf, 2, 0)))
    {
        if (cap_ == 0) {
            cut_ = true;
            return *this;
        }
        size_t room = cap_ - len_;
        int n = vsnprintf(buf_ + len_, room, format, ap);
        if (n < 0) {
            buf_[len_] = '\0';
            cut_ = true;
        } else if (static_cast<size_t>(n) >= room) {
            len_ = cap_ - 1;
            cut_ = true;
        } else {
            len_ += static_cast<size_t>(n);
        }
        return *this;
    }

    void clear()
    {
        len_ = 0;
        cut_ = false;
        if (cap_) buf_[0] = '\0';
    }

    const char *c_str() const { return buf_; }
    char *data() { return buf_; }
    size_t size() const { return len_; }
    size_t capacity() const { return cap_; }
    bool truncated() const { return cut_; }

private:
    char *buf_;
    size_t cap_;
    size_t len_;
    bool cut_;
};

/* Copies at most size-1 bytes of text and zero-fills the rest of the field,
 * so the field is always terminated within its width. */
inline void copy_field(char *field, size_t size, const char *text)
{
    if (size == 0) return;
    size_t n = text ? strnlen(text, size - 1) : 0;
    if (n) memcpy(field, text, n);
    memset(field + n, 0, size - n);
}

} /* namespace zv */
#endif /* __cplusplus */

#endif /* ZVPLATFORM_H */
