// Fuzzer: the request builder and the static-file test with fields taken
// from the input. The lengths come from the input too and may exceed their
// texts; every text is an exact-size allocation, so a read past a text's
// end is caught.
#include "zvURLRater_internal.h"
#include "zvfilter.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

namespace {

struct Reader {
    const uint8_t *p;
    size_t left;
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4 && left; ++i, ++p, --left) v |= static_cast<uint32_t>(*p) << (8 * i);
        return v;
    }
    uint8_t u8()
    {
        if (!left) return 0;
        --left;
        return *p++;
    }
    // The next text, up to a 0xFF separator or the end of the input.
    std::unique_ptr<char[]> text()
    {
        size_t n = 0;
        while (n < left && p[n] != 0xFF) ++n;
        std::unique_ptr<char[]> t(new char[n + 1]);
        memcpy(t.get(), p, n);
        t[n] = '\0';
        p += n;
        left -= n;
        if (left) {
            ++p;
            --left;
        }
        return t;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in{data, size};
    uint32_t site_host_len = in.u32();
    uint32_t site_port_len = in.u32();
    int32_t path_len = static_cast<int32_t>(in.u32());
    uint8_t flags = in.u8();
    uint16_t server_port = static_cast<uint16_t>(in.u8() | (in.u8() << 8));
    auto vendor = in.text();
    auto second = in.text();
    auto user = in.text();
    auto extra = in.text();
    auto protocol = in.text();
    auto site_host = in.text();
    auto site_port = in.text();
    auto server_host = in.text();
    auto path = in.text();

    uint32_t address = 0;
    RatingRequest r{};
    r.vendor_id = vendor.get();
    r.second_id = second.get();
    r.user_id = (flags & 1) ? nullptr : user.get();
    r.extra_segment = extra.get();
    r.site_host_len = site_host_len;
    r.site_host = site_host.get();
    r.site_port_len = site_port_len;
    r.site_port = (flags & 2) ? nullptr : site_port.get();
    r.protocol = protocol.get();
    r.drtr_mode = flags & 4;
    r.server_host = server_host.get();
    r.server_addr = &address;
    r.server_port = server_port;
    r.path_len = path_len;
    r.path = path.get();
    struct UrlFilterConfig config {};
    config.proxy_enable = (flags >> 3) & 3;

    std::vector<char> block(ZV_RATING_REQUEST_SIZE + 16, '\x77');
    int n = zv_url_filter_zvufsaci_build_request(&r, &config, block.data(), ZV_RATING_REQUEST_SIZE);
    for (size_t i = ZV_RATING_REQUEST_SIZE; i < block.size(); ++i)
        if (block[i] != '\x77') abort();
    if (n < 0) {
        for (size_t i = 0; i < ZV_RATING_REQUEST_SIZE; ++i)
            if (block[i] != 0) abort();
    } else {
        if (n >= ZV_RATING_REQUEST_SIZE || strlen(block.data()) != static_cast<size_t>(n)) abort();
        if (n < 4 || memcmp(block.data() + n - 4, "\r\n\r\n", 4) != 0) abort();
    }

    int m = zv_url_filter_zvufsaci_check_mimetype(path.get(), path_len);
    if (m != 0 && m != 1) abort();
    // The raw input as a path that need not be terminated: the length
    // alone must bound the walk.
    if (size > 0 && size < 0x7FFFFFFF) {
        std::unique_ptr<char[]> raw(new char[size]);
        memcpy(raw.get(), data, size);
        zv_url_filter_zvufsaci_check_mimetype(raw.get(), static_cast<int>(size));
    }
    return 0;
}
