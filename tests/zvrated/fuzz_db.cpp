// Any bytes as a rating database: the input is cut at zero bytes into the
// mapping file and the lists of folders "a", "b" and "c"; the build must
// end in an index or a reason, and lookups of names from the input must
// stay inside the block. An input whose first byte is 0xff is taken as an
// index block itself (a damaged one, as a disk might give).
#include "memdb.h"
#include "zvrIndex.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == 0) {
            parts.emplace_back(text + start, i - start);
            start = i + 1;
        }
    }
    if (size > 0 && data[0] == 0xff) {
        std::vector<unsigned char> block(data + 1, data + size);
        ZvrIndex index;
        if (zvr_index_open(block.data(), block.size(), &index) == 0) {
            for (const std::string &p : parts) {
                ZvrRating r;
                zvr_lookup(index, p.data(), p.size() > 300 ? 300 : p.size(), p.data(), p.size(), &r);
            }
        }
        return 0;
    }
    zvrtest::MemDb db;
    const char *names[] = {"categories", "a/domains", "a/urls", "b/domains", "b/urls", "c/domains", "c/urls"};
    for (size_t i = 0; i < parts.size() && i < 7; ++i) db.files[names[i]] = parts[i];
    zvrtest::Built built(db);
    if (built.rc != 0) {
        if (built.error.text[0] == '\0' && built.block == nullptr) abort(); // a refusal always says why
        return 0;
    }
    for (const std::string &p : parts) {
        // Each line of the input as a host and as a path.
        size_t at = 0;
        while (at <= p.size()) {
            size_t nl = p.find('\n', at);
            if (nl == std::string::npos) nl = p.size();
            std::string line = p.substr(at, nl - at);
            size_t slash = line.find('/');
            std::string host = line.substr(0, slash);
            std::string path = slash == std::string::npos ? "" : line.substr(slash + 1);
            ZvrRating r;
            zvr_lookup(built.index, host.data(), host.size(), path.data(), path.size(), &r);
            if (r.match != ZVR_NONE && (r.services_count < 1 || r.services_count > 4)) abort();
            at = nl + 1;
        }
    }
    return 0;
}
