// The cache key builder with any host, path and capacity: the key is either
// built within the capacity or refused as the empty text, never overrun, and
// it is the host followed by the path up to its query.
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
    // What the key must be: the host's text and the path's text up to its
    // query, or nothing when the host or the whole key does not fit.
    std::string expected = std::string(host.c_str()) + std::string(path.c_str()).substr(0, strcspn(path.c_str(), "?"));
    bool fits = capacity > 0 && host.size() <= static_cast<size_t>(capacity - 1) &&
                expected.size() < static_cast<size_t>(capacity);
    if (r != (fits ? 0 : 1)) abort();
    if (capacity > 0 && std::string(out, strnlen(out, capacity)) != (fits ? expected : std::string())) abort();
    free(out);
    return 0;
}
