/* SHA-256 as FIPS 180-4 defines it: section 4.1.2 (functions), 4.2.2 (constants), 5.1.1
 * (padding), 5.3.3 (initial hash value) and 6.2.2 (computation). */
#include "sha256.h"

#include "assert-fundamental.h"
#include "memory-util.h"

namespace zl {

/* The first 32 bits of the fractional parts of the square roots of the first eight primes. */
static constexpr uint32_t sha256_initial_hash[8] = {
        0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

/* The first 32 bits of the fractional parts of the cube roots of the first 64 primes. */
static constexpr uint32_t sha256_round_constants[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must be 1 to 31, as a shift by 32 is undefined.
static inline uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }
// Each bit of x picks the bit of y (1) or of z (0).
static inline uint32_t ch(uint32_t x, uint32_t y, uint32_t z) { return (x & y) ^ (~x & z); }
// Each result bit is the value that at least two of the three inputs have.
static inline uint32_t maj(uint32_t x, uint32_t y, uint32_t z) { return (x & y) ^ (x & z) ^ (y & z); }
static inline uint32_t big_sigma0(uint32_t x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
static inline uint32_t big_sigma1(uint32_t x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
// Unlike the big sigmas, the last term is a plain shift, so the low bits drop out.
static inline uint32_t small_sigma0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
static inline uint32_t small_sigma1(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }

// Built from single bytes, so neither the alignment of p nor the host's byte order matters.
static inline uint32_t load_be32(const uint8_t *p) {
        return (uint32_t) p[0] << 24 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 8 | p[3];
}

static inline void store_be32(uint8_t *p, uint32_t v) {
        p[0] = (uint8_t) (v >> 24);
        p[1] = (uint8_t) (v >> 16);
        p[2] = (uint8_t) (v >> 8);
        p[3] = (uint8_t) v;
}

/* Clears words in a way the compiler may not drop as a dead store: the message schedule and
 * the working variables hold message bits. */
static void wipe_words(uint32_t *w, size_t n) {
        // Writes through a volatile pointer count as visible effects and have to be carried out.
        volatile uint32_t *v = w;
        for (size_t i = 0; i < n; i++)
                v[i] = 0;
}

void sha256_init_ctx(Sha256Context *ctx) {
        assert(ctx);
        for (size_t i = 0; i < 8; i++)
                ctx->H[i] = sha256_initial_hash[i];
        ctx->total = 0;
        ctx->buflen = 0;
}

// Takes whole blocks only and leaves buflen alone. buffer may be the context's own buffer, since
// only H and total are written here.
void sha256_process_block(const void *buffer, size_t len, Sha256Context *ctx) {
        assert(ctx);
        assert(buffer);
        assert(len > 0 && len % SHA256_BLOCK_SIZE == 0);

        const uint8_t *p = static_cast<const uint8_t *>(buffer);
        uint32_t W[64], v[8];

        for (size_t off = 0; off < len; off += SHA256_BLOCK_SIZE) {
                for (size_t t = 0; t < 16; t++)
                        W[t] = load_be32(p + off + 4 * t);
                // Each further word depends on words 2, 7, 15 and 16 places back, so they are made
                // in ascending order; the sums wrap modulo 2^32.
                for (size_t t = 16; t < 64; t++)
                        W[t] = small_sigma1(W[t - 2]) + W[t - 7] + small_sigma0(W[t - 15]) + W[t - 16];

                for (size_t i = 0; i < 8; i++)
                        v[i] = ctx->H[i];
                for (size_t t = 0; t < 64; t++) {
                        /* v[0..7] are a..h. */
                        uint32_t t1 = v[7] + big_sigma1(v[4]) + ch(v[4], v[5], v[6]) +
                                      sha256_round_constants[t] + W[t];
                        uint32_t t2 = big_sigma0(v[0]) + maj(v[0], v[1], v[2]);
                        // The values move from the end downwards, so each one is read before it is
                        // overwritten. t1 and t2 are taken beforehand because they need the old
                        // ones.
                        v[7] = v[6];
                        v[6] = v[5];
                        v[5] = v[4];
                        v[4] = v[3] + t1;
                        v[3] = v[2];
                        v[2] = v[1];
                        v[1] = v[0];
                        v[0] = t1 + t2;
                }
                for (size_t i = 0; i < 8; i++)
                        ctx->H[i] += v[i];
        }

        // Only compressed bytes are counted here; sha256_complete() adds those still in the
        // buffer.
        ctx->total += len;
        wipe_words(W, 64);
        wipe_words(v, 8);
}

/* Moves the n bytes at from down to the start of the context's buffer. */
static void buffer_shift(Sha256Context *ctx, size_t from, size_t n) {
        // The callers move fewer than 64 bytes from offset 64 or 128, so source and target do not
        // overlap.
        for (size_t i = 0; i < n; i++)
                ctx->buffer[i] = ctx->buffer[from + i];
}

void sha256_process_bytes(const void *buffer, size_t len, Sha256Context *ctx) {
        assert(ctx);
        assert(buffer);

        const uint8_t *p = static_cast<const uint8_t *>(buffer);

        if (ctx->buflen > 0) {
                // Room left in the two-block buffer. Input beyond it stays for the steps below,
                // and then the buffer has been filled to 128 bytes and emptied, which keeps the
                // message in order.
                size_t n = sizeof(ctx->buffer) - ctx->buflen;
                if (n > len)
                        n = len;
                memcpy(ctx->buffer + ctx->buflen, p, n);
                ctx->buflen += n;
                // Exactly 64 bytes stay in the buffer; the next call or sha256_complete() deals
                // with them.
                if (ctx->buflen > SHA256_BLOCK_SIZE) {
                        // Rounds down to whole blocks: with 100 bytes buffered, 64 are compressed
                        // and 36 move to the front.
                        size_t whole = ctx->buflen & ~(SHA256_BLOCK_SIZE - 1);
                        sha256_process_block(ctx->buffer, whole, ctx);
                        ctx->buflen &= SHA256_BLOCK_SIZE - 1;
                        buffer_shift(ctx, whole, ctx->buflen);
                }
                p += n;
                len -= n;
        }

        // Input is left at this point only when the buffer is empty, so blocks may bypass it or
        // use it as scratch space.
        if (len >= SHA256_BLOCK_SIZE) {
                // Aligned input is compressed in place in a single call: of 200 bytes, 192 go and
                // 8 remain.
                if ((uintptr_t) p % alignof(uint32_t) == 0) {
                        size_t whole = len & ~(SHA256_BLOCK_SIZE - 1);
                        sha256_process_block(p, whole, ctx);
                        p += whole;
                        len -= whole;
                } else
                        while (len > SHA256_BLOCK_SIZE) {
                                // Unaligned input goes through the aligned buffer block by block.
                                // The loop stops at 64 bytes or fewer: 200 bytes leave 8, but 128
                                // leave 64.
                                memcpy(ctx->buffer, p, SHA256_BLOCK_SIZE);
                                sha256_process_block(ctx->buffer, SHA256_BLOCK_SIZE, ctx);
                                p += SHA256_BLOCK_SIZE;
                                len -= SHA256_BLOCK_SIZE;
                        }
        }

        if (len > 0) {
                size_t left = ctx->buflen;
                memcpy(ctx->buffer + left, p, len);
                left += len;
                // Reached with a full block when the unaligned loop left exactly 64 bytes; nothing
                // then remains buffered.
                if (left >= SHA256_BLOCK_SIZE) {
                        sha256_process_block(ctx->buffer, SHA256_BLOCK_SIZE, ctx);
                        left -= SHA256_BLOCK_SIZE;
                        buffer_shift(ctx, SHA256_BLOCK_SIZE, left);
                }
                ctx->buflen = left;
        }
}

uint8_t *sha256_complete(Sha256Context *ctx, uint8_t result[SHA256_DIGEST_SIZE]) {
        assert(ctx);
        assert(result);

        // This can be 0 to 64, as sha256_process_bytes() may leave one full block waiting.
        uint32_t bytes = ctx->buflen;
        ctx->total += bytes;

        // Padding up to 8 bytes short of a block end: 3 bytes get 53 (64 in all), while 60 get 60
        // and 64 get 56 (128 in all, the whole buffer). It is at least 1, for the 0x80 byte, so
        // pad - 1 cannot wrap.
        size_t pad = bytes < 56 ? 56 - bytes : 120 - bytes;
        ctx->buffer[bytes] = 0x80;
        memset(ctx->buffer + bytes + 1, 0, pad - 1);

        // The length field counts message bits without padding, so it is computed before the last
        // compression; it wraps modulo 2^64.
        uint64_t bits = ctx->total * 8;
        uint8_t *length = ctx->buffer + bytes + pad;
        // The 64-bit length is stored big-endian, high word first.
        store_be32(length, (uint32_t) (bits >> 32));
        store_be32(length + 4, (uint32_t) bits);

        /* process_block counts these bytes again; total is not used after this. */
        sha256_process_block(ctx->buffer, bytes + pad + 8, ctx);

        for (size_t i = 0; i < 8; i++)
                store_be32(result + 4 * i, ctx->H[i]);
        return result;
}

uint8_t *sha256_oneshot(const void *data, size_t size, uint8_t result[SHA256_DIGEST_SIZE]) {
        Sha256Context ctx;
        memset(&ctx, 0, sizeof(ctx));
        sha256_init_ctx(&ctx);
        // data must not be NULL even when size is 0, because sha256_process_bytes() asserts it.
        sha256_process_bytes(data, size, &ctx);
        sha256_complete(&ctx, result);
        // sha256_complete() leaves message bytes and the hash state behind, so the wipe has to
        // follow it.
        explicit_memzero(&ctx, sizeof(ctx));
        return result;
}

} /* namespace zl */
