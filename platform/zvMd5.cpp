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

// The four rounds' functions, RFC 1321's F, G, H and I.
inline uint32_t F(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (~b & d); }
inline uint32_t G(uint32_t b, uint32_t c, uint32_t d) { return (d & b) | (~d & c); }
inline uint32_t H(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
inline uint32_t I(uint32_t b, uint32_t c, uint32_t d) { return c ^ (b | ~d); }

// One step: a takes the new value; the next step renames the four.
template <uint32_t (*Round)(uint32_t, uint32_t, uint32_t)>
inline void step(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t word, uint32_t sine, unsigned shift)
{
    a = b + rotl(a + Round(b, c, d) + sine + word, shift);
}

// The four rounds of 16 steps, each a loop over four steps written out: the
// function, the shifts and the order of the four words are then fixed at
// build time, about half the instructions of one loop that picks them at
// each step. Round 1 takes the block's words in order, round 2 word
// 5i + 1, round 3 word 3i + 5 and round 4 word 7i (modulo 16) at step i.
void transform(uint32_t state[4], const uint8_t block[64])
{
    uint32_t x[16];
    for (int k = 0; k < 16; ++k) x[k] = load_le32(block + 4 * k);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (unsigned i = 0; i < 16; i += 4) {
        step<F>(a, b, c, d, x[i], kSine[i], 7);
        step<F>(d, a, b, c, x[i + 1], kSine[i + 1], 12);
        step<F>(c, d, a, b, x[i + 2], kSine[i + 2], 17);
        step<F>(b, c, d, a, x[i + 3], kSine[i + 3], 22);
    }
    for (unsigned i = 16; i < 32; i += 4) {
        step<G>(a, b, c, d, x[(5 * i + 1) % 16], kSine[i], 5);
        step<G>(d, a, b, c, x[(5 * i + 6) % 16], kSine[i + 1], 9);
        step<G>(c, d, a, b, x[(5 * i + 11) % 16], kSine[i + 2], 14);
        step<G>(b, c, d, a, x[(5 * i + 16) % 16], kSine[i + 3], 20);
    }
    for (unsigned i = 32; i < 48; i += 4) {
        step<H>(a, b, c, d, x[(3 * i + 5) % 16], kSine[i], 4);
        step<H>(d, a, b, c, x[(3 * i + 8) % 16], kSine[i + 1], 11);
        step<H>(c, d, a, b, x[(3 * i + 11) % 16], kSine[i + 2], 16);
        step<H>(b, c, d, a, x[(3 * i + 14) % 16], kSine[i + 3], 23);
    }
    for (unsigned i = 48; i < 64; i += 4) {
        step<I>(a, b, c, d, x[(7 * i) % 16], kSine[i], 6);
        step<I>(d, a, b, c, x[(7 * i + 7) % 16], kSine[i + 1], 10);
        step<I>(c, d, a, b, x[(7 * i + 14) % 16], kSine[i + 2], 15);
        step<I>(b, c, d, a, x[(7 * i + 21) % 16], kSine[i + 3], 21);
    }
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
