// Fuzzer of the store's file parser: any bytes must parse without a fault,
// render back to the same bytes (a missing last line end added), and the
// rendered text must read back to the same entries.
#include "zvcfg.h"
#include "zvcfg_internal.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    zvcfg_handle *h = zvcfg_parse_buffer(text, size);
    if (!h) return 0;
    char *out = nullptr;
    size_t out_len = 0;
    if (zvcfg_render(h, &out, &out_len) != 0) {
        zvcfg_close(h);
        return 0;
    }
    size_t expect_len = size + (size && text[size - 1] != '\n' ? 1 : 0);
    if (out_len != expect_len) abort();
    // An empty store renders as no text at all (a null pointer): there is
    // nothing to compare then, and null must not reach memcmp.
    if (size && (!out || memcmp(out, text, size) != 0)) abort();

    zvcfg_handle *again = zvcfg_parse_buffer(out ? out : "", out_len);
    if (!again) abort();
    const char *m1, *k1, *v1, *m2, *k2, *v2;
    size_t i = 0;
    for (;; ++i) {
        int a = zvcfg_entry_at(h, i, &m1, &k1, &v1);
        int b = zvcfg_entry_at(again, i, &m2, &k2, &v2);
        if (a != b) abort();
        if (a != 0) break;
        if (strcmp(m1, m2) || strcmp(k1, k2) || strcmp(v1, v2)) abort();
        if (zvcfg_get_param_value(h, m1, k1, 0) != v1) abort(); // the first copy wins
        if (!zvcfg_name_ok(m1) || !zvcfg_name_ok(k1)) abort();
    }
    free(out);
    zvcfg_close(again);
    zvcfg_close(h);
    return 0;
}
