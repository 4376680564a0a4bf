/* A streaming SHA-256 hash (FIPS 180-4). No firmware, no allocation: the context lives with
 * the caller, who overwrites it with zeros when done, since it holds message bytes. */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zl {

constexpr size_t SHA256_DIGEST_SIZE = 32;
constexpr size_t SHA256_BLOCK_SIZE = 64;

struct Sha256Context {
        uint32_t H[8];  /* the intermediate hash value H0..H7 */
        uint64_t total; /* message bytes compressed so far */
        uint32_t buflen; /* bytes waiting in buffer */
        /* Bytes that do not fill a block yet; two blocks, so that the final padding and
         * length always fit. */
        alignas(uint32_t) uint8_t buffer[2 * SHA256_BLOCK_SIZE];
};

/* Starts a new hash; buffer is left as it is. */
void sha256_init_ctx(Sha256Context *ctx);
/* Appends len bytes of buffer (never NULL, also for len 0) to the message. */
void sha256_process_bytes(const void *buffer, size_t len, Sha256Context *ctx);
/* Compresses len / 64 blocks (len a positive multiple of 64) into H and counts them. */
void sha256_process_block(const void *buffer, size_t len, Sha256Context *ctx);
/* Pads the message, writes the 32-byte digest to result and returns result. The context is
 * not wiped and holds no usable state until the next sha256_init_ctx(). */
uint8_t *sha256_complete(Sha256Context *ctx, uint8_t result[SHA256_DIGEST_SIZE]);
/* The digest of one buffer, through a context on the stack that is wiped afterwards. */
uint8_t *sha256_oneshot(const void *data, size_t size, uint8_t result[SHA256_DIGEST_SIZE]);

} /* namespace zl */
