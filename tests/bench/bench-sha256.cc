/* SHA-256 throughput on one core: the stub's own hash beside OpenSSL's, over the same aligned
 * buffer. Built without sanitizers (make bench-sha256); not part of make check.
 *
 * OpenSSL picks its fastest code for the CPU (SHA extensions, AVX2, ...). Its portable
 * integer code is what it runs with those masked, which the make target does through
 * OPENSSL_ia32cap on a second run. */
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fundamental/sha256.h"

/* The firmware library's routines that sha256.cc links against, as host twins. */
namespace zl {
void *memcpy(void *d, const void *s, size_t n) { return std::memcpy(d, s, n); }
void *memset(void *p, int c, size_t n) { return std::memset(p, c, n); }
[[noreturn]] void efi_assert(const char *expr, const char *file, unsigned line, const char *fn) {
        std::fprintf(stderr, "assertion %s failed at %s:%u@%s\n", expr, file, line, fn);
        std::abort();
}
} /* namespace zl */

namespace {

using clock_type = std::chrono::steady_clock;

template <typename F> double megabytes_per_second(size_t chunk, F hash_once) {
        /* Warm up, then hash for about a second. */
        hash_once();
        size_t bytes = 0;
        auto start = clock_type::now();
        double elapsed;
        do {
                for (int i = 0; i < 16; i++)
                        hash_once();
                bytes += 16 * chunk;
                elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
        } while (elapsed < 1.0);
        return bytes / elapsed / 1e6;
}

} /* namespace */

int main() {
        for (size_t chunk : { size_t(64), size_t(1024), size_t(1) << 20 }) {
                std::vector<uint8_t> data(chunk + 64);
                uint8_t *p = data.data() + (64 - (uintptr_t) data.data() % 64) % 64;
                for (size_t i = 0; i < chunk; i++)
                        p[i] = uint8_t(i * 131 + 7);
                uint8_t out[32];

                double own = megabytes_per_second(chunk, [&] {
                        zl::Sha256Context ctx;
                        zl::sha256_init_ctx(&ctx);
                        zl::sha256_process_bytes(p, chunk, &ctx);
                        zl::sha256_complete(&ctx, out);
                });
                uint8_t own_digest[32];
                std::memcpy(own_digest, out, 32);

                EVP_MD_CTX *md = EVP_MD_CTX_new();
                const EVP_MD *sha256 = EVP_sha256();
                double lib = megabytes_per_second(chunk, [&] {
                        unsigned n;
                        EVP_DigestInit_ex(md, sha256, nullptr);
                        EVP_DigestUpdate(md, p, chunk);
                        EVP_DigestFinal_ex(md, out, &n);
                });
                EVP_MD_CTX_free(md);

                if (std::memcmp(own_digest, out, 32) != 0) {
                        std::fprintf(stderr, "digests differ for %zu bytes\n", chunk);
                        return 1;
                }
                const char *caps = std::getenv("OPENSSL_ia32cap");
                std::printf("sha256 %8zu-byte messages: zelmora %8.1f MB/s, openssl%s %8.1f MB/s, ratio %.2f\n",
                            chunk, own, caps ? " (masked)" : "", lib, lib / own);
        }
        return 0;
}
