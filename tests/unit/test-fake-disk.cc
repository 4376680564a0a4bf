/* The fake firmware's disks, clock and freed-memory watch, which the partition, seed and
 * secret tests stand on: the CRC-32 is the published one, the GPT writer lays out what the
 * UEFI specification describes, and the units fail and record as they promise. */
#include <gtest/gtest.h>

#include <cstring>

#include "fake-clock.h"
#include "fake-disk.h"
#include "fake-firmware.h"
#include "fake-freed-memory.h"
#include "helpers/firmware-test.h"

#include "boot/util.h"

using namespace zl;

namespace {

// Drives the fakes through the same service tables and protocols that boot code uses, and compares
// the answers with published values or with bytes the test planted itself. A Disk keeps its
// content in the data vector, so a byte set there can be read back through disk I/O or through a
// partition's block I/O. Failures are queued with fw.fail just before the call they are meant for,
// since each hits the next matching call and is then used up.
struct FakeDiskTest : testhelp::FirmwareTest {};

TEST_F(FakeDiskTest, Crc32IsTheIsoHdlcOne) {
        /* The check value of the CRC-32 in UEFI and GPT: "123456789". */
        EXPECT_EQ(fake::crc32("123456789", 9), 0xCBF43926u);
        // The boot service has to agree with the helper, as the GPT checks below compute their
        // sums with the helper.
        uint32_t crc = 0;
        EXPECT_EQ(BS->CalculateCrc32("123456789", 9, &crc), EFI_SUCCESS);
        EXPECT_EQ(crc, 0xCBF43926u);
        fw.fail(fake::call("CalculateCrc32"), EFI_DEVICE_ERROR);
        EXPECT_EQ(BS->CalculateCrc32("1", 1, &crc), EFI_DEVICE_ERROR);
}

TEST_F(FakeDiskTest, GptLayout) {
        fake::Disk disk(fw, 512, 2048, fake::DevicePath().pci_root(0));
        EFI_GUID type = { 1, 2, 3, { 4 } }, unique = { 5, 6, 7, { 8 } };
        // Eight entries of 128 bytes fill 1024 bytes, two 512-byte blocks, which keeps the entry
        // array short enough to work out its place by hand.
        disk.write_gpt({ { type, unique, 100, 199, u"p" } }, { .entry_count = 8 });
        // The protective MBR in block 0: its signature in the last two bytes, and type 0xEE in
        // byte 4 of the first partition record, which starts at 446.
        EXPECT_EQ(disk.data[510], 0x55);
        EXPECT_EQ(disk.data[511], 0xAA);
        EXPECT_EQ(disk.data[446 + 4], 0xEE);
        // The primary header is in block 1 and the backup in the last one, 2047. Each names the
        // other as its alternate.
        for (uint64_t lba : { uint64_t(1), disk.last_lba() }) {
                GptHeader h = disk.header(lba);
                EXPECT_EQ(std::memcmp(h.Signature, "EFI PART", 8), 0);
                EXPECT_EQ(h.MyLBA, lba);
                EXPECT_EQ(h.AlternateLBA, lba == 1 ? disk.last_lba() : 1);
                GptHeader zeroed = h;
                // The header's sum is taken with its own field set to zero, so the check works on
                // a copy and leaves h as it was read.
                zeroed.HeaderCRC32 = 0;
                EXPECT_EQ(h.HeaderCRC32, fake::crc32(&zeroed, sizeof(zeroed)));
                // Found through the header under test, so the backup is checked against its own
                // copy of the array and not against the primary's.
                const uint8_t *entries = disk.data.data() + h.PartitionEntryLBA * 512;
                EXPECT_EQ(h.PartitionEntryArrayCRC32, fake::crc32(entries, 8 * 128));
                GptPartitionEntry e;
                std::memcpy(&e, entries, sizeof(e));
                EXPECT_TRUE(efi_guid_equal(e.UniquePartitionGUID, unique));
                EXPECT_EQ(e.StartingLBA, 100u);
                EXPECT_EQ(e.EndingLBA, 199u);
        }
        // The backup array lies right before its header: two blocks, 2045 and 2046, ahead of 2047.
        EXPECT_EQ(disk.header(disk.last_lba()).PartitionEntryLBA, disk.last_lba() - 2);
}

TEST_F(FakeDiskTest, ReadsAndPartitions) {
        fake::Disk disk(fw, 512, 2048, fake::DevicePath().pci_root(0));
        disk.write_gpt({ { EFI_SYSTEM_PARTITION_GUID, { 9 }, 100, 199, u"esp" } });
        // The first byte of the partition, at 51200 on the disk, so both protocols can be checked
        // against one planted value.
        disk.data[100 * 512] = 0x42;
        auto *disk_io = static_cast<EFI_DISK_IO_PROTOCOL *>(fw.find_protocol(disk.handle, EFI_DISK_IO_PROTOCOL_GUID));
        uint8_t b[4];
        EXPECT_EQ(disk_io->ReadDisk(disk_io, 1, 100 * 512, 4, b), EFI_SUCCESS);
        EXPECT_EQ(b[0], 0x42);
        // The media ID in use is 1; a caller that holds an old one is told so before its request
        // is served.
        EXPECT_EQ(disk_io->ReadDisk(disk_io, 2, 0, 4, b), EFI_MEDIA_CHANGED);
        // Starts two bytes before the end of the 1 MiB disk and asks for four, so the last two
        // would lie outside.
        EXPECT_EQ(disk_io->ReadDisk(disk_io, 1, 2048 * 512 - 2, 4, b), EFI_INVALID_PARAMETER);
        fw.fail(fake::call("DiskIo.ReadDisk"), EFI_DEVICE_ERROR);
        EXPECT_EQ(disk_io->ReadDisk(disk_io, 1, 0, 4, b), EFI_DEVICE_ERROR);

        /* The partition's block I/O reads from its own start. */
        EFI_HANDLE part = disk.add_partition_handle(0);
        auto *block_io = static_cast<EFI_BLOCK_IO_PROTOCOL *>(fw.find_protocol(part, EFI_BLOCK_IO_PROTOCOL_GUID));
        EXPECT_TRUE(block_io->Media->LogicalPartition);
        // Blocks 100 to 199 are 100 blocks, numbered from 0 within the partition, so the last is
        // 99 and a read of 100 below is out of range.
        EXPECT_EQ(block_io->Media->LastBlock, 99u);
        uint8_t block[512];
        EXPECT_EQ(block_io->ReadBlocks(block_io, 1, 0, sizeof(block), block), EFI_SUCCESS);
        EXPECT_EQ(block[0], 0x42);
        EXPECT_EQ(block_io->ReadBlocks(block_io, 1, 100, sizeof(block), block), EFI_INVALID_PARAMETER);
        // 100 bytes is not a whole number of 512-byte blocks.
        EXPECT_EQ(block_io->ReadBlocks(block_io, 1, 0, 100, block), EFI_BAD_BUFFER_SIZE);
        EXPECT_EQ(fw.device_paths.at(part)->size(), disk.partition_path(0).size());
}

TEST_F(FakeDiskTest, ClockCountsAndFails) {
        fake::Clock &clock = fake::clock(fw);
        clock.install();
        // The count is handed out first and advanced afterwards, so the first call gives 41
        // itself.
        clock.next_count = 41;
        uint64_t n = 0;
        EXPECT_EQ(BS->GetNextMonotonicCount(&n), EFI_SUCCESS);
        EXPECT_EQ(n, 41u);
        EXPECT_EQ(BS->GetNextMonotonicCount(&n), EFI_SUCCESS);
        EXPECT_EQ(n, 42u);
        EFI_TIME t{};
        EXPECT_EQ(RT->GetTime(&t, nullptr), EFI_SUCCESS);
        EXPECT_EQ(t.Year, clock.time.Year);
        fw.fail(fake::call("GetTime"), EFI_DEVICE_ERROR);
        EXPECT_EQ(RT->GetTime(&t, nullptr), EFI_DEVICE_ERROR);
        fw.fail(fake::call("GetNextMonotonicCount"), EFI_UNSUPPORTED);
        EXPECT_EQ(BS->GetNextMonotonicCount(&n), EFI_UNSUPPORTED);
        // A failed call leaves the caller's variable with the last good count.
        EXPECT_EQ(n, 42u);
}

TEST_F(FakeDiskTest, FreedMemoryKeepsWhatWasGivenBack) {
        fake::FreedMemory &watch = fake::freed_memory(fw);
        // Has to come before the block is freed, as the watch records blocks at the moment they
        // are given back.
        watch.install();
        void *p = xmalloc(8);
        // Seven characters and the NUL fill the block exactly.
        std::memcpy(p, "secret!", 8);
        pool_free(p);
        EXPECT_TRUE(watch.contains({ 's', 'e', 'c', 'r', 'e', 't' }));
        EXPECT_FALSE(watch.contains({ 'n', 'o', 'p', 'e' }));
        // In "secret!" the c is at index 2; blocks are numbered from 0 in the order they were
        // freed.
        EXPECT_EQ(watch.where({ 'c', 'r' }), "freed block 0 (8 bytes) at 2\n");
        ASSERT_EQ(watch.freed.size(), 1u);
        // What the watch keeps does not count as a live block, so it does not disturb leak checks.
        EXPECT_EQ(fw.live_pool_blocks(), 0u);
}

} /* namespace */
