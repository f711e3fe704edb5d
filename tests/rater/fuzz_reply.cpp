// Fuzzer: the rating reply parser over arbitrary bytes, as the exchange
// hands them over (a zero-terminated copy of what arrived).
#include "zvURLRater_internal.h"
#include "zvfilter.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> reply(data, data + size);
    reply.push_back('\0');
    RatingResult result;
    memset(&result, 0xA5, sizeof result);
    zv_url_filter_zvufsaci_parse_reply(reply.data(), &result);

    // What the result can hold whatever the reply said.
    if (result.reserved0 || result.reserved1 || result.reserved2 || result.reserved3) abort();
    for (int32_t c : result.categories)
        if (c < 0 || c > 255) abort();
    if (result.status == 0 && (result.code || result.blk_c || result.dom_t || result.categories[0])) {
        // No status line: nothing else is read. (HTTP 404 also maps to 0,
        // so only a reply without a status line is checked.)
        if (strncmp(reply.data(), "HTTP/1.", 7) != 0) abort();
    }
    return 0;
}
