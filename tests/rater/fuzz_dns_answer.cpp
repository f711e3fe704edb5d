// Fuzzer of the stub resolver's answer parser: any bytes, read as the
// answer to an address query and to a pointer query whose id is the
// answer's own (so the parser gets past the id check). Whatever it
// accepts must be what it promises: an address, or a plain host name that
// fits the buffer.
#include "zvNameResolve_internal.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

namespace {

bool plain_host(const char *name)
{
    if (!*name) return false;
    for (const char *p = name; *p; ++p) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
        if (!ok) return false;
    }
    return strlen(name) <= 253;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint16_t id = size >= 2 ? static_cast<uint16_t>((data[0] << 8) | data[1]) : 0;
    uint8_t query[ZV_DNS_MESSAGE_SIZE];

    int n = zv_dns_build_query(query, sizeof query, id, "rater.example.test", ZV_DNS_TYPE_A);
    if (n < 0) abort();
    uint32_t address = 0;
    char unused[4];
    zv_dns_parse_answer(data, size, query, static_cast<size_t>(n), &address, unused, sizeof unused);

    char reverse[ZV_DNS_NAME_SIZE];
    zv_dns_reverse_name(0x0100007F, reverse, sizeof reverse);
    n = zv_dns_build_query(query, sizeof query, id, reverse, ZV_DNS_TYPE_PTR);
    if (n < 0) abort();
    // A copy of exactly the input's size, so any read past it is caught.
    uint8_t *copy = static_cast<uint8_t *>(malloc(size ? size : 1));
    if (size) memcpy(copy, data, size);
    for (size_t room : {static_cast<size_t>(ZV_DNS_NAME_SIZE), static_cast<size_t>(12)}) {
        char name[ZV_DNS_NAME_SIZE];
        memset(name, 'q', sizeof name);
        zv_dns_outcome r = zv_dns_parse_answer(copy, size, query, static_cast<size_t>(n), nullptr, name, room);
        if (r == ZV_DNS_FOUND && (strnlen(name, room) >= room || !plain_host(name))) abort();
        if (r != ZV_DNS_FOUND && r != ZV_DNS_NO_NAME && r != ZV_DNS_FAILED && r != ZV_DNS_SERVER_FAILED) abort();
    }
    free(copy);
    return 0;
}
