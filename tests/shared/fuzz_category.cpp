// Category code lists and schedule entries from arbitrary bytes: custom
// lists come from the store, which anyone with the settings page can fill.
#include "zvfilter.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The list as the loader passes it: the text and its own length. A
    // copy without terminator shows any read past the length.
    char *list = static_cast<char *>(malloc(size ? size : 1));
    if (size) memcpy(list, data, size);
    uint16_t flags[ZV_CATEGORY_COUNT];
    memset(flags, 0x77, sizeof flags);
    int rc = zv_category_list_to_flags(flags, list, static_cast<int>(size));
    if ((size % 2 != 0) != (rc == -1)) abort();
    if (rc == 0) {
        for (int c = 0; c < ZV_CATEGORY_COUNT; ++c)
            if (flags[c] > 1) abort();
        if (flags[ZV_CATEGORY_UNUSED] != 0) abort();
        char out[ZV_SERVICE_LIST_SIZE + 1];
        out[ZV_SERVICE_LIST_SIZE] = 'G';
        zv_category_flags_to_list(out, flags);
        size_t n = strlen(out);
        if (n % 2 != 0 || n > 104 || out[ZV_SERVICE_LIST_SIZE] != 'G') abort();
    }
    free(list);

    // Schedule entries from the first twelve bytes.
    if (size >= 12) {
        int32_t v[3];
        memcpy(v, data, sizeof v);
        uint8_t guarded[ZV_SCHEDULE_SIZE + 2];
        memset(guarded, 0, sizeof guarded);
        int r1 = zv_convert_time(v[0], v[1], v[2], guarded + 1);
        int r2 = zv_is_range_in_time_setting(v[0], v[1], v[2], guarded + 1);
        if (guarded[0] != 0 || guarded[ZV_SCHEDULE_SIZE + 1] != 0) abort();
        if (r1 == -1 && r2 != -1) abort();
        if (r1 == 0 && v[1] <= 47 && v[2] >= 0 && v[1] <= v[2] && r2 != 1) abort();
    }
    return 0;
}
