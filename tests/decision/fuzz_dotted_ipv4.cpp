// The dotted-address reader with any text: an accepted text reads back the
// same four bytes from their plain dotted form.
#include "zvfilter.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    uint8_t bytes[4] = {0, 0, 0, 0};
    if (zv_parse_dotted_ipv4(text.c_str(), bytes) != 1) return 0;
    char plain[16];
    snprintf(plain, sizeof plain, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    uint8_t again[4];
    if (zv_parse_dotted_ipv4(plain, again) != 1 || memcmp(bytes, again, 4) != 0) abort();
    return 0;
}
