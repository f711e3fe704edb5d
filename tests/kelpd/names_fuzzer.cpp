// Any bytes as a list file, and as the host names matched and compared.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kelpd_names.h"

static KelpdNames g_list;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    int skipped = 0;
    int r = kelpd_names_parse(&g_list, text, size, &skipped);
    if (r != KELPD_NAMES_OK && r != KELPD_NAMES_TOO_BIG) abort();
    if (g_list.count < 0 || g_list.count > KELPD_NAMES_MAX) abort();
    // Every name of the list matches itself.
    for (int k = 0; k < g_list.count; ++k)
        if (kelpd_names_match(&g_list, g_list.text + g_list.start[k]) != 1) abort();
    // The bytes split at their first newline: two hosts to match and compare.
    const void *nl = memchr(data, '\n', size);
    size_t cut = nl ? static_cast<size_t>(static_cast<const char *>(nl) - text) : size;
    std::string a(text, cut), b(nl ? text + cut + 1 : "", nl ? size - cut - 1 : 0);
    kelpd_names_match(&g_list, a.c_str());
    kelpd_host_is_address(a.c_str());
    if (kelpd_same_site(a.c_str(), b.c_str()) != kelpd_same_site(b.c_str(), a.c_str())) abort();
    return 0;
}
