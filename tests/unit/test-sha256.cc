/* SHA-256: the FIPS 180-4 example messages, the padding boundaries, the buffering rules, and
 * a differential run against OpenSSL over every length up to a few thousand bytes fed in
 * random chunks at random alignments. */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "helpers/expect-assertion.h"
#include "helpers/firmware-test.h"

#include "fundamental/sha256.h"

using namespace zl;
using testhelp::halts_with_assertion;

namespace {

constexpr const char *sha256_cc = "src/fundamental/sha256.cc";

std::string hex(const uint8_t *p, size_t n) {
        static const char digits[] = "0123456789abcdef";
        std::string s;
        for (size_t i = 0; i < n; i++) {
                s += digits[p[i] >> 4];
                s += digits[p[i] & 15];
        }
        return s;
}

std::string digest_hex(Sha256Context *ctx) {
        uint8_t out[SHA256_DIGEST_SIZE];
        EXPECT_EQ(sha256_complete(ctx, out), out);
        return hex(out, sizeof(out));
}

std::string openssl_hex(const uint8_t *p, size_t n) {
        uint8_t out[SHA256_DIGEST_LENGTH];
        SHA256(p, n, out);
        return hex(out, sizeof(out));
}

struct Sha256Test : testhelp::FirmwareTest {};

TEST_F(Sha256Test, FipsExampleMessages) {
        /* The examples of FIPS 180-4 (one block, two blocks, a million "a") and the empty
         * message. */
        struct {
                std::string message;
                const char *digest;
        } cases[] = {
                { "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
                { "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
                { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                  "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
                { "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
                  "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1" },
                { std::string(1000000, 'a'),
                  "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0" },
        };
        for (auto &c : cases) {
                Sha256Context ctx;
                std::memset(&ctx, 0xEE, sizeof(ctx));
                sha256_init_ctx(&ctx);
                sha256_process_bytes(c.message.data(), c.message.size(), &ctx);
                EXPECT_EQ(digest_hex(&ctx), c.digest) << c.message.size();

                uint8_t out[SHA256_DIGEST_SIZE];
                EXPECT_EQ(sha256_oneshot(c.message.data(), c.message.size(), out), out);
                EXPECT_EQ(hex(out, sizeof(out)), c.digest);
        }
}

TEST_F(Sha256Test, PaddingBoundaries) {
        /* 55 bytes leave room for the 0x80 byte and the length in one block; 56 need a second
         * one; 63, 64 and 65 end around the block boundary. */
        for (size_t n : { 0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129 }) {
                std::vector<uint8_t> m(n + 1); /* never empty: the data pointer must be given */
                for (size_t i = 0; i < n; i++)
                        m[i] = uint8_t(i * 7 + 1);
                Sha256Context ctx;
                sha256_init_ctx(&ctx);
                sha256_process_bytes(m.data(), n, &ctx);
                EXPECT_EQ(digest_hex(&ctx), openssl_hex(m.data(), n)) << n;
        }
}

TEST_F(Sha256Test, BufferingRules) {
        alignas(8) uint8_t data[300];
        for (size_t i = 0; i < sizeof(data); i++)
                data[i] = uint8_t(i ^ 0x5A);

        /* One block at an odd address is compressed at once and leaves nothing buffered. */
        Sha256Context ctx;
        sha256_init_ctx(&ctx);
        sha256_process_bytes(data + 1, 64, &ctx);
        EXPECT_EQ(ctx.buflen, 0u);
        EXPECT_EQ(ctx.total, 64u);
        EXPECT_EQ(digest_hex(&ctx), openssl_hex(data + 1, 64));

        /* Aligned blocks are compressed in place; the tail stays buffered. */
        sha256_init_ctx(&ctx);
        sha256_process_bytes(data, 150, &ctx);
        EXPECT_EQ(ctx.total, 128u);
        EXPECT_EQ(ctx.buflen, 22u);
        EXPECT_EQ(std::memcmp(ctx.buffer, data + 128, 22), 0);

        /* A chunk that fills the buffer past one block: 10 + 100 bytes buffered, one block
         * compressed, 46 moved to the front. */
        sha256_init_ctx(&ctx);
        sha256_process_bytes(data, 10, &ctx);
        EXPECT_EQ(ctx.buflen, 10u);
        sha256_process_bytes(data + 10, 100, &ctx);
        EXPECT_EQ(ctx.total, 64u);
        EXPECT_EQ(ctx.buflen, 46u);
        EXPECT_EQ(std::memcmp(ctx.buffer, data + 64, 46), 0);
        sha256_process_bytes(data + 110, 0, &ctx);
        sha256_process_bytes(data + 110, 190, &ctx);
        EXPECT_EQ(digest_hex(&ctx), openssl_hex(data, 300));

        /* Filling the buffer to exactly one block keeps it there until the end. */
        sha256_init_ctx(&ctx);
        sha256_process_bytes(data, 30, &ctx);
        sha256_process_bytes(data + 30, 34, &ctx);
        EXPECT_EQ(ctx.buflen, 64u);
        EXPECT_EQ(ctx.total, 0u);
        EXPECT_EQ(digest_hex(&ctx), openssl_hex(data, 64));
}

TEST_F(Sha256Test, InitAfterCompleteStartsAfresh) {
        Sha256Context ctx;
        sha256_init_ctx(&ctx);
        sha256_process_bytes("first message", 13, &ctx);
        uint8_t first[SHA256_DIGEST_SIZE];
        sha256_complete(&ctx, first);
        sha256_init_ctx(&ctx);
        sha256_process_bytes("abc", 3, &ctx);
        EXPECT_EQ(digest_hex(&ctx), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        EXPECT_EQ(hex(first, sizeof(first)), openssl_hex((const uint8_t *) "first message", 13));
}

TEST_F(Sha256Test, AgreesWithOpenSslOnRandomSplits) {
        std::mt19937_64 rng(0x5eed);
        constexpr size_t max_len = 4200;
        /* Room for a start offset of up to 7 bytes. */
        std::vector<uint8_t> storage(max_len + 8);
        for (auto &b : storage)
                b = uint8_t(rng());

        for (size_t len = 0; len <= max_len; len++) {
                size_t offset = rng() % 8;
                const uint8_t *m = storage.data() + offset;
                std::string want = openssl_hex(m, len);

                for (int round = 0; round < 2; round++) {
                        Sha256Context ctx;
                        std::memset(&ctx, 0xA5, sizeof(ctx));
                        sha256_init_ctx(&ctx);
                        size_t done = 0;
                        std::string splits;
                        while (done < len) {
                                /* Mostly short chunks, some empty, some long, some ending
                                 * exactly on a block boundary. */
                                size_t chunk;
                                switch (rng() % 5) {
                                case 0: chunk = 0; break;
                                case 1: chunk = rng() % 8; break;
                                case 2: chunk = 64 - (done % 64); break;
                                case 3: chunk = rng() % 200; break;
                                default: chunk = rng() % 1500; break;
                                }
                                if (chunk > len - done)
                                        chunk = len - done;
                                sha256_process_bytes(m + done, chunk, &ctx);
                                done += chunk;
                                splits += std::to_string(chunk) + " ";
                        }
                        ASSERT_EQ(digest_hex(&ctx), want)
                                << "length " << len << " offset " << offset << " chunks " << splits;
                }
        }
}

TEST_F(Sha256Test, ArgumentsAreAsserted) {
        Sha256Context ctx;
        sha256_init_ctx(&ctx);
        uint8_t out[SHA256_DIGEST_SIZE];
        EXPECT_TRUE(halts_with_assertion([] { sha256_init_ctx(nullptr); }, "ctx", sha256_cc,
                                         "sha256_init_ctx"));
        EXPECT_TRUE(halts_with_assertion([&] { sha256_process_bytes(nullptr, 0, &ctx); },
                                         "buffer", sha256_cc, "sha256_process_bytes"));
        EXPECT_TRUE(halts_with_assertion([] { sha256_process_bytes("x", 1, nullptr); }, "ctx",
                                         sha256_cc, "sha256_process_bytes"));
        EXPECT_TRUE(halts_with_assertion([&] { sha256_complete(nullptr, out); }, "ctx",
                                         sha256_cc, "sha256_complete"));
        EXPECT_TRUE(halts_with_assertion([&] { sha256_process_block(out, 32, &ctx); },
                                         "len > 0 && len % SHA256_BLOCK_SIZE == 0", sha256_cc,
                                         "sha256_process_block"));
}

} /* namespace */
