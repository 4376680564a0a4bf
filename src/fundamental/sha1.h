/* SHA-1 as FIPS 180-4 defines it, streaming. Needs no firmware and allocates nothing; its one
 * user is the computation of the hardware IDs (name-based UUIDs of version 5). */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zl {

constexpr size_t SHA1_DIGEST_SIZE = 20;
constexpr size_t SHA1_BLOCK_SIZE = 64;

/* The whole state of one running hash; the caller owns it. */
struct Sha1Context {
        uint32_t H[5];     /* the intermediate hash value H0 to H4 */
        uint32_t count[2]; /* message length in bits, low word first, modulo 2^64 */
        uint8_t buffer[SHA1_BLOCK_SIZE]; /* bytes that do not fill a block yet */
};

/* Starts a message: H gets the initial hash value, the count 0; the buffer is left alone. */
void sha1_init_ctx(Sha1Context *ctx);
/* Adds len bytes of data (len 0 too) to the message. */
void sha1_process_bytes(const void *data, size_t len, Sha1Context *ctx);
/* Ends the message, writes the 20-byte digest to resbuf, wipes the whole context and returns
 * resbuf. */
uint8_t *sha1_complete(Sha1Context *ctx, uint8_t resbuf[SHA1_DIGEST_SIZE]);
/* The compression of one 64-byte block (any alignment) into ctx->H. */
void sha1_process_block(Sha1Context *ctx, const uint8_t block[SHA1_BLOCK_SIZE]);

} /* namespace zl */
