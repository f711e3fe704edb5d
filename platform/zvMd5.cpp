// MD5 (RFC 1321): the standard initial state, 64 steps per 64-byte block in
// four rounds, the standard padding and little-endian words throughout. Byte
// order is spelled out with shifts, so the same code gives the same digest
// on the little-endian router and on any other processor.
#include "zvMd5.h"

#include <string.h>

namespace {

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
static_assert(sizeof kSine / sizeof kSine[0] == 64);

inline uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void store_le32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// The four rounds' functions.
inline uint32_t f(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (~b & d); }
inline uint32_t g(uint32_t b, uint32_t c, uint32_t d) { return (d & b) | (~d & c); }
inline uint32_t h(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
inline uint32_t i(uint32_t b, uint32_t c, uint32_t d) { return c ^ (b | ~d); }

// One step: a takes the new value; the next step renames the four.
template <uint32_t (*Round)(uint32_t, uint32_t, uint32_t)>
inline void step(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t word, uint32_t sine, unsigned shift)
{
    a = b + rotl(a + Round(b, c, d) + sine + word, shift);
}

// The 64 steps written out, as RFC 1321 lists them (word i of the block in
// round 1, then 5i+1, 3i+5 and 7i modulo 16; the shifts 7 12 17 22, 5 9 14
// 20, 4 11 16 23, 6 10 15 21): every word, constant and shift is then fixed
// at build time, a third of the instructions of a loop that picks them at
// each step.
void transform(uint32_t state[4], const uint8_t block[64])
{
    uint32_t x[16];
    for (int k = 0; k < 16; ++k) x[k] = load_le32(block + 4 * k);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // Round 1
    step<f>(a, b, c, d, x[0], kSine[0], 7);
    step<f>(d, a, b, c, x[1], kSine[1], 12);
    step<f>(c, d, a, b, x[2], kSine[2], 17);
    step<f>(b, c, d, a, x[3], kSine[3], 22);
    step<f>(a, b, c, d, x[4], kSine[4], 7);
    step<f>(d, a, b, c, x[5], kSine[5], 12);
    step<f>(c, d, a, b, x[6], kSine[6], 17);
    step<f>(b, c, d, a, x[7], kSine[7], 22);
    step<f>(a, b, c, d, x[8], kSine[8], 7);
    step<f>(d, a, b, c, x[9], kSine[9], 12);
    step<f>(c, d, a, b, x[10], kSine[10], 17);
    step<f>(b, c, d, a, x[11], kSine[11], 22);
    step<f>(a, b, c, d, x[12], kSine[12], 7);
    step<f>(d, a, b, c, x[13], kSine[13], 12);
    step<f>(c, d, a, b, x[14], kSine[14], 17);
    step<f>(b, c, d, a, x[15], kSine[15], 22);
    // Round 2
    step<g>(a, b, c, d, x[1], kSine[16], 5);
    step<g>(d, a, b, c, x[6], kSine[17], 9);
    step<g>(c, d, a, b, x[11], kSine[18], 14);
    step<g>(b, c, d, a, x[0], kSine[19], 20);
    step<g>(a, b, c, d, x[5], kSine[20], 5);
    step<g>(d, a, b, c, x[10], kSine[21], 9);
    step<g>(c, d, a, b, x[15], kSine[22], 14);
    step<g>(b, c, d, a, x[4], kSine[23], 20);
    step<g>(a, b, c, d, x[9], kSine[24], 5);
    step<g>(d, a, b, c, x[14], kSine[25], 9);
    step<g>(c, d, a, b, x[3], kSine[26], 14);
    step<g>(b, c, d, a, x[8], kSine[27], 20);
    step<g>(a, b, c, d, x[13], kSine[28], 5);
    step<g>(d, a, b, c, x[2], kSine[29], 9);
    step<g>(c, d, a, b, x[7], kSine[30], 14);
    step<g>(b, c, d, a, x[12], kSine[31], 20);
    // Round 3
    step<h>(a, b, c, d, x[5], kSine[32], 4);
    step<h>(d, a, b, c, x[8], kSine[33], 11);
    step<h>(c, d, a, b, x[11], kSine[34], 16);
    step<h>(b, c, d, a, x[14], kSine[35], 23);
    step<h>(a, b, c, d, x[1], kSine[36], 4);
    step<h>(d, a, b, c, x[4], kSine[37], 11);
    step<h>(c, d, a, b, x[7], kSine[38], 16);
    step<h>(b, c, d, a, x[10], kSine[39], 23);
    step<h>(a, b, c, d, x[13], kSine[40], 4);
    step<h>(d, a, b, c, x[0], kSine[41], 11);
    step<h>(c, d, a, b, x[3], kSine[42], 16);
    step<h>(b, c, d, a, x[6], kSine[43], 23);
    step<h>(a, b, c, d, x[9], kSine[44], 4);
    step<h>(d, a, b, c, x[12], kSine[45], 11);
    step<h>(c, d, a, b, x[15], kSine[46], 16);
    step<h>(b, c, d, a, x[2], kSine[47], 23);
    // Round 4
    step<i>(a, b, c, d, x[0], kSine[48], 6);
    step<i>(d, a, b, c, x[7], kSine[49], 10);
    step<i>(c, d, a, b, x[14], kSine[50], 15);
    step<i>(b, c, d, a, x[5], kSine[51], 21);
    step<i>(a, b, c, d, x[12], kSine[52], 6);
    step<i>(d, a, b, c, x[3], kSine[53], 10);
    step<i>(c, d, a, b, x[10], kSine[54], 15);
    step<i>(b, c, d, a, x[1], kSine[55], 21);
    step<i>(a, b, c, d, x[8], kSine[56], 6);
    step<i>(d, a, b, c, x[15], kSine[57], 10);
    step<i>(c, d, a, b, x[6], kSine[58], 15);
    step<i>(b, c, d, a, x[13], kSine[59], 21);
    step<i>(a, b, c, d, x[4], kSine[60], 6);
    step<i>(d, a, b, c, x[11], kSine[61], 10);
    step<i>(c, d, a, b, x[2], kSine[62], 15);
    step<i>(b, c, d, a, x[9], kSine[63], 21);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

extern "C" void zv_md5_init(zv_md5_ctx *ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->bytes = 0;
    memset(ctx->block, 0, sizeof ctx->block);
}

extern "C" void zv_md5_update(zv_md5_ctx *ctx, const void *data, size_t length)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t used = static_cast<size_t>(ctx->bytes % 64);
    ctx->bytes += length;
    while (length) {
        size_t take = 64 - used < length ? 64 - used : length;
        memcpy(ctx->block + used, p, take);
        used += take;
        p += take;
        length -= take;
        if (used == 64) {
            transform(ctx->state, ctx->block);
            used = 0;
        }
    }
}

extern "C" void zv_md5_final(zv_md5_ctx *ctx, uint8_t digest[ZV_MD5_DIGEST_SIZE])
{
    uint64_t bits = ctx->bytes * 8;
    // One 0x80 byte, zeros up to 56 modulo 64, then the length in bits.
    static const uint8_t kPad[64] = {0x80};
    size_t used = static_cast<size_t>(ctx->bytes % 64);
    zv_md5_update(ctx, kPad, used < 56 ? 56 - used : 120 - used);
    uint8_t length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (8 * i));
    zv_md5_update(ctx, length, sizeof length);
    for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, ctx->state[i]);
    memset(ctx, 0, sizeof *ctx);
}

extern "C" void zv_md5(const void *data, size_t length, uint8_t digest[ZV_MD5_DIGEST_SIZE])
{
    zv_md5_ctx ctx;
    zv_md5_init(&ctx);
    zv_md5_update(&ctx, data, length);
    zv_md5_final(&ctx, digest);
}
