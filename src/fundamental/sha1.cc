/*
 * Computes a SHA-1 digest over a message that arrives in pieces. sha1_process_bytes() collects
 * input in the context's buffer and hands each full 64-byte block to sha1_process_block(), which
 * folds it into H. The bit count doubles as the buffer's fill level, so the two cannot drift
 * apart. sha1_complete() pads by feeding bytes through the same path, then wipes the context,
 * which needs sha1_init_ctx() before its next message.
 */
#include "sha1.h"

namespace zl {

static constexpr uint32_t rotl32(uint32_t x, unsigned n) {
        // n must be 1 to 31, since a shift by 32 is undefined; the callers pass 1, 5 and 30.
        return (x << n) | (x >> (32 - n));
}

static constexpr uint32_t load_be32(const uint8_t *p) {
        return (uint32_t) p[0] << 24 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 8 | p[3];
}

/* Plain byte loops: this module needs no firmware copy or fill routines. */
static void copy_bytes(uint8_t *dest, const uint8_t *src, size_t n) {
        for (size_t i = 0; i < n; i++)
                dest[i] = src[i];
}

void sha1_init_ctx(Sha1Context *ctx) {
        ctx->H[0] = 0x67452301;
        ctx->H[1] = 0xefcdab89;
        ctx->H[2] = 0x98badcfe;
        ctx->H[3] = 0x10325476;
        ctx->H[4] = 0xc3d2e1f0;
        // A zero count also marks the buffer as empty, so its old bytes are never read.
        ctx->count[0] = 0;
        ctx->count[1] = 0;
}

void sha1_process_block(Sha1Context *ctx, const uint8_t block[SHA1_BLOCK_SIZE]) {
        /* The message schedule is kept as a rolling window of 16 words. */
        uint32_t W[16];
        for (size_t t = 0; t < 16; t++)
                W[t] = load_be32(block + 4 * t);

        uint32_t a = ctx->H[0], b = ctx->H[1], c = ctx->H[2], d = ctx->H[3], e = ctx->H[4];
        for (size_t t = 0; t < 80; t++) {
                // W[t & 15] still holds the word of 16 rounds ago when it is replaced: round 16
                // mixes W[13], W[8], W[2] and W[0] into W[0].
                if (t >= 16)
                        W[t & 15] = rotl32(W[(t - 3) & 15] ^ W[(t - 8) & 15] ^ W[(t - 14) & 15] ^
                                                   W[t & 15],
                                           1);
                uint32_t f, k;
                if (t < 20) {
                        f = (b & c) | (~b & d); /* Ch */
                        k = 0x5a827999;
                } else if (t < 40) {
                        f = b ^ c ^ d; /* Parity */
                        k = 0x6ed9eba1;
                } else if (t < 60) {
                        f = (b & c) | (b & d) | (c & d); /* Maj */
                        k = 0x8f1bbcdc;
                } else {
                        f = b ^ c ^ d;
                        k = 0xca62c1d6;
                }
                // T needs all five old values, so it is computed before they move down by one.
                uint32_t T = rotl32(a, 5) + f + e + k + W[t & 15];
                e = d;
                d = c;
                c = rotl32(b, 30);
                b = a;
                a = T;
        }
        ctx->H[0] += a;
        ctx->H[1] += b;
        ctx->H[2] += c;
        ctx->H[3] += d;
        ctx->H[4] += e;
}

void sha1_process_bytes(const void *data, size_t len, Sha1Context *ctx) {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        // The fill level must be read before the count grows by len.
        size_t buffered = (ctx->count[0] >> 3) % SHA1_BLOCK_SIZE;

        uint32_t low = ctx->count[0];
        // The low word takes len * 8 modulo 2^32, and a sum below the old value means a carry. The
        // bits shifted out go to the high word: 0x20000000 bytes add 0 to the low word and 1 to
        // the high.
        ctx->count[0] += (uint32_t) (len << 3);
        if (ctx->count[0] < low)
                ctx->count[1]++;
        ctx->count[1] += (uint32_t) ((uint64_t) len >> 29);

        if (buffered + len < SHA1_BLOCK_SIZE) {
                copy_bytes(ctx->buffer + buffered, p, len);
                return;
        }

        size_t fill = SHA1_BLOCK_SIZE - buffered;
        copy_bytes(ctx->buffer + buffered, p, fill);
        sha1_process_block(ctx, ctx->buffer);
        p += fill;
        len -= fill;

        /* Whole blocks are compressed where they lie. */
        for (; len >= SHA1_BLOCK_SIZE; p += SHA1_BLOCK_SIZE, len -= SHA1_BLOCK_SIZE)
                sha1_process_block(ctx, p);

        copy_bytes(ctx->buffer, p, len);
}

uint8_t *sha1_complete(Sha1Context *ctx, uint8_t resbuf[SHA1_DIGEST_SIZE]) {
        /* The length is taken before the padding changes the count. */
        uint8_t length[8];
        for (size_t i = 0; i < 4; i++) {
                length[i] = (uint8_t) (ctx->count[1] >> (24 - 8 * i));
                length[4 + i] = (uint8_t) (ctx->count[0] >> (24 - 8 * i));
        }

        static constexpr uint8_t one_bit = 0x80, zero = 0;
        sha1_process_bytes(&one_bit, 1, ctx);
        // The mask gives the bit position within the block; 0x1c0 is byte 56, which leaves 8 bytes
        // for the length. A 3-byte message gets 0x80 and 52 zeros; one of 60 bytes runs on into a
        // second block.
        while ((ctx->count[0] & 0x1f8) != 0x1c0)
                sha1_process_bytes(&zero, 1, ctx);
        // These 8 bytes fill the block, so this call compresses it and H is final.
        sha1_process_bytes(length, sizeof(length), ctx);

        for (size_t i = 0; i < 5; i++)
                for (size_t j = 0; j < 4; j++)
                        resbuf[4 * i + j] = (uint8_t) (ctx->H[i] >> (24 - 8 * j));

        /* Through a volatile pointer, so that the wipe is not dropped as a dead store. */
        volatile uint8_t *w = reinterpret_cast<volatile uint8_t *>(ctx);
        // The digest is already copied out; resbuf must not lie inside the context, or it would be
        // cleared too.
        for (size_t i = 0; i < sizeof(*ctx); i++)
                w[i] = 0;
        return resbuf;
}

} /* namespace zl */
