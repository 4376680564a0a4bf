/* EDID base blocks, panel IDs and the firmware's discovered EDID. */
#include <gtest/gtest.h>

#include "fake-edid.h"
#include "fake-firmware.h"
#include "helpers/expect-assertion.h"
#include "helpers/firmware-test.h"

#include "boot/edid.h"
#include "boot/efi-platform.h"
#include "boot/util.h"
#include "fundamental/edid.h"

using namespace zl;
using testhelp::halts_with_assertion;

namespace {

// Checks the route from raw EDID bytes to a seven-character panel name, first through the parser
// and name builder alone, then through the protocol published by a fake firmware. The helper here
// chains block, header and name for the table test, turning a nonzero result into "<einval>". The
// fixture's fetch() does the same through the firmware lookup and also checks who owns the output
// pointer. The failure test edits one installed block step by step, so each edit must be undone
// before a later check can be reached.
std::string panel_of(uint8_t hi, uint8_t lo, uint16_t product, int *ret = nullptr) {
        std::vector<uint8_t> b = fake::edid_block(hi, lo, product);
        EdidHeader h = {};
        EXPECT_EQ(edid_parse_blob(b.data(), b.size(), &h), 0);
        CHAR16 p[EDID_PANEL_ID_LENGTH] = {};
        int r = edid_get_panel_id(&h, p);
        if (ret)
                *ret = r;
        return r == 0 ? fake::to_utf8(std::u16string(p)) : std::string("<einval>");
}

// The two ID bytes form a big-endian word holding three 5-bit letter codes below bit 15. 0x0864
// splits into 2, 3, 4, and adding 0x40 to each gives "BCD"; the product follows as four lowercase
// hex digits. Codes 0 to 26 pass, 27 fails in whichever position it stands.
TEST(EdidPanelId, Table) {
        const struct {
                uint8_t hi, lo;
                uint16_t product;
                const char *panel;
        } cases[] = {
                { 0x08, 0x64, 0x00ab, "BCD00ab" },   /* codes 2, 3, 4 */
                { 0x00, 0x00, 0x0000, "@@@0000" },   /* code 0 gives 0x40 */
                { 0x80, 0x00, 0xffff, "@@@ffff" },   /* bit 15 is ignored */
                { 0x04, 0x21, 0x1234, "AAA1234" },
                { 0x6b, 0x5a, 0xbeef, "ZZZbeef" },   /* 26, 26, 26 */
                { 0x6f, 0x5a, 0x0001, "<einval>" },  /* first code 27 */
                { 0x0b, 0x64, 0x0001, "<einval>" },  /* middle code 27 */
                { 0x08, 0x7b, 0x0001, "<einval>" },  /* last code 27 */
        };
        for (const auto &c : cases)
                EXPECT_EQ(panel_of(c.hi, c.lo, c.product), c.panel) << c.panel;
}

TEST(EdidParse, HeaderFieldsAndRules) {
        std::vector<uint8_t> b = fake::edid_block(0x08, 0x64, 0x00ab);
        // The serial number is little-endian, so 78 56 34 12 must read back as 0x12345678, unlike
        // the big-endian manufacturer word.
        b[12] = 0x78, b[13] = 0x56, b[14] = 0x34, b[15] = 0x12;
        b[16] = 7, b[17] = 33;
        EdidHeader h = {};
        ASSERT_EQ(edid_parse_blob(b.data(), b.size(), &h), 0);
        EXPECT_EQ(h.manufacturer_id, 0x0864);
        EXPECT_EQ(h.product_code, 0x00ab);
        EXPECT_EQ(h.serial_number, 0x12345678u);
        EXPECT_EQ(h.week, 7);
        // The year stays the raw byte, an offset from 1990 in EDID, and is not turned into a
        // calendar year.
        EXPECT_EQ(h.year, 33);
        EXPECT_EQ(h.version, 1);
        EXPECT_EQ(h.revision, 4);

        /* The checksum is not examined: a wrong one still parses. */
        b[127] ^= 0xff;
        EXPECT_EQ(edid_parse_blob(b.data(), b.size(), &h), 0);

        EXPECT_EQ(edid_parse_blob(b.data(), 127, &h), -22);
        // The copies inherit the wrong checksum, which was just shown to parse, so the refusal can
        // come only from the one flipped bit in the eight-byte signature.
        for (size_t i = 0; i < 8; i++) {
                std::vector<uint8_t> bad = b;
                bad[i] ^= 0x01;
                EXPECT_EQ(edid_parse_blob(bad.data(), bad.size(), &h), -22) << i;
        }
        /* A short blob is refused before it is read, so NULL passes there. */
        EXPECT_EQ(edid_parse_blob(nullptr, 0, &h), -22);
}

struct EdidTest : testhelp::FirmwareTest {
        // Presets the pointer to 0x1 so that a failing call which writes to it, even NULL, is
        // noticed. On success the string is pool memory owned by the caller, so it is copied and
        // then freed; on failure *ret is left as it was.
        EFI_STATUS fetch(std::string *ret) {
                CHAR16 *p = reinterpret_cast<CHAR16 *>(0x1);
                EFI_STATUS err = edid_get_discovered_panel_id(&p);
                if (err == EFI_SUCCESS) {
                        *ret = fake::to_utf8(std::u16string(p));
                        pool_free(p);
                } else
                        EXPECT_EQ(p, reinterpret_cast<CHAR16 *>(0x1));
                return err;
        }
};

TEST_F(EdidTest, Discovered) {
        std::string s;
        EXPECT_EQ(fetch(&s), EFI_NOT_FOUND);

        fake::edid(fw).install(fake::edid_block(0x08, 0x64, 0x00ab));
        ASSERT_EQ(fetch(&s), EFI_SUCCESS);
        EXPECT_EQ(s, "BCD00ab");
}

TEST_F(EdidTest, EveryFailureRow) {
        fake::Edid &e = fake::edid(fw);
        e.install(fake::edid_block(0x08, 0x64, 0x00ab));
        std::string s;

        fw.fail(fake::call("LocateProtocol").protocol(EFI_EDID_DISCOVERED_PROTOCOL_GUID), EFI_DEVICE_ERROR);
        EXPECT_EQ(fetch(&s), EFI_DEVICE_ERROR);

        // A zero size and a NULL block both mean that no EDID is offered, which is
        // EFI_UNSUPPORTED. A block that is there but does not parse gives EFI_INCOMPATIBLE_VERSION
        // instead.
        e.protocol.SizeOfEdid = 0;
        EXPECT_EQ(fetch(&s), EFI_UNSUPPORTED);
        e.protocol.SizeOfEdid = 128;
        e.protocol.Edid = nullptr;
        EXPECT_EQ(fetch(&s), EFI_UNSUPPORTED);

        e.protocol.Edid = e.bytes.data();
        e.protocol.SizeOfEdid = 127;
        EXPECT_EQ(fetch(&s), EFI_INCOMPATIBLE_VERSION);
        e.protocol.SizeOfEdid = 128;
        e.bytes[3] = 0;
        EXPECT_EQ(fetch(&s), EFI_INCOMPATIBLE_VERSION);
        // Repairs the signature; otherwise parsing would fail first and the bad letter code below
        // would never be reached.
        e.bytes[3] = 0xff;

        e.bytes[8] = 0x0b; /* middle letter code 27 */
        EXPECT_EQ(fetch(&s), EFI_INVALID_PARAMETER);
        EXPECT_EQ(fw.live_pool_blocks(), 0u);
}

TEST_F(EdidTest, Assertions) {
        EXPECT_TRUE(halts_with_assertion([] { edid_get_discovered_panel_id(nullptr); }, "ret_panel",
                                         "src/boot/edid.cc", "edid_get_discovered_panel_id"));
        EdidHeader h;
        EXPECT_TRUE(halts_with_assertion([] { edid_parse_blob(nullptr, 128, nullptr); }, "ret_header",
                                         "src/fundamental/edid.cc", "edid_parse_blob"));
        // The size has to be 128 here: with a short size the function returns -22 before it looks
        // at the pointer, and nothing would halt.
        EXPECT_TRUE(halts_with_assertion([&] { edid_parse_blob(nullptr, 128, &h); }, "blob",
                                         "src/fundamental/edid.cc", "edid_parse_blob"));
        EXPECT_TRUE(halts_with_assertion([] { edid_get_panel_id(nullptr, nullptr); }, "edid_header",
                                         "src/fundamental/edid.cc", "edid_get_panel_id"));
}

} /* namespace */
