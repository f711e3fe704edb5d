// The cache key builder with any host, path and capacity: the key is either
// built within the capacity or refused as the empty text, never overrun.
#include "zvfilter.h"

#include <stdlib.h>
#include <string.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    int capacity = data[0] % 130;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t cut = rest.find('\xff');
    std::string host = rest.substr(0, cut);
    std::string path = cut == std::string::npos ? std::string() : rest.substr(cut + 1);

    // Exactly capacity bytes on the heap, so any write past them is caught.
    char *out = static_cast<char *>(malloc(capacity ? capacity : 1));
    int r = RemoveOptionalArgInURL(host.c_str(), static_cast<int>(host.size()), path.c_str(),
                                   static_cast<int>(path.size()), out, capacity);
    if (capacity > 0) {
        size_t n = strnlen(out, capacity);
        if (n >= static_cast<size_t>(capacity)) abort();
        if (r == 1 && n != 0) abort();
        if (r == 0 && memchr(out, '?', n)) abort();
    } else if (r != 1) {
        abort();
    }
    free(out);
    return 0;
}
