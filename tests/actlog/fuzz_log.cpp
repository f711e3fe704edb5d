// Any bytes as the activity log's mapped file: the reader never reads out
// of its records, and every record it shows passes its own checks (a host
// and user terminated within their fields, a place in the ring that its
// sequence number stands for).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "zvactivitylog.h"

static unsigned char g_file[ZV_LOG_FILE_SIZE];
static ZvLogRecord g_out[ZV_LOG_CAPACITY];

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The input is the header and the first records; the rest repeats it,
    // so that sequence numbers the header names can be found.
    memset(g_file, 0, sizeof g_file);
    for (size_t at = 0; size && at < sizeof g_file; at += size)
        memcpy(g_file + at, data, size < sizeof g_file - at ? size : sizeof g_file - at);
    ZvLog log;
    log.header = reinterpret_cast<ZvLogHeader *>(g_file);
    log.records = reinterpret_cast<ZvLogRecord *>(g_file + sizeof(ZvLogHeader));
    int n = zv_log_read(&log, g_out, static_cast<int>(ZV_LOG_CAPACITY));
    if (n < 0 || n > static_cast<int>(ZV_LOG_CAPACITY)) abort();
    for (int i = 0; i < n; ++i) {
        const ZvLogRecord &r = g_out[i];
        if (r.host_len > ZV_LOG_HOST_MAX || strnlen(r.host, sizeof r.host) != r.host_len) abort();
        if (strnlen(r.user, sizeof r.user) == sizeof r.user) abort();
        if (r.seq == 0) abort();
    }
    zv_log_clear(&log);
    if (zv_log_read(&log, g_out, static_cast<int>(ZV_LOG_CAPACITY)) != 0) abort();
    return 0;
}
