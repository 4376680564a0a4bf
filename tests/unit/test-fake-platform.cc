/* The fake firmware's device-tree table, fix-up protocol and EDID units themselves. */
#include <gtest/gtest.h>

#include <numeric>

#include "fake-devicetree.h"
#include "fake-edid.h"
#include "helpers/firmware-test.h"

#include "boot/efi-platform.h"
#include "boot/util.h"

using namespace zl;

namespace {

// Checks the fake device-tree table, fix-up protocol and EDID protocol by driving them through the
// same lookups boot code uses, then reading the fakes' own state.
struct FakePlatformTest : testhelp::FirmwareTest {};

TEST_F(FakePlatformTest, PublishAddsOrReplacesTheTable) {
        EXPECT_EQ(get_configuration_table(&EFI_DTB_TABLE_GUID), nullptr);
        fake::devicetree(fw).publish({ 1, 2, 3, 4 });
        // The table points straight at the storage of firmware_tree, so the pointer is fetched
        // anew after the second publish.
        EXPECT_EQ(get_configuration_table(&EFI_DTB_TABLE_GUID), fake::devicetree(fw).firmware_tree.data());
        size_t n = fw.config_tables.size();
        fake::devicetree(fw).publish({ 5, 6, 7, 8, 9 });
        EXPECT_EQ(fw.config_tables.size(), n);
        EXPECT_EQ(fake::current_devicetree(fw), fake::devicetree(fw).firmware_tree.data());
        // Only the second tree has a fifth byte, which shows that the new contents are in place.
        EXPECT_EQ(static_cast<uint8_t *>(fake::current_devicetree(fw))[4], 9);
}

TEST_F(FakePlatformTest, FixupAsksForMoreOncePerEntryThenStamps) {
        fake::Devicetree &d = fake::devicetree(fw);
        d.install_fixup();
        // One entry means one refusal: the first call asks for 9000 bytes, and the next succeeds
        // even with 4096.
        d.ask_for = { 9000 };
        d.fixup_stamp = { 'S' };
        EFI_DT_FIXUP_PROTOCOL *p = nullptr;
        ASSERT_EQ(locate_protocol(&p), EFI_SUCCESS);
        std::vector<uint8_t> tree(4096, 0);
        size_t size = tree.size();
        EXPECT_EQ(p->Fixup(p, tree.data(), &size, 3), EFI_BUFFER_TOO_SMALL);
        EXPECT_EQ(size, 9000u);
        EXPECT_EQ(tree[40], 0);
        // The refusal overwrote size with 9000 while the buffer still has 4096 bytes, so the true
        // size is put back.
        size = tree.size();
        EXPECT_EQ(p->Fixup(p, tree.data(), &size, 3), EFI_SUCCESS);
        EXPECT_EQ(tree[40], 'S');
        ASSERT_EQ(d.fixup_calls.size(), 2u);
        EXPECT_EQ(d.fixup_calls[1].flags, 3u);
        EXPECT_EQ(p->Fixup(p, tree.data(), nullptr, 3), EFI_INVALID_PARAMETER);

        fw.fail(fake::call("DtFixup.Fixup"), EFI_ACCESS_DENIED);
        EXPECT_EQ(p->Fixup(p, tree.data(), &size, 3), EFI_ACCESS_DENIED);
        // The counter includes failed calls: too small, success, null size and the injected error
        // make 4.
        EXPECT_EQ(fw.calls["DtFixup.Fixup"], 4u);
}

TEST_F(FakePlatformTest, EdidBlockAndProtocol) {
        std::vector<uint8_t> b = fake::edid_block(0x08, 0x64, 0x00ab);
        ASSERT_EQ(b.size(), 128u);
        // The bytes are summed as int and cut to 8 bits, so any multiple of 256 passes.
        EXPECT_EQ(uint8_t(std::accumulate(b.begin(), b.end(), 0)), 0); /* the checksum */
        EXPECT_EQ(b[8], 0x08);
        // The product code 0x00ab is stored low byte first, while the two manufacturer bytes keep
        // their argument order at 8 and 9.
        EXPECT_EQ(b[10], 0xab);
        fake::edid(fw).install(b);
        EFI_EDID_DISCOVERED_PROTOCOL *e = nullptr;
        ASSERT_EQ(locate_protocol(&e), EFI_SUCCESS);
        EXPECT_EQ(e->SizeOfEdid, 128u);
        EXPECT_EQ(e->Edid[9], 0x64);
}

} /* namespace */
