/* SHA-1 against the FIPS 180-4 example messages and against the host's OpenSSL. */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fundamental/sha1.h"

using namespace zl;

namespace {

std::string hex(const uint8_t *d, size_t n) {
        std::string s;
        char b[3];
        for (size_t i = 0; i < n; i++) {
                std::snprintf(b, sizeof(b), "%02x", d[i]);
                s += b;
        }
        return s;
}

/* The digest of data added in pieces of the given sizes (the last piece takes the rest). */
std::string digest_in_pieces(const std::vector<uint8_t> &data, const std::vector<size_t> &pieces) {
        Sha1Context ctx = {};
        sha1_init_ctx(&ctx);
        size_t at = 0;
        for (size_t n : pieces) {
                n = std::min(n, data.size() - at);
                sha1_process_bytes(data.data() + at, n, &ctx);
                at += n;
        }
        sha1_process_bytes(data.data() + at, data.size() - at, &ctx);
        uint8_t d[SHA1_DIGEST_SIZE] = {};
        EXPECT_EQ(sha1_complete(&ctx, d), d);
        return hex(d, sizeof(d));
}

std::string openssl_sha1(const std::vector<uint8_t> &data) {
        uint8_t d[SHA_DIGEST_LENGTH];
        SHA1(data.data(), data.size(), d);
        return hex(d, sizeof(d));
}

std::vector<uint8_t> bytes(const std::string &s) {
        return std::vector<uint8_t>(s.begin(), s.end());
}

struct Vector {
        std::string message;
        size_t repeat;
        const char *digest;
};

/* The examples published with the standard, the empty message, and the two lengths around
 * the end of the first block: 55 bytes leave room for the length, 56 need a second block. */
const Vector vectors[] = {
        { "abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d" },
        { "", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709" },
        { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
          "84983e441c3bd26ebaae4aa1f95129e5e54670f1" },
        { "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
          1, "a49b2446a02c645bf419f995b67091253a04a259" },
        { "a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f" },
        { "a", 55, "c1c8bbdc22796e28c0e15163d20899b65621d65a" },
        { "a", 56, "c2db330f6083854c99d4b5bfb6e8f29f201be699" },
};

TEST(Sha1, PublishedVectorsInOneCall) {
        for (const Vector &v : vectors) {
                std::string m;
                for (size_t i = 0; i < v.repeat; i++)
                        m += v.message;
                EXPECT_EQ(digest_in_pieces(bytes(m), {}), v.digest) << m.size() << " bytes";
                EXPECT_EQ(openssl_sha1(bytes(m)), v.digest);
        }
}

TEST(Sha1, PiecesOfAnySizeGiveTheSameDigest) {
        std::mt19937 rng(7);
        std::vector<uint8_t> data(1000);
        for (uint8_t &b : data)
                b = uint8_t(rng());
        std::string want = openssl_sha1(data);

        const std::vector<std::vector<size_t>> splits = {
                { 0, 0, 1000 },          /* empty pieces first */
                { 64, 64, 64 },          /* exactly on block boundaries */
                { 63, 1, 0, 64 },        /* a piece that completes the buffer */
                { 10, 300 },             /* completes a partial buffer, then whole blocks */
                { 1, 1, 1, 1, 1, 1, 1 }, /* byte by byte at the start */
                { 127, 129, 0, 55, 9 },
        };
        for (const auto &s : splits)
                EXPECT_EQ(digest_in_pieces(data, s), want);

        /* Byte by byte throughout. */
        EXPECT_EQ(digest_in_pieces(data, std::vector<size_t>(1000, 1)), want);
}

TEST(Sha1, EveryLengthMatchesOpenSsl) {
        std::vector<uint8_t> data;
        for (size_t n = 0; n < 300; n++) {
                EXPECT_EQ(digest_in_pieces(data, { n / 3 }), openssl_sha1(data)) << n;
                data.push_back(uint8_t(n * 31 + 7));
        }
}

TEST(Sha1, UnalignedBlocksAreCompressedInPlace) {
        std::vector<uint8_t> storage(64 * 5 + 3);
        for (size_t i = 0; i < storage.size(); i++)
                storage[i] = uint8_t(i);
        std::vector<uint8_t> data(storage.begin() + 3, storage.end());

        Sha1Context ctx = {};
        sha1_init_ctx(&ctx);
        sha1_process_bytes(storage.data() + 3, 64 * 5, &ctx);
        uint8_t d[SHA1_DIGEST_SIZE];
        sha1_complete(&ctx, d);
        EXPECT_EQ(hex(d, sizeof(d)), openssl_sha1(data));
}

TEST(Sha1, CompleteWipesTheContext) {
        Sha1Context ctx;
        std::memset(&ctx, 0x5A, sizeof(ctx));
        sha1_init_ctx(&ctx);
        /* The buffer is left as it was by the start. */
        EXPECT_EQ(ctx.buffer[0], 0x5A);
        sha1_process_bytes("hello", 5, &ctx);
        uint8_t d[SHA1_DIGEST_SIZE];
        sha1_complete(&ctx, d);
        const uint8_t *p = reinterpret_cast<const uint8_t *>(&ctx);
        for (size_t i = 0; i < sizeof(ctx); i++)
                ASSERT_EQ(p[i], 0) << i;
}

TEST(Sha1, CountCarriesIntoTheHighWord) {
        Sha1Context ctx = {};
        sha1_init_ctx(&ctx);
        ctx.count[0] = 0xFFFFFFF8; /* 2^32 - 8 bits: one more byte carries */
        uint8_t b = 0;
        sha1_process_bytes(&b, 1, &ctx);
        EXPECT_EQ(ctx.count[0], 0u);
        EXPECT_EQ(ctx.count[1], 1u);
}

} /* namespace */
