/*
 * Finds GPT partitions on the disk the image was booted from and reads partition UUIDs out of
 * device paths. The common path is to take a device's path, cut it at the partition or boot image
 * node to reach the whole disk, and read the GPT through disk I/O. A table is used only after its
 * header and entry array have passed their checks, and the entry lookups rely on the limits those
 * checks set. Searching by type yields a new device path that can be opened as a volume; the UUID
 * lookup needs the disk only for El Torito boots.
 */
#include "part-discovery.h"

#include "device-path-util.h"
#include "efi-log.h"
#include "efi-string.h"
#include "util.h"

namespace zl {

/* The header block, aligned for its fields. */
union GptHeaderBlock {
        // Both members share storage: the disk read fills bytes, and the checks then read the same
        // memory as header.
        GptHeader header;
        uint8_t bytes[GPT_HEADER_BLOCK_SIZE];
};

// Checks one header copy that was read from block lba. It needs write access because the CRC field
// is changed during the check; on return the header is again as it was read.
static bool gpt_header_is_valid(GptHeader *h, EFI_LBA lba) {
        static const uint8_t signature[8] = { 'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T' };
        if (memcmp(h->Signature, signature, sizeof(signature)) != 0)
                return false;
        // The size must be bounded before the CRC is taken, because CalculateCrc32() reads
        // HeaderSize bytes from the block and a larger value would run past its end.
        if (h->HeaderSize < sizeof(GptHeader) || h->HeaderSize > GPT_HEADER_BLOCK_SIZE)
                return false;
        if (h->Revision != GPT_HEADER_REVISION)
                return false;

        /* The CRC covers the header with its own CRC field taken as 0. */
        uint32_t stored = h->HeaderCRC32, crc = 0;
        h->HeaderCRC32 = 0;
        EFI_STATUS err = BS->CalculateCrc32(h, h->HeaderSize, &crc);
        // Put back before the result is looked at, so that every way out leaves the header intact.
        h->HeaderCRC32 = stored;
        if (err != EFI_SUCCESS || crc != stored)
                return false;

        // A header names the block it lives in. A copy of the primary header found at another
        // block has a correct CRC but fails here.
        if (h->MyLBA != lba)
                return false;
        // The entry size is the stride through the array. With entries of 128 bytes, 128 and 256
        // pass and 200 does not, so each entry starts aligned and is at least as large as the
        // structure read from it.
        if (h->SizeOfPartitionEntry < sizeof(GptPartitionEntry) ||
            h->SizeOfPartitionEntry % sizeof(GptPartitionEntry) != 0 ||
            h->SizeOfPartitionEntry > GPT_PARTITION_ENTRY_SIZE_MAX)
                return false;
        if (h->NumberOfPartitionEntries < 1 || h->NumberOfPartitionEntries > GPT_PARTITION_ENTRIES_MAX)
                return false;
        return true;
}

// Reads and checks one GPT copy, with its header at block lba counted in units of block_size.
// ret_header and ret_entries are written only on success, and the entries then belong to the
// caller. ret_alternate_lba is written as soon as the header has been read, even when the header
// is then refused.
EFI_STATUS read_gpt_entries(EFI_DISK_IO_PROTOCOL *disk_io, uint32_t media_id, uint32_t block_size,
                            EFI_LBA lba, EFI_LBA *ret_alternate_lba,
                            uint8_t ret_header[GPT_HEADER_BLOCK_SIZE], void **ret_entries) {
        assert(disk_io);
        assert(ret_header);
        assert(ret_entries);

        uint64_t offset;
        // Disk I/O takes byte offsets: LBA 1 is byte 512 with 512-byte blocks and byte 4096 with
        // 4096-byte ones. A wrapped product would quietly read from the wrong place.
        if (__builtin_mul_overflow(lba, (uint64_t) block_size, &offset))
                return log_debug_status(EFI_INVALID_PARAMETER, "LBA %lu * block size %u overflow: %m",
                                        lba, block_size);

        GptHeaderBlock block;
        // The length is that of the header block whatever block_size is, as disk I/O is not bound
        // to whole blocks.
        EFI_STATUS err = disk_io->ReadDisk(disk_io, media_id, offset, sizeof(block), block.bytes);
        if (err != EFI_SUCCESS)
                return log_debug_status(err, "Failed to read GPT header at LBA %lu: %m", lba);

        GptHeader *h = &block.header;
        // Handed out before validation on purpose: a damaged primary header may still name its
        // backup. The value is only a hint, and the copy found there has to pass the same checks.
        if (ret_alternate_lba)
                *ret_alternate_lba = h->AlternateLBA;

        if (!gpt_header_is_valid(h, lba))
                return log_debug_status(EFI_NOT_FOUND, "GPT header at LBA %lu is not valid: %m", lba);

        /* Both factors are bounded above, so this cannot overflow. */
        size_t size = (size_t) h->NumberOfPartitionEntries * h->SizeOfPartitionEntry;
        /* Up to 4 MiB: a firmware short of pool fails this copy, not the boot. */
        PoolPtr<void> entries;
        err = pool_alloc(EfiLoaderData, size, &entries);
        if (err != EFI_SUCCESS)
                return log_debug_status(err, "Failed to allocate GPT partition entries: %m");

        uint64_t entries_offset;
        // PartitionEntryLBA has no range check of its own, unlike the two factors of size, so this
        // product needs the overflow test.
        if (__builtin_mul_overflow(h->PartitionEntryLBA, (uint64_t) block_size, &entries_offset))
                return log_debug_status(EFI_INVALID_PARAMETER,
                                        "Partition entry LBA %lu * block size %u overflow: %m",
                                        h->PartitionEntryLBA, block_size);

        err = disk_io->ReadDisk(disk_io, media_id, entries_offset, size, entries.get());
        if (err != EFI_SUCCESS)
                return log_debug_status(err, "Failed to read GPT partition entries at LBA %lu: %m",
                                        h->PartitionEntryLBA);

        uint32_t crc;
        // The header's CRC does not cover the entries; they have their own, taken over the full
        // array including unused entries.
        err = BS->CalculateCrc32(entries.get(), size, &crc);
        if (err != EFI_SUCCESS)
                return log_debug_status(err, "Failed to calculate CRC32 of GPT partition entries: %m");
        if (crc != h->PartitionEntryArrayCRC32)
                return log_debug_status(
                                EFI_CRC_ERROR,
                                "GPT partition entries CRC32 mismatch (got 0x%08x, expected 0x%08x): %m",
                                crc, h->PartitionEntryArrayCRC32);

        // Header and entries are handed over together, so the count and stride the caller uses
        // belong to this array.
        memcpy(ret_header, block.bytes, sizeof(block.bytes));
        *ret_entries = entries.take();
        return EFI_SUCCESS;
}

/* The last media node of this subtype before the end of dp, or NULL; *ret_sound is false when
 * the walk met a node too short to step past, which ends the lookup without a result. */
static const EFI_DEVICE_PATH *last_media_node(const EFI_DEVICE_PATH *dp, uint8_t subtype,
                                              bool *ret_sound) {
        // Later matches replace earlier ones, so the node nearest the end of the path wins.
        const EFI_DEVICE_PATH *found = nullptr;
        *ret_sound = true;
        for (const EFI_DEVICE_PATH *n = dp; !device_path_is_end(n); n = device_path_next_node(n)) {
                // Stepping adds the node's own length, so this must come before
                // device_path_next_node(): a node of length 0 would keep the loop in place for
                // ever. A match found earlier is dropped too.
                if (!device_path_node_is_sound(n)) {
                        *ret_sound = false;
                        return nullptr;
                }
                if (n->Type == MEDIA_DEVICE_PATH && n->SubType == subtype)
                        found = n;
        }
        return found;
}

/* The disk that holds the partition (or boot image) node of dp, connected: its handle and
 * block I/O protocol. The whole-disk path is dp up to node, closed by an end node. */
static EFI_STATUS locate_disk(const EFI_DEVICE_PATH *dp, const EFI_DEVICE_PATH *node,
                              EFI_HANDLE *ret_disk) {
        PoolPtr<EFI_DEVICE_PATH> disk_path(device_path_replace_node(dp, node, nullptr));
        // LocateDevicePath() moves the pointer it is given along the path, so it gets a second
        // one; disk_path keeps the start for freeing.
        EFI_DEVICE_PATH *rest = disk_path.get();
        EFI_HANDLE disk;
        EFI_STATUS err = BS->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &rest, &disk);
        if (err != EFI_SUCCESS)
                return err;

        /* Drivers may not have bound to the disk yet; whatever this answers, the protocols
         * below tell. */
        (void) BS->ConnectController(disk, nullptr, nullptr, true);
        *ret_disk = disk;
        return EFI_SUCCESS;
}

// The stride comes from the header, not from the structure's size: with 256-byte entries, entry 3
// starts at byte 768. h must be the validated header that came with entries, and i must be below
// its NumberOfPartitionEntries.
static const GptPartitionEntry *gpt_entry(const void *entries, const GptHeader *h, size_t i) {
        return reinterpret_cast<const GptPartitionEntry *>(static_cast<const uint8_t *>(entries) +
                                                           i * h->SizeOfPartitionEntry);
}

// Looks on the disk that holds device for the first partition of the given type. The result is
// device's own path with the hard drive node replaced by one describing the found partition. It is
// built from the GPT alone, so success does not say that the firmware has a handle for that
// partition. The caller owns the path, which is written only on success.
EFI_STATUS find_device(const EFI_GUID *type, EFI_HANDLE device, EFI_DEVICE_PATH **ret_device_path) {
        assert(type);
        assert(device);
        assert(ret_device_path);

        EFI_DEVICE_PATH *dp;
        EFI_STATUS err = handle_protocol(device, &dp);
        if (err != EFI_SUCCESS)
                return log_debug_status(err, "Failed to get device path: %m");

        bool sound;
        // sound needs no look of its own here, because a broken path also gives NULL and ends in
        // the same status.
        const EFI_DEVICE_PATH *hd = last_media_node(dp, MEDIA_HARDDRIVE_DP, &sound);
        if (!hd)
                return log_debug_status(EFI_NOT_FOUND, "No hard drive device path node found.");

        EFI_HANDLE disk;
        err = locate_disk(dp, hd, &disk);
        if (err != EFI_SUCCESS)
                return log_debug_status(err, "Failed to locate disk device: %m");

        EFI_BLOCK_IO_PROTOCOL *block_io;
        err = handle_protocol(disk, &block_io);
        if (err != EFI_SUCCESS)
                return log_debug_status(err, "Failed to get block I/O protocol: %m");

        const EFI_BLOCK_IO_MEDIA *media = block_io->Media;
        // The GPT offsets count from the start of the disk, so a handle that is itself a partition
        // will not do. Block 0 holds the protective MBR and block 1 the primary header, so a disk
        // ending before block 2 has no room for entries.
        if (media->LogicalPartition || !media->MediaPresent || media->LastBlock < 2 ||
            media->BlockSize < 512 || media->BlockSize > 4096)
                return EFI_NOT_FOUND;

        EFI_DISK_IO_PROTOCOL *disk_io;
        err = handle_protocol(disk, &disk_io);
        if (err != EFI_SUCCESS)
                return log_debug_status(err, "Failed to get disk I/O protocol: %m");

        /* The primary copy, then the backup where the primary says it lies, then the last
         * block, where the backup should be. The first copy that validates decides. */
        GptHeaderBlock header;
        PoolPtr<void> entries;
        // 0 means that no backup is known. It stays 0 when the primary header could not even be
        // read.
        EFI_LBA alternate = 0;
        err = read_gpt_entries(disk_io, media->MediaId, media->BlockSize, 1, &alternate,
                               header.bytes, entries.out());
        if (err != EFI_SUCCESS && alternate != 0)
                err = read_gpt_entries(disk_io, media->MediaId, media->BlockSize, alternate,
                                       nullptr, header.bytes, entries.out());
        // Skipped when the backup just tried was the last block itself. With alternate still 0
        // this attempt does run, since LastBlock is at least 2.
        if (err != EFI_SUCCESS && media->LastBlock != alternate)
                err = read_gpt_entries(disk_io, media->MediaId, media->BlockSize,
                                       media->LastBlock, nullptr, header.bytes, entries.out());
        // The reasons of the failed attempts differ and were logged on the way; the caller just
        // learns that there is no usable table.
        if (err != EFI_SUCCESS)
                return EFI_NOT_FOUND;

        const GptHeader *h = &header.header;
        for (size_t i = 0; i < h->NumberOfPartitionEntries; i++) {
                const GptPartitionEntry *e = gpt_entry(entries.get(), h, i);
                // An entry that ends before it starts is passed over, as the size computed below
                // would wrap around. Among several partitions of the type, the lowest entry index
                // wins.
                if (!efi_guid_equal(e->PartitionTypeGUID, *type) || e->EndingLBA < e->StartingLBA)
                        continue;

                // Partition numbers count from 1, so entry 0 is partition 1. EndingLBA is
                // inclusive: a partition from block 2048 to 4095 has 4095 - 2048 + 1 = 2048
                // blocks.
                HARDDRIVE_DEVICE_PATH node = {
                        .Header = { MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH) },
                        .PartitionNumber = (uint32_t) (i + 1),
                        .PartitionStart = e->StartingLBA,
                        .PartitionSize = e->EndingLBA - e->StartingLBA + 1,
                        .Signature = {},
                        .MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER,
                        .SignatureType = SIGNATURE_TYPE_GUID,
                };
                // The node identifies the partition by its unique GUID, copied byte for byte, not
                // by its type GUID.
                memcpy(node.Signature, &e->UniquePartitionGUID, sizeof(node.Signature));
                *ret_device_path = device_path_replace_node(dp, hd, &node.Header);
                return EFI_SUCCESS;
        }
        return EFI_NOT_FOUND;
}

// Goes from a partition type to an open root directory: build the path, turn it into a handle,
// open the volume there. Any failing step ends the call with its status and leaves both outputs
// unwritten. ret_partition may be NULL when only the directory is wanted.
EFI_STATUS partition_open(const EFI_GUID *type, EFI_HANDLE device, EFI_HANDLE *ret_partition,
                          EFI_FILE_PROTOCOL **ret_root_dir) {
        assert(type);
        assert(device);
        assert(ret_root_dir);

        PoolPtr<EFI_DEVICE_PATH> part_path;
        EFI_STATUS err = find_device(type, device, part_path.out());
        if (err != EFI_SUCCESS)
                return err;

        // A separate pointer again, because LocateDevicePath() changes it while part_path still
        // has to free the start.
        EFI_DEVICE_PATH *rest = part_path.get();
        EFI_HANDLE partition;
        err = BS->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &rest, &partition);
        if (err != EFI_SUCCESS)
                return err;

        EFI_FILE_PROTOCOL *root_dir;
        err = open_volume(partition, &root_dir);
        if (err != EFI_SUCCESS)
                return err;

        if (ret_partition)
                *ret_partition = partition;
        *ret_root_dir = root_dir;
        return EFI_SUCCESS;
}

// Formats 16 GUID bytes as upper-case UUID text. The first three fields are stored little-endian
// and printed as numbers, so the bytes 28 73 2A C1 come out as C12A7328; the last eight bytes are
// printed in the order they are stored.
static CHAR16 *guid_to_uuid_text(const void *guid_bytes) {
        EFI_GUID g;
        // The bytes may come from the middle of a device path node, where nothing guarantees the
        // alignment of an EFI_GUID, so they are copied before the fields are read.
        memcpy(&g, guid_bytes, sizeof(g));
        return xformat(EFI_SUCCESS, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                       g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                       g.Data4[5], g.Data4[6], g.Data4[7]);
}

// Gives the UUID of the partition that device lies on, or NULL when it cannot be told. A hard
// drive node already carries the UUID, so the disk is read only for paths without such a node, as
// when booting from optical media.
CHAR16 *disk_get_part_uuid(EFI_HANDLE device) {
        if (!device)
                return nullptr;

        EFI_DEVICE_PATH *dp;
        if (handle_protocol(device, &dp) != EFI_SUCCESS)
                return nullptr;

        for (const EFI_DEVICE_PATH *n = dp; !device_path_is_end(n); n = device_path_next_node(n)) {
                if (!device_path_node_is_sound(n))
                        return nullptr;
                // The soundness test only makes stepping possible. The length test here makes sure
                // that the signature fields lie inside the node; a shorter one is skipped.
                if (n->Type != MEDIA_DEVICE_PATH || n->SubType != MEDIA_HARDDRIVE_DP ||
                    n->Length < sizeof(HARDDRIVE_DEVICE_PATH))
                        continue;
                const HARDDRIVE_DEVICE_PATH *hd = reinterpret_cast<const HARDDRIVE_DEVICE_PATH *>(n);
                // Nodes of MBR partitions carry another kind of signature and are passed over. The
                // first node with a GUID ends the walk.
                if (hd->SignatureType == SIGNATURE_TYPE_GUID)
                        return guid_to_uuid_text(hd->Signature);
        }

        return disk_get_part_uuid_eltorito(dp);
}

/* The El Torito node of dp: EFI_NOT_FOUND when there is none (or it is too short for its
 * record), EFI_INVALID_PARAMETER when the walk met a node too short to step past. */
static EFI_STATUS find_eltorito_node(const EFI_DEVICE_PATH *dp, const CDROM_DEVICE_PATH **ret) {
        // A broken path and a missing node both give NULL, so here sound is needed to tell them
        // apart: the caller logs the missing node only.
        bool sound;
        const EFI_DEVICE_PATH *node = last_media_node(dp, MEDIA_CDROM_DP, &sound);
        if (!sound)
                return EFI_INVALID_PARAMETER;
        if (!node || node->Length < sizeof(CDROM_DEVICE_PATH))
                return EFI_NOT_FOUND;
        *ret = reinterpret_cast<const CDROM_DEVICE_PATH *>(node);
        return EFI_SUCCESS;
}

/* The disk that holds the El Torito node of dp, connected, with its block I/O protocol. On
 * failure *ret_failed names the step that failed. */
static EFI_STATUS locate_eltorito_disk(const EFI_DEVICE_PATH *dp, const EFI_DEVICE_PATH *node,
                                       EFI_HANDLE *ret_disk, EFI_BLOCK_IO_PROTOCOL **ret_block_io,
                                       const char **ret_failed) {
        // The caller may read *ret_failed only after an error, as success leaves it unwritten.
        EFI_STATUS err = locate_disk(dp, node, ret_disk);
        if (err != EFI_SUCCESS) {
                *ret_failed = "Failed to locate disk device for El Torito boot";
                return err;
        }
        err = handle_protocol(*ret_disk, ret_block_io);
        if (err != EFI_SUCCESS)
                *ret_failed = "Failed to get block I/O protocol for El Torito disk";
        return err;
}

/* The ESP entry of the GPT (read at sector_size) that starts where the El Torito image does,
 * at cdrom->PartitionStart blocks of the media's block size: EFI_BAD_BUFFER_SIZE when that
 * offset does not fit in 64 bits, EFI_NOT_FOUND when no ESP starts there. */
static EFI_STATUS find_eltorito_esp(const void *entries, const GptHeader *h, uint32_t sector_size,
                                    const CDROM_DEVICE_PATH *cdrom, const EFI_BLOCK_IO_MEDIA *media,
                                    const GptPartitionEntry **ret) {
        uint64_t start;
        // The boot image's start and the GPT's blocks may count in different units, so both are
        // turned into bytes. Start 100 with 2048-byte blocks is byte 204800, which matches an ESP
        // at LBA 400 with 512-byte sectors.
        if (__builtin_mul_overflow(cdrom->PartitionStart, (uint64_t) media->BlockSize, &start))
                return EFI_BAD_BUFFER_SIZE;

        for (size_t i = 0; i < h->NumberOfPartitionEntries; i++) {
                const GptPartitionEntry *e = gpt_entry(entries, h, i);
                uint64_t entry_start;
                // An entry whose own offset overflows cannot match and is skipped, whereas an
                // overflow of the image's start above ends the search. Type and start must both
                // fit, so a second ESP elsewhere on the disk is not taken.
                if (efi_guid_equal(e->PartitionTypeGUID, EFI_SYSTEM_PARTITION_GUID) &&
                    !__builtin_mul_overflow(e->StartingLBA, (uint64_t) sector_size, &entry_start) &&
                    entry_start == start) {
                        *ret = e;
                        return EFI_SUCCESS;
                }
        }
        return EFI_NOT_FOUND;
}

// Finds the partition UUID for an El Torito boot, whose device path node gives only the image's
// position. It reaches the disk, finds a valid GPT by trying sector sizes, and takes the ESP that
// starts at the same byte. Every failure gives NULL, as the UUID is optional information. dp must
// not be NULL.
CHAR16 *disk_get_part_uuid_eltorito(const EFI_DEVICE_PATH *dp) {
        assert(dp);

        const CDROM_DEVICE_PATH *cdrom;
        EFI_STATUS err = find_eltorito_node(dp, &cdrom);
        if (err != EFI_SUCCESS) {
                if (err == EFI_NOT_FOUND)
                        log_debug("No El Torito device path node found.");
                return nullptr;
        }

        EFI_HANDLE disk;
        EFI_BLOCK_IO_PROTOCOL *block_io;
        const char *failed;
        err = locate_eltorito_disk(dp, &cdrom->Header, &disk, &block_io, &failed);
        if (err != EFI_SUCCESS) {
                log_debug_status(err, "%s: %m", failed);
                return nullptr;
        }

        const EFI_BLOCK_IO_MEDIA *media = block_io->Media;
        // As in find_device(), the handle must be the whole disk and the medium large enough for a
        // header and entries.
        if (media->LogicalPartition || !media->MediaPresent || media->LastBlock < 2) {
                log_debug("El Torito disk has unsuitable media (partition=%ls, present=%ls, lastblock=%lu).",
                          media->LogicalPartition ? u"yes" : u"no",
                          media->MediaPresent ? u"yes" : u"no", media->LastBlock);
                return nullptr;
        }
        if (!ISPOWEROF2(media->BlockSize) || media->BlockSize < 512 || media->BlockSize > 4096) {
                log_debug("Unexpected El Torito block size %u, skipping.", media->BlockSize);
                return nullptr;
        }

        EFI_DISK_IO_PROTOCOL *disk_io;
        err = handle_protocol(disk, &disk_io);
        if (err != EFI_SUCCESS) {
                log_debug_status(err, "Failed to get disk I/O protocol for El Torito disk: %m");
                return nullptr;
        }

        /* The medium's GPT may be laid out for another sector size than the device's blocks:
         * try each, the primary copy and then the backup it names, until one validates. */
        static const uint32_t sector_sizes[] = { 512, 1024, 2048, 4096 };
        GptHeaderBlock header;
        PoolPtr<void> entries;
        // 0 stands for no table found yet; setting it also ends the loop, so header and entries
        // stay those of the copy that validated.
        uint32_t sector_size = 0;
        for (size_t i = 0; i < ELEMENTSOF(sector_sizes) && sector_size == 0; i++) {
                uint32_t s = sector_sizes[i];
                EFI_LBA alternate = 0;
                // The sector size sets where block 1 is looked for: byte 512, 1024, 2048 or 4096
                // in turn. MediaId still comes from the device, as only the offsets depend on the
                // guess.
                err = read_gpt_entries(disk_io, media->MediaId, s, 1, &alternate, header.bytes,
                                       entries.out());
                // EFI_NOT_FOUND is the normal answer for a wrong sector size, so only other
                // failures are worth a message here.
                if (err != EFI_SUCCESS && err != EFI_NOT_FOUND)
                        log_debug_status(err, "Failed to read primary GPT header at sector size %u, ignoring: %m", s);
                // The backup's block number is counted in the same assumed sector size. If the
                // primary gave no number, err keeps its failure and the next size is tried.
                if (err != EFI_SUCCESS && alternate != 0) {
                        err = read_gpt_entries(disk_io, media->MediaId, s, alternate, nullptr,
                                               header.bytes, entries.out());
                        if (err != EFI_SUCCESS && err != EFI_NOT_FOUND)
                                log_debug_status(err, "Failed to read backup GPT header at sector size %u, ignoring: %m", s);
                }
                if (err == EFI_SUCCESS)
                        sector_size = s;
        }
        if (sector_size == 0) {
                log_debug("No valid GPT found on El Torito disk at any sector size.");
                return nullptr;
        }

        log_debug("Found GPT on El Torito disk with sector size %u, %u partition entries.",
                  sector_size, header.header.NumberOfPartitionEntries);

        const GptPartitionEntry *esp;
        // The search uses the sector size that validated for the GPT side and the medium's block
        // size for the image's start; mixing them up would compare unrelated offsets.
        err = find_eltorito_esp(entries.get(), &header.header, sector_size, cdrom, media, &esp);
        if (err == EFI_SUCCESS)
                return guid_to_uuid_text(&esp->UniquePartitionGUID);
        if (err == EFI_BAD_BUFFER_SIZE)
                log_debug("El Torito start offset overflow.");
        else
                log_debug("No ESP partition matches El Torito start offset %lu (block size %u).",
                          cdrom->PartitionStart, media->BlockSize);
        return nullptr;
}

} /* namespace zl */
