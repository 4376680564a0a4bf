/* Partition discovery over a fake disk with a real GPT: which copy of the table is read and
 * when, what makes a header invalid, the partition that is found and the path built for it,
 * opening its volume, and the partition UUID text, also through an El Torito boot image. */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "fake-disk.h"
#include "fake-firmware.h"
#include "helpers/expect-assertion.h"
#include "helpers/firmware-test.h"
#include "helpers/log-lines.h"

#include "boot/efi-log.h"
#include "boot/device-path-util.h"
#include "boot/part-discovery.h"
#include "boot/util.h"

using namespace zl;
using testhelp::halts_with_assertion;
using testhelp::log_texts;

namespace {

// Serves twice: as the source file an assertion has to name, and as the filter in messages(),
// which keeps lines logged from other sources out of the exact comparisons below.
constexpr const char *part_discovery_cc = "src/boot/part-discovery.cc";

// The type of the neighbouring partition. With it in front of the ESP, a search that ignored the
// type would return entry 1 and the path comparison would fail.
constexpr EFI_GUID LINUX_DATA_GUID = {
        0x0fc63daf, 0x8483, 0x4772, { 0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4 } };
// Unique GUID of the partitions that must not be picked. It differs from ESP_UUID, so a wrong
// choice shows in the signature of the resulting path.
constexpr EFI_GUID ROOT_UUID = {
        0x11111111, 0x2222, 0x3333, { 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55 } };
/* Hexadecimal letters in every group, so that the case of the text shows. */
constexpr EFI_GUID ESP_UUID = {
        0x1a2b3c4d, 0xabcd, 0xef01, { 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18 } };
// The first three groups are integers and print most significant digit first; the last two print
// the byte array in order, so a1 b2 becomes A1B2 and the other six bytes form the last group.
// Letters are upper case.
constexpr const char *ESP_UUID_TEXT = "1A2B3C4D-ABCD-EF01-A1B2-C3D4E5F60718";

// A null string turns into "(null)", so a lookup without a result can be compared like any other
// text; the El Torito failure cases rely on this.
std::string text8(const CHAR16 *s) {
        return s ? fake::to_utf8(s) : std::string("(null)");
}

// Copies the path out by its computed size, so that == against the bytes from the fake path
// builder compares content and length, not pointers.
std::vector<uint8_t> path_bytes(const EFI_DEVICE_PATH *dp) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(dp);
        return std::vector<uint8_t>(p, p + device_path_size(dp));
}

// Builds only the data of a CD-ROM node: boot entry at offset 0, start at 4, size at 12, 20 bytes
// together. The type and subtype are given to node() separately. The fields are copied with memcpy
// because the 64-bit values sit at offsets that are not multiples of 8.
std::vector<uint8_t> cdrom_node(uint32_t boot_entry, uint64_t start, uint64_t size) {
        std::vector<uint8_t> p(20);
        std::memcpy(p.data(), &boot_entry, 4);
        std::memcpy(p.data() + 4, &start, 8);
        std::memcpy(p.data() + 12, &size, 8);
        return p;
}

/* Writes a firmware's byte into a field, whatever its type says it may hold. */
template <typename T> void set_byte(T *field, uint8_t byte) {
        // Plain assignment to a bool would turn 2 into 1; copying the byte keeps it. The size
        // check matters because just one byte is written, which in a wider field would leave the
        // rest as it was.
        static_assert(sizeof(T) == 1);
        std::memcpy(field, &byte, 1);
}

// Shared set-up for the tests. A test may replace partitions first, then calls make_disk(), which
// writes them to a new disk and sets boot. Changes to the disk, its media or the firmware's
// behaviour come after that, and the code under test runs last.
struct PartDiscoveryTest : testhelp::FirmwareTest {
        // Common prefix of the paths used here. Expected paths are built on a copy of it, so
        // appending nodes for one check does not lengthen the path of the next disk.
        fake::DevicePath disk_path = fake::DevicePath().pci_root(0).pci(3, 0);
        // Replaced by each make_disk() call. References into the earlier disk, such as its media
        // or data, end there, so tests reach them through this pointer.
        std::unique_ptr<fake::Disk> disk;
        // Both ends of a range are inclusive: 2000 to 3999 is 2000 blocks. The first entry starts
        // at 34 because 128 entries of 128 bytes fill 32 blocks of 512 bytes from LBA 2, that is
        // LBA 2 to 33. Position in the list plus one is the partition number.
        std::vector<fake::GptPartition> partitions = {
                { LINUX_DATA_GUID, ROOT_UUID, 34, 1999, u"root" },
                { EFI_SYSTEM_PARTITION_GUID, ESP_UUID, 2000, 3999, u"esp" },
        };
        /* The device the stub was loaded from: the ESP's partition handle. */
        EFI_HANDLE boot = nullptr;

        // The level is set after the base set-up so that nothing there can override it. The tests
        // compare debug lines as well, and those have to get through.
        void SetUp() override {
                FirmwareTest::SetUp();
                log_max_level = LOG_DEBUG;
        }

        // The defaults give a 2 MiB disk whose last block is 4095, the number the fallback tests
        // expect. Calling it again within a test gives an undamaged disk, while fw and whatever
        // was armed or counted in it carry on.
        void make_disk(uint32_t block_size = 512, uint64_t n_blocks = 4096,
                       fake::GptLayout layout = {}) {
                disk = std::make_unique<fake::Disk>(fw, block_size, n_blocks, disk_path);
                disk->write_gpt(partitions, layout);
                // The index is zero-based: 1 is the second entry, the ESP in the default list. A
                // list with a single entry has no second one, so its only entry is used.
                boot = disk->add_partition_handle(partitions.size() > 1 ? 1 : 0);
        }

        // For the tests that call read_gpt_entries() directly. find_device() instead has to get
        // this protocol through the firmware's services, which is what its failure cases exercise.
        EFI_DISK_IO_PROTOCOL *disk_io() {
                return static_cast<EFI_DISK_IO_PROTOCOL *>(
                                fw.find_protocol(disk->handle, EFI_DISK_IO_PROTOCOL_GUID));
        }

        /* read_gpt_entries at lba with the disk's own geometry; the outputs are checked to be
         * untouched on failure and the entries freed on success. */
        EFI_STATUS read_copy(EFI_LBA lba, EFI_LBA *alternate = nullptr, GptHeader *ret = nullptr) {
                uint8_t header[GPT_HEADER_BLOCK_SIZE];
                // A recognisable filler: if the reader wrote even part of a header before failing,
                // some byte would no longer be 0x77.
                std::memset(header, 0x77, sizeof(header));
                // Neither null nor a real allocation, so both an overwrite with null and a leaked
                // buffer address are noticed on failure. It must not be freed, which is why
                // pool_free() is called in the success branch alone.
                void *entries = reinterpret_cast<void *>(0x1);
                EFI_STATUS err = read_gpt_entries(disk_io(), disk->media.MediaId,
                                                  disk->sector_size(), lba, alternate, header,
                                                  &entries);
                if (err == EFI_SUCCESS) {
                        // Copied into a real GptHeader because the byte array is not guaranteed to
                        // be aligned for one.
                        GptHeader h;
                        std::memcpy(&h, header, sizeof(h));
                        // The caller gets the block as it is on the disk, all 512 bytes, including
                        // what follows the header fields.
                        EXPECT_EQ(std::memcmp(header, disk->data.data() + lba * disk->sector_size(),
                                              sizeof(header)),
                                  0);
                        // at() throws if entries is not a live pool block, so this also proves
                        // where the buffer came from. The size has to be exactly count times entry
                        // size: 128 * 128 = 16384 for the default table.
                        EXPECT_EQ(fw.pool.at(entries).size,
                                  size_t(h.NumberOfPartitionEntries) * h.SizeOfPartitionEntry);
                        if (ret)
                                *ret = h;
                        // The array is released here, so a caller of read_copy() gets the status,
                        // the alternate and a copy of the header, but nothing to free.
                        pool_free(entries);
                } else {
                        EXPECT_EQ(entries, reinterpret_cast<void *>(0x1));
                        for (uint8_t b : header)
                                EXPECT_EQ(b, 0x77);
                }
                return err;
        }

        /* The header offsets that find_device() read, in order, as LBAs. */
        std::vector<uint64_t> header_reads() {
                std::vector<uint64_t> v;
                // Header reads are told apart by their size of exactly 512 bytes. The entry arrays
                // in the tests that use this are larger, 16384 bytes or 1024 for eight entries. An
                // array of four 128-byte entries would also be 512 bytes and be counted as a
                // header.
                for (auto &[off, size] : disk->reads)
                        if (size == GPT_HEADER_BLOCK_SIZE)
                                v.push_back(off / disk->sector_size());
                return v;
        }

        // Start 2000 and size 2000 are those of the ESP in the default list. The number is 2
        // because it is the second entry; a list with only the ESP needs 1.
        std::vector<uint8_t> expected_esp_path(uint32_t number = 2) {
                return fake::DevicePath(disk_path).hard_drive_gpt(number, 2000, 2000, ESP_UUID).end();
        }

        // Returns everything logged from the source since the console was last cleared, which is
        // why loops clear it before the call they check.
        std::vector<std::string> messages() { return log_texts(fw, part_discovery_cc); }
};

/* ---- one copy of the table ---- */

TEST_F(PartDiscoveryTest, ReadsAValidCopy) {
        make_disk();
        // The same reader serves both copies. It has no notion of primary or backup and depends on
        // the header stating the LBA it was read from.
        for (EFI_LBA lba : { EFI_LBA(1), disk->last_lba() }) {
                EFI_LBA alternate = 0;
                GptHeader h;
                EXPECT_EQ(read_copy(lba, &alternate, &h), EFI_SUCCESS);
                EXPECT_EQ(h.MyLBA, lba);
                // The two headers point at each other: the one at LBA 1 names 4095, the one at
                // 4095 names 1. find_device() uses this value to choose the next copy to try.
                EXPECT_EQ(alternate, lba == 1 ? disk->last_lba() : 1);
                EXPECT_EQ(h.NumberOfPartitionEntries, 128u);
        }
        EXPECT_EQ(messages(), std::vector<std::string>{});
}

// Each case changes an otherwise valid header, mostly a single field, on both sides of a limit
// where there is one: 91 and 92, 512 and 513, 1024 and 1025. Entry size 200 fails although it is
// above 128, and 4224 fails although it is 33 * 128, so being a multiple of 128 is not enough. The
// larger valid entry sizes come with fewer entries, which keeps the array at 16 KiB: 256 * 64 and
// 4096 * 4.
TEST_F(PartDiscoveryTest, HeaderRulesAndTheirLimits) {
        struct Case {
                const char *name;
                std::function<void(GptHeader &)> change;
                bool valid;
        } cases[] = {
                { "signature", [](GptHeader &h) { h.Signature[7] = 'X'; }, false },
                { "revision", [](GptHeader &h) { h.Revision = 0x00010001; }, false },
                { "HeaderSize 91", [](GptHeader &h) { h.HeaderSize = 91; }, false },
                { "HeaderSize 92", [](GptHeader &h) { h.HeaderSize = 92; }, true },
                { "HeaderSize 512", [](GptHeader &h) { h.HeaderSize = 512; }, true },
                { "HeaderSize 513", [](GptHeader &h) { h.HeaderSize = 513; }, false },
                { "MyLBA", [](GptHeader &h) { h.MyLBA = 2; }, false },
                { "entry size 0", [](GptHeader &h) { h.SizeOfPartitionEntry = 0; }, false },
                { "entry size 64", [](GptHeader &h) { h.SizeOfPartitionEntry = 64; }, false },
                { "entry size 200", [](GptHeader &h) { h.SizeOfPartitionEntry = 200; }, false },
                { "entry size 256", [](GptHeader &h) { h.SizeOfPartitionEntry = 256; h.NumberOfPartitionEntries = 64; }, true },
                { "entry size 4096", [](GptHeader &h) { h.SizeOfPartitionEntry = 4096; h.NumberOfPartitionEntries = 4; }, true },
                { "entry size 4224", [](GptHeader &h) { h.SizeOfPartitionEntry = 4224; h.NumberOfPartitionEntries = 4; }, false },
                { "entry count 0", [](GptHeader &h) { h.NumberOfPartitionEntries = 0; }, false },
                { "entry count 1", [](GptHeader &h) { h.NumberOfPartitionEntries = 1; }, true },
                { "entry count 1024", [](GptHeader &h) { h.NumberOfPartitionEntries = 1024; }, true },
                { "entry count 1025", [](GptHeader &h) { h.NumberOfPartitionEntries = 1025; }, false },
        };
        for (auto &c : cases) {
                // A new disk for each case, so that a change from the one before cannot be what
                // makes the header invalid.
                make_disk();
                // update_header() renews the header's own CRC after the change unless told to keep
                // it. Without that each case would fail on the checksum and prove nothing about
                // its field.
                disk->update_header(1, [&](GptHeader &h) {
                        c.change(h);
                        /* A valid geometry needs the CRC of the array it now covers. */
                        size_t n = size_t(h.NumberOfPartitionEntries) * h.SizeOfPartitionEntry;
                        // Skips the cases with a zero count or size, and bounds the range: the
                        // array starts at byte 1024, so with n below half the disk the checksum
                        // cannot run past the end of the data. The largest array here, 1024 * 128
                        // = 131072 bytes, is well below that.
                        if (n > 0 && n < disk->data.size() / 2)
                                h.PartitionEntryArrayCRC32 = fake::crc32(disk->data.data() + 2 * 512, n);
                });
                // Removes the line logged for the previous case; the comparison below expects
                // exactly one.
                fw.clear_console();
                // Whatever the rule that was broken, the caller sees the same EFI_NOT_FOUND and
                // the same message.
                EXPECT_EQ(read_copy(1), c.valid ? EFI_SUCCESS : EFI_NOT_FOUND) << c.name;
                if (!c.valid)
                        EXPECT_EQ(messages(), std::vector<std::string>{ "GPT header at LBA 1 is not valid: Not found" })
                                << c.name;
        }
}

TEST_F(PartDiscoveryTest, HeaderCrcMismatchOrFailureIsInvalid) {
        make_disk();
        // Keeping the old CRC makes the checksum the only thing wrong: the changed field breaks no
        // other rule.
        disk->update_header(1, [](GptHeader &h) { h.FirstUsableLBA++; }, /* keep_crc= */ true);
        // Starts at 0 so that the value checked below can only have come from the header that was
        // rejected.
        EFI_LBA alternate = 0;
        EXPECT_EQ(read_copy(1, &alternate), EFI_NOT_FOUND);
        /* Handed back before validation. */
        EXPECT_EQ(alternate, disk->last_lba());

        make_disk();
        // The count must start at zero here, because the first half of the test has already
        // calculated checksums.
        fw.calls.clear();
        fw.fail(fake::call("CalculateCrc32"), EFI_DEVICE_ERROR);
        EXPECT_EQ(read_copy(1), EFI_NOT_FOUND);
        // One call means the failure on the header's checksum ended the attempt before the entries
        // were looked at. The device error is not passed on: a header whose CRC cannot be
        // calculated counts as invalid.
        EXPECT_EQ(fw.calls["CalculateCrc32"], 1u);
}

TEST_F(PartDiscoveryTest, EntryArrayFailures) {
        make_disk();
        // Only the array that belongs to the header at LBA 1 is damaged. The header stays valid,
        // so the reader gets as far as the second checksum.
        disk->damage_entries(1);
        GptHeader h = disk->header(1);
        // Calculated over the damaged bytes, the 16384 from block 2 on, because the message names
        // both the value found and the value the header expects.
        uint32_t got = fake::crc32(disk->data.data() + 2 * 512, 128 * 128);
        fw.clear_console();
        EXPECT_EQ(read_copy(1), EFI_CRC_ERROR);
        char want[120];
        std::snprintf(want, sizeof(want),
                      "GPT partition entries CRC32 mismatch (got 0x%08x, expected 0x%08x): CRC error",
                      got, h.PartitionEntryArrayCRC32);
        EXPECT_EQ(messages(), std::vector<std::string>{ want });

        // One case for each step that can fail. The first ReadDisk fetches the header and the
        // second the entries; likewise the first CalculateCrc32 covers the header and the second
        // the array. The statuses differ from each other, which shows that each is returned as it
        // came and not folded into EFI_NOT_FOUND as for an invalid header.
        struct Case {
                const char *service;
                // How many calls of the service succeed before the one that fails.
                unsigned skip;
                EFI_STATUS status;
                const char *message;
        } cases[] = {
                { "DiskIo.ReadDisk", 0, EFI_DEVICE_ERROR, "Failed to read GPT header at LBA 1: Device error" },
                { "DiskIo.ReadDisk", 1, EFI_NO_MEDIA, "Failed to read GPT partition entries at LBA 2: No media" },
                { "CalculateCrc32", 1, EFI_INVALID_PARAMETER, "Failed to calculate CRC32 of GPT partition entries: Invalid parameter" },
                { "AllocatePool", 0, EFI_OUT_OF_RESOURCES, "Failed to allocate GPT partition entries: Out of resources" },
        };
        for (auto &c : cases) {
                make_disk();
                fw.clear_console();
                // nth() is one-based, hence the + 1. The earlier cases have already made the same
                // calls on the same fw, so the count has to run from this line on.
                fw.fail(fake::call(c.service).nth(c.skip + 1), c.status);
                EXPECT_EQ(read_copy(1), c.status) << c.message;
                EXPECT_EQ(messages(), std::vector<std::string>{ c.message });
        }
}

TEST_F(PartDiscoveryTest, OffsetOverflows) {
        make_disk();
        // The smallest LBA that overflows: UINT64_MAX / 512 is 2^55 - 1, so this is 2^55, and
        // times 512 it is 2^64. Unchecked, the product would wrap to 0 and the start of the disk
        // would be read as a header.
        EFI_LBA huge = UINT64_MAX / 512 + 1;
        EXPECT_EQ(read_copy(huge), EFI_INVALID_PARAMETER);
        // The multiplication is checked before the disk is touched.
        EXPECT_TRUE(disk->reads.empty());
        EXPECT_EQ(messages(), std::vector<std::string>{ "LBA " + std::to_string(huge) +
                                                        " * block size 512 overflow: Invalid parameter" });

        fw.clear_console();
        // The header's CRC is renewed with the change, so the header passes validation and the
        // overflow is met only when the offset of the array is worked out. The result is therefore
        // EFI_INVALID_PARAMETER, not EFI_NOT_FOUND.
        disk->update_header(1, [&](GptHeader &h) { h.PartitionEntryLBA = huge; });
        EXPECT_EQ(read_copy(1), EFI_INVALID_PARAMETER);
        EXPECT_EQ(messages(), std::vector<std::string>{ "Partition entry LBA " + std::to_string(huge) +
                                                        " * block size 512 overflow: Invalid parameter" });
}

TEST_F(PartDiscoveryTest, ReadArgumentsAreAsserted) {
        // Neither this buffer nor entries is initialised: the call has to halt before it uses
        // them. The null alternate in the same call is allowed, since that output is optional.
        uint8_t header[GPT_HEADER_BLOCK_SIZE];
        void *entries;
        EXPECT_TRUE(halts_with_assertion(
                [&] { read_gpt_entries(nullptr, 1, 512, 1, nullptr, header, &entries); },
                "disk_io", part_discovery_cc, "read_gpt_entries"));
        // These only supply addresses. Where &h is passed as the device it just has to be
        // non-null, so that the argument under test is the one that trips. The third argument of
        // partition_open() is missing here because null is permitted for it.
        EFI_HANDLE h;
        EFI_FILE_PROTOCOL *root;
        EFI_DEVICE_PATH *dp;
        EXPECT_TRUE(halts_with_assertion([&] { find_device(&EFI_SYSTEM_PARTITION_GUID, nullptr, &dp); },
                                         "device", part_discovery_cc, "find_device"));
        EXPECT_TRUE(halts_with_assertion([&] { partition_open(nullptr, &h, &h, &root); }, "type",
                                         part_discovery_cc, "partition_open"));
        EXPECT_TRUE(halts_with_assertion(
                [&] { partition_open(&EFI_SYSTEM_PARTITION_GUID, nullptr, &h, &root); }, "device",
                part_discovery_cc, "partition_open"));
        EXPECT_TRUE(halts_with_assertion(
                [&] { partition_open(&EFI_SYSTEM_PARTITION_GUID, &h, &h, nullptr); },
                "ret_root_dir", part_discovery_cc, "partition_open"));
        EXPECT_TRUE(halts_with_assertion([&] { disk_get_part_uuid_eltorito(nullptr); }, "dp",
                                         part_discovery_cc, "disk_get_part_uuid_eltorito"));
}

/* ---- finding a partition ---- */

TEST_F(PartDiscoveryTest, FindsTheEspInThePrimary) {
        make_disk();
        PoolPtr<EFI_DEVICE_PATH> dp;
        // boot is the ESP's own handle. Its path leads to the disk, and the node is then built
        // from the table, so the result has to equal the path the fake gave that partition.
        ASSERT_EQ(find_device(&EFI_SYSTEM_PARTITION_GUID, boot, dp.out()), EFI_SUCCESS);
        EXPECT_EQ(path_bytes(dp), expected_esp_path());
        // A valid primary is enough; the backup costs no read.
        EXPECT_EQ(header_reads(), std::vector<uint64_t>{ 1 });
        // The controller is connected once per lookup. A failure of that call is ignored, as the
        // end of FindFailures shows.
        EXPECT_EQ(fw.calls["ConnectController"], 1u);
        EXPECT_EQ(messages(), std::vector<std::string>{});
}

TEST_F(PartDiscoveryTest, TakesTheFirstUsableEntryOfTheType) {
        /* The node numbers the entry that was taken and spans its blocks. The boot device is
         * another partition of the disk. */
        struct Case {
                const char *name;
                std::vector<fake::GptPartition> partitions;
                uint32_t number;
                uint64_t start, size;
        } cases[] = {
                /* An ESP entry that ends before it starts is passed over. */
                { "ends before it starts",
                  { { LINUX_DATA_GUID, ROOT_UUID, 34, 1999, u"root" },
                    { EFI_SYSTEM_PARTITION_GUID, ROOT_UUID, 1999, 1000, u"broken" },
                    { EFI_SYSTEM_PARTITION_GUID, ESP_UUID, 2000, 3999, u"esp" } },
                  3, 2000, 2000 },
                /* One that ends where it starts is one block long. */
                { "one block",
                  { { LINUX_DATA_GUID, ROOT_UUID, 34, 1999, u"root" },
                    { EFI_SYSTEM_PARTITION_GUID, ESP_UUID, 2000, 2000, u"esp" } },
                  2, 2000, 1 },
        };
        for (auto &c : cases) {
                // Has to come before make_disk(), which writes this list to the disk.
                partitions = c.partitions;
                make_disk();
                // Starting from entry 0 makes sure that the returned path is built from the table
                // and is not just the boot device's own path handed back.
                EFI_HANDLE root = disk->add_partition_handle(0);
                PoolPtr<EFI_DEVICE_PATH> dp;
                ASSERT_EQ(find_device(&EFI_SYSTEM_PARTITION_GUID, root, dp.out()), EFI_SUCCESS) << c.name;
                // In the first case the broken entry is skipped but still counted, so the number
                // is 3, not 2. The size includes both ends: 3999 - 2000 + 1 = 2000, and 2000 -
                // 2000 + 1 = 1 in the second case. The broken entry carries ROOT_UUID, so picking
                // it would show here.
                EXPECT_EQ(path_bytes(dp),
                          fake::DevicePath(disk_path).hard_drive_gpt(c.number, c.start, c.size, ESP_UUID).end())
                        << c.name;
        }
}

TEST_F(PartDiscoveryTest, DamagedPrimaryFallsBackToTheBackup) {
        // The default disk has 4096 blocks, numbered from 0. The case table needs the value before
        // any disk exists.
        const uint64_t last = 4095;
        // Each case spoils the primary in its own way and expects the same partition from the
        // backup. Where AlternateLBA is changed, the revision is spoilt too: with a valid header
        // the search would end at LBA 1 and the alternate would not be followed.
        struct Case {
                const char *name;
                std::function<void(fake::Disk &)> damage;
                bool unreadable; /* the first header read fails */
                std::vector<uint64_t> reads;   /* header LBAs read, in order */
                const char *message;           /* the first debug line */
        } cases[] = {
                { "header CRC",
                  [](fake::Disk &d) { d.update_header(1, [](GptHeader &h) { h.LastUsableLBA--; }, true); },
                  false, { 1, last }, "GPT header at LBA 1 is not valid: Not found" },
                { "entry CRC", [](fake::Disk &d) { d.damage_entries(1); }, false, { 1, last },
                  "GPT partition entries CRC32 mismatch" },
                /* No alternate: the last block is tried next. */
                { "alternate 0",
                  [](fake::Disk &d) { d.update_header(1, [](GptHeader &h) { h.AlternateLBA = 0; h.Revision = 2; }); },
                  false, { 1, last }, "GPT header at LBA 1 is not valid: Not found" },
                /* An alternate elsewhere that holds no header, then the last block. */
                { "alternate 100",
                  [](fake::Disk &d) { d.update_header(1, [](GptHeader &h) { h.AlternateLBA = 100; h.Revision = 2; }); },
                  false, { 1, 100, last }, "GPT header at LBA 1 is not valid: Not found" },
                /* A primary that cannot be read records no alternate. */
                { "unreadable", [](fake::Disk &) {}, true, { 1, last },
                  "Failed to read GPT header at LBA 1: Device error" },
                /* A firmware short of pool refuses the primary's 16 KiB of entries; the
                 * backup's header asks for only the first eight. */
                { "entry array refused",
                  [this](fake::Disk &d) {
                          // Requests of this size and above are refused. The primary's array is
                          // exactly 16384 bytes and so fails, while the backup's eight entries
                          // need 1024 bytes and still fit.
                          fw.pool_refused_from = 128 * 128;
                          // The smaller count still covers the ESP, which is the second entry. The
                          // array CRC must be recalculated because it now covers 8 * 128 bytes,
                          // and it is taken at the backup's own PartitionEntryLBA, not at block 2.
                          d.update_header(d.last_lba(), [&d](GptHeader &h) {
                                  h.NumberOfPartitionEntries = 8;
                                  h.PartitionEntryArrayCRC32 = fake::crc32(
                                          d.data.data() + h.PartitionEntryLBA * 512, 8 * 128);
                          });
                  },
                  false, { 1, last }, "Failed to allocate GPT partition entries: Out of resources" },
        };
        for (auto &c : cases) {
                make_disk();
                c.damage(*disk);
                // Armed after the damage is done and without nth(), so it hits the first read,
                // that of LBA 1, and lets the backup be read.
                if (c.unreadable)
                        fw.fail(fake::call("DiskIo.ReadDisk"), EFI_DEVICE_ERROR);
                fw.clear_console();
                PoolPtr<EFI_DEVICE_PATH> dp;
                ASSERT_EQ(find_device(&EFI_SYSTEM_PARTITION_GUID, boot, dp.out()), EFI_SUCCESS) << c.name;
                // The same path whichever copy was used: number, range and GUID are the same in
                // both arrays.
                EXPECT_EQ(path_bytes(dp), expected_esp_path()) << c.name;
                if (c.unreadable)
                        /* The failed read is not recorded by the disk. */
                        EXPECT_EQ(header_reads(), std::vector<uint64_t>{ last }) << c.name;
                else
                        EXPECT_EQ(header_reads(), c.reads) << c.name;
                // ASSERT rather than EXPECT, because the next line indexes the list.
                ASSERT_FALSE(messages().empty()) << c.name;
                // rfind() with position 0 can match only at the start, so this is a prefix test.
                // The entry CRC message goes on with two checksums that the table does not spell
                // out.
                EXPECT_EQ(messages()[0].rfind(c.message, 0), 0u) << c.name << ": " << messages()[0];
                // fw outlives the case, and a limit left in place would refuse the 16 KiB array of
                // any disk read after it.
                fw.pool_refused_from = 0;
        }
}

TEST_F(PartDiscoveryTest, AllCopiesBad) {
        /* The alternate is the last block: that block is read once. */
        make_disk();
        // The header keeps its alternate, the last block. Both reasons to try that block, the
        // alternate and the final fallback, now name the same LBA.
        disk->update_header(1, [](GptHeader &h) { h.Revision = 2; });
        disk->update_header(disk->last_lba(), [](GptHeader &h) { h.Revision = 2; });
        PoolPtr<EFI_DEVICE_PATH> dp;
        EXPECT_EQ(find_device(&EFI_SYSTEM_PARTITION_GUID, boot, dp.out()), EFI_NOT_FOUND);
        // Two reads, not three: a block already tried as the alternate is not read again as the
        // last one.
        EXPECT_EQ(header_reads(), (std::vector<uint64_t>{ 1, disk->last_lba() }));
        EXPECT_EQ(dp.get(), nullptr);

        /* Three bad copies. */
        make_disk();
        // Block 200 lies inside the first partition and holds no header. The last block is
        // therefore a third candidate, tried after the alternate.
        disk->update_header(1, [](GptHeader &h) { h.AlternateLBA = 200; h.Revision = 2; });
        disk->update_header(disk->last_lba(), [](GptHeader &h) { h.Revision = 2; });
        EXPECT_EQ(find_device(&EFI_SYSTEM_PARTITION_GUID, boot, dp.out()), EFI_NOT_FOUND);
        EXPECT_EQ(header_reads(), (std::vector<uint64_t>{ 1, 200, disk->last_lba() }));
}

TEST_F(PartDiscoveryTest, ValidPrimaryWithoutTheTypeDecides) {
        partitions = { { LINUX_DATA_GUID, ROOT_UUID, 34, 1999, u"root" },
                       { LINUX_DATA_GUID, ESP_UUID, 2000, 3999, u"data" } };
        make_disk();
        PoolPtr<EFI_DEVICE_PATH> dp;
        // The second entry carries ESP_UUID as its unique GUID but another type, so this also
        // shows that the search compares types. An intact table without the type is a final
        // answer, not a reason to look at another copy.
        EXPECT_EQ(find_device(&EFI_SYSTEM_PARTITION_GUID, boot, dp.out()), EFI_NOT_FOUND);
        /* The backup is not read. */
        EXPECT_EQ(header_reads(), std::vector<uint64_t>{ 1 });
        EXPECT_EQ(messages(), std::vector<std::string>{});
}

// Conditions on the medium that are checked before the GPT is read. LastBlock has to be at least
// 2, and block sizes 256 and 8192 lie outside the accepted range. The case with LastBlock 2
// succeeds although the ESP starts at 2000: entries are not compared with the end of the medium.
TEST_F(PartDiscoveryTest, UnusableMediaAreRefusedSilently) {
        struct Case {
                const char *name;
                std::function<void(EFI_BLOCK_IO_MEDIA &)> change;
                EFI_STATUS want;
        } cases[] = {
                { "logical partition", [](EFI_BLOCK_IO_MEDIA &m) { m.LogicalPartition = true; }, EFI_NOT_FOUND },
                { "no medium", [](EFI_BLOCK_IO_MEDIA &m) { m.MediaPresent = false; }, EFI_NOT_FOUND },
                /* BOOLEAN bytes other than 0 and 1 are true. */
                { "logical partition byte 2", [](EFI_BLOCK_IO_MEDIA &m) { set_byte(&m.LogicalPartition, 2); }, EFI_NOT_FOUND },
                { "medium byte 2", [](EFI_BLOCK_IO_MEDIA &m) { set_byte(&m.MediaPresent, 2); }, EFI_SUCCESS },
                { "last block 1", [](EFI_BLOCK_IO_MEDIA &m) { m.LastBlock = 1; }, EFI_NOT_FOUND },
                { "last block 2", [](EFI_BLOCK_IO_MEDIA &m) { m.LastBlock = 2; }, EFI_SUCCESS },
                { "block size 256", [](EFI_BLOCK_IO_MEDIA &m) { m.BlockSize = 256; }, EFI_NOT_FOUND },
                { "block size 8192", [](EFI_BLOCK_IO_MEDIA &m) { m.BlockSize = 8192; }, EFI_NOT_FOUND },
        };
        for (auto &c : cases) {
                make_disk();
                // Changed after the GPT was written, so the table on the disk stays valid and only
                // the media fields can be the reason for a refusal.
                c.change(disk->media);
                fw.clear_console();
                PoolPtr<EFI_DEVICE_PATH> dp;
                EXPECT_EQ(find_device(&EFI_SYSTEM_PARTITION_GUID, boot, dp.out()), c.want) << c.name;
                if (c.want != EFI_SUCCESS) {
                        // No read at all: the refusal comes before the first access. The empty log
                        // matters as well, since the El Torito lookup reports the same conditions
                        // and this one does not.
                        EXPECT_TRUE(disk->reads.empty()) << c.name;
                        EXPECT_EQ(messages(), std::vector<std::string>{}) << c.name;
                }
        }
}

TEST_F(PartDiscoveryTest, OddBlockSizeWithinTheRangeIsUsed) {
        /* 520-byte blocks pass the check here (not the El Torito one). */
        partitions = { { EFI_SYSTEM_PARTITION_GUID, ESP_UUID, 2000, 3999, u"esp" } };
        // Offsets follow the medium's block size, so the table is laid out in 520-byte blocks too.
        make_disk(520, 4096);
        PoolPtr<EFI_DEVICE_PATH> dp;
        ASSERT_EQ(find_device(&EFI_SYSTEM_PARTITION_GUID, boot, dp.out()), EFI_SUCCESS);
        EXPECT_EQ(path_bytes(dp), expected_esp_path(1));
        // The header at LBA 1 is found at byte 1 * 520, but the read is 512 bytes long: the length
        // is fixed and does not follow the block size.
        EXPECT_EQ(disk->reads[0], (std::pair<uint64_t, size_t>{ 520, 512 }));
}

TEST_F(PartDiscoveryTest, FindFailures) {
        make_disk();
        PoolPtr<EFI_DEVICE_PATH> dp;

        /* No device path on the device. */
        EXPECT_EQ(find_device(&EFI_SYSTEM_PARTITION_GUID, fw.new_handle(), dp.out()), EFI_UNSUPPORTED);
        EXPECT_EQ(messages(), std::vector<std::string>{ "Failed to get device path: Unsupported" });

        /* A path without a hard-drive node, and one with a node too short to step past. */
        for (auto path : { fake::DevicePath(disk_path).file(u"\\x").end(),
                           fake::DevicePath(disk_path).raw({ 4, 1, 2, 0 }).end() }) {
                // The short node states a length of 2, less than its own 4-byte header. Stepping
                // by it would land inside the same node, so the walk has to stop there; the
                // outcome is the same as for a path that simply has no hard-drive node.
                EFI_HANDLE h = fw.new_handle();
                fw.set_device_path(h, path);
                fw.clear_console();
                EXPECT_EQ(find_device(&EFI_SYSTEM_PARTITION_GUID, h, dp.out()), EFI_NOT_FOUND);
                EXPECT_EQ(messages(), std::vector<std::string>{ "No hard drive device path node found." });
        }

        /* A partition of a disk the firmware does not know. */
        EFI_HANDLE stray = fw.new_handle();
        // The hard-drive node is well formed, so the lookup gets past the node search. It fails
        // because no disk is installed under that root.
        fw.set_device_path(stray, fake::DevicePath().pci_root(7).hard_drive_gpt(1, 34, 10, ESP_UUID).end());
        fw.clear_console();
        EXPECT_EQ(find_device(&EFI_SYSTEM_PARTITION_GUID, stray, dp.out()), EFI_NOT_FOUND);
        EXPECT_EQ(messages(), std::vector<std::string>{ "Failed to locate disk device: Not found" });

        /* The disk's protocols: HandleProtocol is asked for the device path, then block I/O,
         * then disk I/O. */
        struct {
                // How many HandleProtocol calls succeed first. With 1 the device path is obtained
                // and block I/O fails; with 2 disk I/O fails.
                unsigned skip;
                const char *message;
        } protocol_cases[] = {
                { 1, "Failed to get block I/O protocol: Device error" },
                { 2, "Failed to get disk I/O protocol: Device error" },
        };
        for (auto &c : protocol_cases) {
                fw.clear_console();
                fw.fail(fake::call("HandleProtocol").nth(c.skip + 1), EFI_DEVICE_ERROR);
                // The firmware's own status is returned, unlike the cases above where the lookup
                // itself decides on EFI_NOT_FOUND.
                EXPECT_EQ(find_device(&EFI_SYSTEM_PARTITION_GUID, boot, dp.out()), EFI_DEVICE_ERROR);
                EXPECT_EQ(messages(), std::vector<std::string>{ c.message });
        }

        /* A failing ConnectController does not matter. */
        fw.fail(fake::call("ConnectController"), EFI_NOT_FOUND);
        EXPECT_EQ(find_device(&EFI_SYSTEM_PARTITION_GUID, boot, dp.out()), EFI_SUCCESS);
}

/* ---- opening the partition ---- */

TEST_F(PartDiscoveryTest, OpensThePartitionsVolume) {
        make_disk();
        // Both volumes hold a file of the same name with different content, so reading it tells
        // which volume was opened.
        fake::FileSystem &esp = fw.add_file_system(boot);
        esp.add_file("\\loader\\marker", "esp");
        /* The boot device is the other partition, which has a volume of its own. */
        EFI_HANDLE root = disk->add_partition_handle(0);
        fw.add_file_system(root).add_file("\\loader\\marker", "root");

        EFI_HANDLE partition = nullptr;
        EFI_FILE_PROTOCOL *dir = nullptr;
        // The handle passed in is the root partition. Opening the device's own volume, without the
        // search by type, would give the marker "root".
        ASSERT_EQ(partition_open(&EFI_SYSTEM_PARTITION_GUID, root, &partition, &dir), EFI_SUCCESS);
        EXPECT_EQ(partition, esp.handle);
        SecretPool<char> data;
        size_t size;
        // The zeros for offset and size make this read the whole file, as the three bytes compared
        // below show.
        ASSERT_EQ(file_read(dir, u"\\loader\\marker", 0, 0, &data, &size), EFI_SUCCESS);
        // Built with the length that was read, so the text does not depend on a terminator in the
        // buffer.
        EXPECT_EQ(std::string(data.get(), size), "esp");
        data.reset();
        // The directory belongs to the caller, who has to close it.
        EXPECT_EQ(dir->Close(dir), EFI_SUCCESS);

        /* No handle output wanted. */
        dir = nullptr;
        // The handle output is optional, the directory is not: a null there is asserted.
        ASSERT_EQ(partition_open(&EFI_SYSTEM_PARTITION_GUID, root, nullptr, &dir), EFI_SUCCESS);
        EXPECT_EQ(dir->Close(dir), EFI_SUCCESS);
}

TEST_F(PartDiscoveryTest, OpenFailures) {
        make_disk();
        EFI_HANDLE partition = nullptr;
        EFI_FILE_PROTOCOL *dir = nullptr;

        /* The partition has no file system. */
        EXPECT_EQ(partition_open(&EFI_SYSTEM_PARTITION_GUID, boot, &partition, &dir), EFI_UNSUPPORTED);
        /* find_device's status comes back unchanged. */
        EXPECT_EQ(partition_open(&LINUX_DATA_GUID, fw.new_handle(), &partition, &dir), EFI_UNSUPPORTED);
        partitions = { { LINUX_DATA_GUID, ROOT_UUID, 34, 1999, u"root" } };
        // With a single entry, boot becomes entry 0. The disk is readable and its table valid, so
        // the EFI_NOT_FOUND below comes from the missing type alone.
        make_disk();
        EXPECT_EQ(partition_open(&EFI_SYSTEM_PARTITION_GUID, boot, &partition, &dir), EFI_NOT_FOUND);

        /* The partition's handle cannot be located: the second LocateDevicePath. */
        partitions = { { EFI_SYSTEM_PARTITION_GUID, ESP_UUID, 2000, 3999, u"esp" } };
        make_disk();
        // Gives the partition a volume, so the only thing left to fail is the lookup of its
        // handle.
        fw.add_file_system(boot);
        // The first LocateDevicePath finds the disk inside find_device(); the second turns the
        // partition's path back into a handle.
        fw.fail(fake::call("LocateDevicePath").nth(2), EFI_NO_MAPPING);
        EXPECT_EQ(partition_open(&EFI_SYSTEM_PARTITION_GUID, boot, &partition, &dir), EFI_NO_MAPPING);
        // Both outputs were set to null once at the top and not since, so these two checks cover
        // all the failing calls in the test.
        EXPECT_EQ(partition, nullptr);
        EXPECT_EQ(dir, nullptr);
}

/* ---- the partition UUID ---- */

TEST_F(PartDiscoveryTest, PartUuidFromTheFirstGuidSignedNode) {
        make_disk();
        // The string comes from the pool and is the caller's to free, so it is compared first and
        // released after.
        CHAR16 *uuid = disk_get_part_uuid(boot);
        EXPECT_EQ(text8(uuid), ESP_UUID_TEXT);
        pool_free(uuid);

        /* Two GUID-signed nodes: the first counts. */
        EFI_HANDLE h = fw.new_handle();
        // The second node has a different GUID, so taking the last node instead of the first would
        // change the text.
        fw.set_device_path(h, fake::DevicePath(disk_path)
                                      .hard_drive_gpt(2, 2000, 2000, ESP_UUID)
                                      .hard_drive_gpt(1, 34, 10, ROOT_UUID)
                                      .end());
        uuid = disk_get_part_uuid(h);
        EXPECT_EQ(text8(uuid), ESP_UUID_TEXT);
        pool_free(uuid);

        // No handle and a handle without a path both give null, not an assertion.
        EXPECT_EQ(disk_get_part_uuid(nullptr), nullptr);
        EXPECT_EQ(disk_get_part_uuid(fw.new_handle()), nullptr);
        // With a GUID in the path the answer needs no disk access, and so works whatever the state
        // of the medium.
        EXPECT_TRUE(disk->reads.empty());
}

TEST_F(PartDiscoveryTest, MbrSignedNodeFallsThroughToElTorito) {
        // The data of a hard-drive node without its 4-byte header. The 16-byte signature ends at
        // offset 36, where the partition format follows, and then the signature type at 37.
        std::vector<uint8_t> mbr_hd(38, 0);
        mbr_hd[36] = MBR_TYPE_PCAT;
        mbr_hd[37] = SIGNATURE_TYPE_MBR;
        EFI_HANDLE h = fw.new_handle();
        fw.set_device_path(h, fake::DevicePath(disk_path).node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, mbr_hd).end());
        EXPECT_EQ(disk_get_part_uuid(h), nullptr);
        // This message shows that the MBR node was passed over rather than formatted as a GUID,
        // and that the lookup went on to look for a CD-ROM node.
        EXPECT_EQ(messages(), std::vector<std::string>{ "No El Torito device path node found." });
}

/* ---- El Torito ---- */

struct ElToritoTest : PartDiscoveryTest {
        // The handle given to disk_get_part_uuid(). It carries the disk's path plus a CD-ROM node,
        // so the disk itself has to be located from it.
        EFI_HANDLE cd = nullptr;

        /* A 2048-byte-block medium whose GPT uses gpt_sector bytes per sector, the ESP at
         * sector 400, the boot image at device block image_start. */
        void make_cd(uint32_t gpt_sector, uint64_t image_start) {
                // These numbers count GPT sectors, not device blocks. The ESP's byte offset is 400
                // * gpt_sector, and that is what the image start has to agree with.
                partitions = { { LINUX_DATA_GUID, ROOT_UUID, 100, 399, u"root" },
                               { EFI_SYSTEM_PARTITION_GUID, ESP_UUID, 400, 999, u"esp" } };
                // 1024 blocks of 2048 bytes, so the last block is 1023, the value seen in the
                // messages about unsuitable media.
                disk = std::make_unique<fake::Disk>(fw, 2048, 1024, disk_path);
                disk->write_gpt(partitions, { .sector_size = gpt_sector });
                cd = fw.new_handle();
                fw.set_device_path(cd, fake::DevicePath(disk_path)
                                               .node(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, cdrom_node(1, image_start, 64))
                                               .end());
        }
        // The text is copied before the string is freed. On failure the pointer is null: text8()
        // then gives "(null)" and the null goes to pool_free() as well.
        std::string uuid() {
                CHAR16 *u = disk_get_part_uuid(cd);
                std::string s = text8(u);
                pool_free(u);
                return s;
        }
};

TEST_F(ElToritoTest, FoundAtEachSectorSize) {
        struct {
                uint32_t gpt_sector;
                std::vector<std::string> messages;
        } cases[] = {
                { 512, { "Found GPT on El Torito disk with sector size 512, 128 partition entries." } },
                /* The tries at 512 and 1024 bytes find no header there: only the reader of the
                 * copy says so, the lookup itself passes over EFI_NOT_FOUND. */
                { 2048, { "GPT header at LBA 1 is not valid: Not found",
                          "GPT header at LBA 1 is not valid: Not found",
                          "Found GPT on El Torito disk with sector size 2048, 128 partition entries." } },
        };
        for (auto &c : cases) {
                // Converts the ESP's start from GPT sectors to device blocks: 400 * 512 / 2048 =
                // 100, and 400 * 2048 / 2048 = 400. Both sides name the same byte, for instance
                // 204800 = 100 * 2048.
                make_cd(c.gpt_sector, 400 * c.gpt_sector / 2048);
                fw.clear_console();
                EXPECT_EQ(uuid(), ESP_UUID_TEXT) << c.gpt_sector;
                // At 512 the first try succeeds. At 2048 the tries look at bytes 512 and 1024
                // before the header at byte 2048, which gives the two lines in front.
                EXPECT_EQ(messages(), c.messages);
                EXPECT_EQ(fw.calls["ConnectController"] > 0, true);
        }
}

TEST_F(ElToritoTest, BackupAtTheSameSectorSize) {
        make_cd(2048, 400);
        // The primary's header stays readable and so gives the alternate; only its entries fail.
        disk->damage_entries(1);
        fw.clear_console();
        EXPECT_EQ(uuid(), ESP_UUID_TEXT);
        auto m = messages();
        // ASSERT, as the lines below index the list. The five are two misses at 512 and 1024, the
        // reader's CRC error, the lookup's note that it ignores it, and the success. No further
        // miss appears, so the backup was tried before moving on to another sector size.
        ASSERT_EQ(m.size(), 5u);
        EXPECT_EQ(m[2].rfind("GPT partition entries CRC32 mismatch", 0), 0u);
        EXPECT_EQ(m[3], "Failed to read primary GPT header at sector size 2048, ignoring: CRC error");
        EXPECT_EQ(m[4], "Found GPT on El Torito disk with sector size 2048, 128 partition entries.");
}

TEST_F(ElToritoTest, FailuresGiveNoUuid) {
        // Appears once for each sector size tried without finding a header: twice before a table
        // at 2048 is found, and four times when there is none.
        const char *not_valid = "GPT header at LBA 1 is not valid: Not found";
        struct Case {
                const char *name;
                // Takes the fixture as a parameter and runs the whole set-up, including make_cd(),
                // so each case can change the disk, the path or the firmware after the medium
                // exists.
                std::function<void(ElToritoTest &)> setup;
                std::vector<std::string> messages;
        } cases[] = {
                { "no match", [](ElToritoTest &t) { t.make_cd(2048, 401); },
                  { not_valid, not_valid, "Found GPT on El Torito disk with sector size 2048, 128 partition entries.",
                    "No ESP partition matches El Torito start offset 401 (block size 2048)." } },
                { "no GPT", [](ElToritoTest &t) {
                          t.make_cd(2048, 400);
                          // Wipes both copies. One line per size then follows: a header that is
                          // not valid and names no alternate does not lead to a try at a backup.
                          std::fill(t.disk->data.begin(), t.disk->data.end(), 0);
                  }, { not_valid, not_valid, not_valid, not_valid,
                       "No valid GPT found on El Torito disk at any sector size." } },
                { "overflow", [](ElToritoTest &t) {
                          t.make_cd(2048, 400);
                          // UINT64_MAX / 1024 is 2^54 - 1; times the block size of 2048 it exceeds
                          // 64 bits. The messages show that the table is found first and the
                          // offset worked out afterwards.
                          t.fw.set_device_path(t.cd, fake::DevicePath(t.disk_path)
                                                             .node(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, cdrom_node(1, UINT64_MAX / 1024, 64))
                                                             .end());
                  }, { not_valid, not_valid,
                       "Found GPT on El Torito disk with sector size 2048, 128 partition entries.",
                       "El Torito start offset overflow." } },
                /* A CD-ROM node with 4 data bytes ends before its PartitionStart: no node. */
                { "short node", [](ElToritoTest &t) {
                          t.make_cd(2048, 400);
                          std::vector<uint8_t> node = cdrom_node(1, 400, 64);
                          // Leaves just the boot entry number; the start and the size are cut off.
                          node.resize(4);
                          t.fw.set_device_path(t.cd, fake::DevicePath(t.disk_path)
                                                             .node(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, node)
                                                             .end());
                  }, { "No El Torito device path node found." } },
                { "block size", [](ElToritoTest &t) { t.make_cd(2048, 400); t.disk->media.BlockSize = 520; },
                  { "Unexpected El Torito block size 520, skipping." } },
                { "block size 8192", [](ElToritoTest &t) { t.make_cd(2048, 400); t.disk->media.BlockSize = 8192; },
                  { "Unexpected El Torito block size 8192, skipping." } },
                { "media", [](ElToritoTest &t) { t.make_cd(2048, 400); t.disk->media.MediaPresent = false; },
                  { "El Torito disk has unsuitable media (partition=no, present=no, lastblock=1023)." } },
                { "partition", [](ElToritoTest &t) { t.make_cd(2048, 400); t.disk->media.LogicalPartition = true; t.disk->media.LastBlock = 1; },
                  { "El Torito disk has unsuitable media (partition=yes, present=yes, lastblock=1)." } },
                { "partition byte 2", [](ElToritoTest &t) { t.make_cd(2048, 400); set_byte(&t.disk->media.LogicalPartition, 2); },
                  { "El Torito disk has unsuitable media (partition=yes, present=yes, lastblock=1023)." } },
                { "locate", [](ElToritoTest &t) { t.make_cd(2048, 400); t.fw.fail(fake::call("LocateDevicePath"), EFI_NOT_FOUND); },
                  { "Failed to locate disk device for El Torito boot: Not found" } },
                { "block I/O", [](ElToritoTest &t) { t.make_cd(2048, 400); t.fw.fail(fake::call("HandleProtocol").nth(2), EFI_DEVICE_ERROR); },
                  { "Failed to get block I/O protocol for El Torito disk: Device error" } },
                { "disk I/O", [](ElToritoTest &t) { t.make_cd(2048, 400); t.fw.fail(fake::call("HandleProtocol").nth(3), EFI_DEVICE_ERROR); },
                  { "Failed to get disk I/O protocol for El Torito disk: Device error" } },
        };
        for (auto &c : cases) {
                c.setup(*this);
                // Clears the console after the set-up and leaves the failures armed there in
                // place.
                fw.clear_console();
                EXPECT_EQ(uuid(), "(null)") << c.name;
                // The whole list is compared, so a lookup that went on after the reported failure
                // and logged more would be noticed.
                EXPECT_EQ(messages(), c.messages) << c.name;
        }
}

TEST_F(ElToritoTest, ReadErrorsAtOneSizeDoNotEndTheLookup) {
        make_cd(2048, 400);
        // Hits only the first read, the header at sector size 512; the reads at the larger sizes
        // go through.
        fw.fail(fake::call("DiskIo.ReadDisk"), EFI_DEVICE_ERROR);
        // The unreadable header gives no alternate, so the lookup goes straight to the next size.
        // Unlike a plain miss, the device error is logged twice, by the reader and by the lookup.
        // The size 1024 then adds a miss, and 2048 finds the table.
        EXPECT_EQ(uuid(), ESP_UUID_TEXT);
        EXPECT_EQ(messages(), (std::vector<std::string>{
                                      "Failed to read GPT header at LBA 1: Device error",
                                      "Failed to read primary GPT header at sector size 512, ignoring: Device error",
                                      "GPT header at LBA 1 is not valid: Not found",
                                      "Found GPT on El Torito disk with sector size 2048, 128 partition entries." }));
}

} /* namespace */
