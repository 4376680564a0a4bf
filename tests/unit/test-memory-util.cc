/* The all-equal byte test. */
#include <gtest/gtest.h>

#include <vector>

#include "fake-firmware.h"
#include "helpers/firmware-test.h"
#include "helpers/expect-assertion.h"

#include "boot/efi-log.h"
#include "fundamental/memory-util.h"

using namespace zl;
using testhelp::halts_with_assertion;

namespace {

struct MemoryUtilTest : testhelp::FirmwareTest {};

TEST_F(MemoryUtilTest, Memeqbyte) {
        // With length 0 the result is true for any byte, and the pointer may then be null.
        EXPECT_TRUE(memeqbyte(0, nullptr, 0));
        uint8_t one = 7;
        EXPECT_TRUE(memeqbyte(7, &one, 1));
        EXPECT_FALSE(memeqbyte(6, &one, 1));

        /* Every length around the 16-byte head, with every single byte changed. */
        for (size_t len : { 1, 2, 15, 16, 17, 18, 31, 32, 33, 100 }) {
                for (uint8_t byte : { 0x00, 0xAA, 0xFF }) {
                        /* An exact-size buffer, so that reading beyond it shows. */
                        std::vector<uint8_t> data(len, byte);
                        EXPECT_TRUE(memeqbyte(byte, data.data(), len)) << len;
                        // This byte differs in the lowest bit alone, so the comparison has to look
                        // at whole bytes.
                        EXPECT_FALSE(memeqbyte(uint8_t(byte ^ 1), data.data(), len)) << len;
                        for (size_t i = 0; i < len; i++) {
                                // Flips the top bit of one byte; the same operation after the
                                // check restores it, so exactly one byte is wrong at a time.
                                data[i] ^= 0x80;
                                EXPECT_FALSE(memeqbyte(byte, data.data(), len)) << len << " at " << i;
                                data[i] ^= 0x80;
                        }
                }
        }

        /* 17 zero bytes whose last one is 1. */
        std::vector<uint8_t> secret(17, 0);
        secret[16] = 1;
        // The differing byte is at index 16, the first one after the 16-byte head, so checking the
        // head alone would miss it.
        EXPECT_FALSE(memeqbyte(0, secret.data(), secret.size()));
        /* Only length bytes count. */
        EXPECT_TRUE(memeqbyte(0, secret.data(), 16));
}

TEST_F(MemoryUtilTest, MemcmpGeneric) {
        const uint8_t x[] = { 1, 0xFF }, y[] = { 1, 0x01 };
        // Bytes compare as unsigned: 0xFF is above 0x01, though as a signed char it would be -1
        // and sort below. The result is exactly 1, 0 or -1.
        EXPECT_EQ(memcmp_generic(x, y, 2), 1);
        EXPECT_EQ(memcmp_generic(y, x, 2), -1);
        EXPECT_EQ(memcmp_generic(x, y, 1), 0);
        // A null pointer sorts before any other, even at length 0, and two nulls are equal
        // whatever the length.
        EXPECT_EQ(memcmp_generic(nullptr, x, 0), -1);
        EXPECT_EQ(memcmp_generic(x, nullptr, 0), 1);
        EXPECT_EQ(memcmp_generic(nullptr, nullptr, 5), 0);
}

// Null data is accepted only together with length 0.
TEST_F(MemoryUtilTest, MissingDataHalts) {
        EXPECT_TRUE(halts_with_assertion([] { memeqbyte(0, nullptr, 1); }, "data || length == 0",
                                         "src/fundamental/memory-util.cc", "memeqbyte"));
}

} /* namespace */
