// The lenient number reader and the system's fixed paths.
#include "zv_internal.h"

#include <stdlib.h>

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
    uint64_t value = 0;
    const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
    while (*p >= '0' && *p <= '9') {
        uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (value > (limit - digit) / 10) {
            value = limit;
            while (*p >= '0' && *p <= '9') ++p;
            break;
        }
        value = value * 10 + digit;
        ++p;
    }
    if (negative) return value == limit ? INT64_MIN : -static_cast<int64_t>(value);
    return static_cast<int64_t>(value);
}

extern "C" uint16_t zv_read_u16(const char *text)
{
    return static_cast<uint16_t>(static_cast<uint64_t>(zv_read_number(text)) & 0xFFFFu);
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
    "/var/run/guardpanel.secret",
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
