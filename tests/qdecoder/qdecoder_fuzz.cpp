// Fuzzes the form decoder: the input is split into a query string and a
// body at a point its first byte chooses; then fields are asked for by
// names taken from the input, and every answer must be a terminated text
// no longer than what it was decoded from.
#include "qDecoder.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    size_t split = data[0] % (size);
    const char *rest = reinterpret_cast<const char *>(data + 1);
    size_t rest_size = size - 1;
    if (split > rest_size) split = rest_size;

    // The query string is a C string (from the environment); the body is not.
    std::string query(rest, split);
    query = query.c_str();
    std::string body(rest + split, rest_size - split);

    qDecoderParse(query.c_str(), body.data(), body.size());

    // Ask for every name-like piece of the input, and a few fixed ones.
    std::string all(rest, rest_size);
    size_t at = 0;
    int asked = 0;
    while (at <= all.size() && asked < 64) {
        size_t end = all.find_first_of("&=", at);
        if (end == std::string::npos) end = all.size();
        std::string name = all.substr(at, end - at);
        name = name.c_str();
        const char *v = qValue("%s", name.c_str());
        if (v && strlen(v) > all.size()) abort();
        at = end + 1;
        ++asked;
    }
    const char *v = qValue("user%d_name", static_cast<int>(data[0]) - 128);
    if (v && strlen(v) > all.size()) abort();
    v = qValue("%s_schedule_day_%d", "pre", static_cast<int>(size));
    if (v && strlen(v) > all.size()) abort();
    qFree();
    return 0;
}
