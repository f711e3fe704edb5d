// Any bytes as a request target and as a Host header.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "kelpd_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    size_t ao, al, po;
    if (kelpd_split_absolute(text, size, &ao, &al, &po) == 0) {
        if (ao + al > size || po > size || ao + al != po) __builtin_trap();
    }
    char host[256], port[6];
    if (kelpd_parse_authority(text, size, "80", host, sizeof host, port, sizeof port) == 0) {
        size_t n = strlen(host);
        if (n == 0 || n >= sizeof host || strlen(port) == 0) __builtin_trap();
    }
    return 0;
}
