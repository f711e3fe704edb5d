// The lenient number reader and the system's fixed paths.
#include "zvplatform.h"

#include <stdlib.h>

// The router's standard conversion works on a 32-bit long: a number beyond
// its range reads as the nearest limit, 2147483647 or -2147483648. Reading
// the same way on every processor keeps a 64-bit host from taking a stored
// "4294967297" for 4294967297 (which wraps to 1 in 16 bits) where the
// router takes 2147483647 (which does not).
extern "C" int64_t zv_read_number(const char *text)
{
    if (!text) return 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        ++p;
    }
    const uint64_t limit = negative ? static_cast<uint64_t>(INT32_MAX) + 1 : static_cast<uint64_t>(INT32_MAX);
    uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Past the limit the value stays there; the digits are still read.
        if (value < limit) value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > limit) value = limit;
    }
    return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

extern "C" uint16_t zv_read_u16(const char *text)
{
    return static_cast<uint16_t>(static_cast<uint32_t>(zv_read_number(text)) & 0xFFFFu);
}

extern "C" int16_t zv_read_i16(const char *text)
{
    return static_cast<int16_t>(zv_read_u16(text));
}

namespace {

constexpr const char *kRouterPaths[ZV_PATH_COUNT] = {
    "/etc/zv.conf",
    "/etc/version",
    "/etc/TZ",
    "/etc/Daylight",
    "/var/run/kelpd.pid",
    "/var/run/zvclients.tbl",
    "/etc/hosts",
    "/etc/resolv.conf",
    "/var/run/guardpanel.secret",
    "/var/run/zvportal.key",
    "/var/run/kelpd.hiding",
    "/var/run/zvactivity.log",
};
static_assert(sizeof(kRouterPaths) / sizeof(kRouterPaths[0]) == ZV_PATH_COUNT);

char g_path_buffers[ZV_PATH_COUNT][512];

} // namespace

extern "C" const char *zv_path(enum zv_path_id id)
{
    if (id < 0 || id >= ZV_PATH_COUNT) return "";
    const char *root = getenv("ZV_ROOT");
    if (!root || !*root) return kRouterPaths[id];
    zv::TextBuilder b(g_path_buffers[id], sizeof g_path_buffers[id]);
    b.append(root).append(kRouterPaths[id]);
    // A root too long for the buffer must not silently point elsewhere.
    if (b.truncated()) return "/nonexistent/ZV_ROOT-too-long";
    return g_path_buffers[id];
}
