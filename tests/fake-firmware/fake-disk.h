/* Simulated disks for host tests: EFI_BLOCK_IO_PROTOCOL and EFI_DISK_IO_PROTOCOL over an
 * in-memory image, a writer of a real GUID Partition Table (protective MBR, primary and
 * backup header, both entry arrays, CRC-32s), and partitions exposed as handles with their
 * device paths (the disk's path and a hard-drive node), their own block I/O and, when asked,
 * a file system of fake-files.h.
 *
 * Failure injection names: "DiskIo.ReadDisk", "BlockIo.ReadBlocks", "ConnectController". */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boot/efi-disk.h"
#include "fake-device-path.h"
#include "fake-files.h"

namespace fake {

class Firmware;

/* The CRC-32 of the UEFI specification (the ISO-HDLC one: reflected 0x04C11DB7, initial and
 * final XOR with all ones), as CalculateCrc32 computes it. */
uint32_t crc32(const void *data, size_t size);

struct GptPartition {
        zl::EFI_GUID type;
        zl::EFI_GUID unique;
        uint64_t first_lba;
        uint64_t last_lba; /* inclusive */
        std::u16string name;
};

/* How write_gpt() lays the table out. */
struct GptLayout {
        uint32_t sector_size = 0; /* 0: the disk's block size */
        uint32_t entry_count = 128;
        uint32_t entry_size = 128;
};

class Disk {
public:
        /* The protocol records; each starts with its protocol, so that This leads back to it. */
        struct BlockIoRecord;
        struct DiskIoRecord;

private:
        /* First, so that they exist before media refers into them. */
        std::vector<std::unique_ptr<BlockIoRecord>> block_ios_;
        std::unique_ptr<DiskIoRecord> disk_io_;

public:
        /* A disk of n_blocks blocks on a new handle whose device path is path (without its end
         * node), with block I/O, disk I/O and that path installed. The destructor removes the
         * disk's and its partitions' handles from the firmware again. */
        Disk(Firmware &fw, uint32_t block_size, uint64_t n_blocks, const DevicePath &path);
        ~Disk();
        Disk(const Disk &) = delete;
        Disk &operator=(const Disk &) = delete;

        zl::EFI_HANDLE handle;
        std::vector<uint8_t> data;
        zl::EFI_BLOCK_IO_MEDIA &media; /* the whole disk's media record, changeable */
        DevicePath path;

        /* Every ReadDisk call (offset, size), in order. */
        std::vector<std::pair<uint64_t, size_t>> reads;

        /* Writes a protective MBR and a GPT: the primary header at LBA 1 and its entries from
         * LBA 2, the backup entries before the last sector and the backup header in it. */
        void write_gpt(const std::vector<GptPartition> &partitions, GptLayout layout = {});
        uint32_t sector_size() const { return sector_size_; }
        uint64_t last_lba() const { return data.size() / sector_size_ - 1; }
        /* The header at lba, changed by change and written back, with its CRC recomputed
         * unless keep_crc. */
        void update_header(uint64_t lba, const std::function<void(zl::GptHeader &)> &change,
                           bool keep_crc = false);
        zl::GptHeader header(uint64_t lba) const;
        /* Flips one byte of the entry array that the header at lba points to. */
        void damage_entries(uint64_t lba);

        /* A handle for partition index (of the last write_gpt()): the disk's path, a hard-drive
         * node and an end node, its own block I/O (a logical partition) and, when with_volume,
         * a new file system, which is returned. */
        zl::EFI_HANDLE add_partition_handle(size_t index);
        FileSystem &add_partition_volume(size_t index);
        /* That handle's device path with its end node. */
        std::vector<uint8_t> partition_path(size_t index) const;

private:
        static BlockIoRecord *new_block_io(Disk *d, uint32_t block_size, uint64_t first,
                                           uint64_t n_blocks, bool logical);
        static zl::EFI_BLOCK_IO_MEDIA &first_media(Disk *d, uint32_t block_size, uint64_t n_blocks);
        Firmware &fw_;
        uint32_t sector_size_;
        std::vector<GptPartition> partitions_;
        std::vector<zl::EFI_HANDLE> own_handles_;
};

} /* namespace fake */
