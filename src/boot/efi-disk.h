/* Disks: the block and disk I/O protocols, the GUID Partition Table records and the CD-ROM
 * media node, written from the published UEFI specification. */
#pragma once

#include "efi.h"

namespace zl {

using EFI_LBA = uint64_t;

constexpr EFI_GUID EFI_BLOCK_IO_PROTOCOL_GUID = {
        0x964e5b21, 0x6459, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };
constexpr EFI_GUID EFI_DISK_IO_PROTOCOL_GUID = {
        0xce345171, 0xba0b, 0x11d2, { 0x8e, 0x4f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };

struct EFI_BLOCK_IO_MEDIA {
        uint32_t MediaId;
        BOOLEAN_BYTE RemovableMedia;
        BOOLEAN_BYTE MediaPresent;
        BOOLEAN_BYTE LogicalPartition;
        BOOLEAN_BYTE ReadOnly;
        BOOLEAN_BYTE WriteCaching;
        uint32_t BlockSize;
        uint32_t IoAlign;
        EFI_LBA LastBlock;
        /* Revision 2 and 3. */
        EFI_LBA LowestAlignedLba;
        uint32_t LogicalBlocksPerPhysicalBlock;
        uint32_t OptimalTransferLengthGranularity;
};
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, MediaPresent) == 5);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LogicalPartition) == 6);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24);
static_assert(sizeof(EFI_BLOCK_IO_MEDIA) == 48);

struct EFI_BLOCK_IO_PROTOCOL {
        static constexpr EFI_GUID guid = EFI_BLOCK_IO_PROTOCOL_GUID;
        uint64_t Revision;
        EFI_BLOCK_IO_MEDIA *Media;
        EFI_STATUS (*Reset)(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification);
        EFI_STATUS (*ReadBlocks)(EFI_BLOCK_IO_PROTOCOL *This, uint32_t MediaId, EFI_LBA Lba,
                                 size_t BufferSize, void *Buffer);
        EFI_STATUS (*WriteBlocks)(EFI_BLOCK_IO_PROTOCOL *This, uint32_t MediaId, EFI_LBA Lba,
                                  size_t BufferSize, const void *Buffer);
        EFI_STATUS (*FlushBlocks)(EFI_BLOCK_IO_PROTOCOL *This);
};
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, Media) == 8);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, ReadBlocks) == 24);
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 48);

struct EFI_DISK_IO_PROTOCOL {
        static constexpr EFI_GUID guid = EFI_DISK_IO_PROTOCOL_GUID;
        uint64_t Revision;
        EFI_STATUS (*ReadDisk)(EFI_DISK_IO_PROTOCOL *This, uint32_t MediaId, uint64_t Offset,
                               size_t BufferSize, void *Buffer);
        EFI_STATUS (*WriteDisk)(EFI_DISK_IO_PROTOCOL *This, uint32_t MediaId, uint64_t Offset,
                                size_t BufferSize, const void *Buffer);
};
static_assert(offsetof(EFI_DISK_IO_PROTOCOL, ReadDisk) == 8);
static_assert(sizeof(EFI_DISK_IO_PROTOCOL) == 24);

/* The GPT header, the first 92 bytes of its block; all fields little-endian. Packed: the
 * record ends on a 4-byte field, and its size is the HeaderSize minimum. */
struct GptHeader {
        uint8_t Signature[8]; /* "EFI PART" */
        uint32_t Revision;
        uint32_t HeaderSize;
        uint32_t HeaderCRC32;
        uint32_t Reserved;
        EFI_LBA MyLBA;
        EFI_LBA AlternateLBA;
        EFI_LBA FirstUsableLBA;
        EFI_LBA LastUsableLBA;
        EFI_GUID DiskGUID;
        EFI_LBA PartitionEntryLBA;
        uint32_t NumberOfPartitionEntries;
        uint32_t SizeOfPartitionEntry;
        uint32_t PartitionEntryArrayCRC32;
} __attribute__((packed));
static_assert(offsetof(GptHeader, HeaderCRC32) == 16);
static_assert(offsetof(GptHeader, MyLBA) == 24);
static_assert(offsetof(GptHeader, AlternateLBA) == 32);
static_assert(offsetof(GptHeader, DiskGUID) == 56);
static_assert(offsetof(GptHeader, PartitionEntryLBA) == 72);
static_assert(offsetof(GptHeader, NumberOfPartitionEntries) == 80);
static_assert(offsetof(GptHeader, SizeOfPartitionEntry) == 84);
static_assert(offsetof(GptHeader, PartitionEntryArrayCRC32) == 88);
static_assert(sizeof(GptHeader) == 92);

constexpr uint32_t GPT_HEADER_REVISION = 0x00010000;
/* The header is read as one 512-byte block, whatever the device's block size. */
constexpr size_t GPT_HEADER_BLOCK_SIZE = 512;

/* A GPT partition entry; entries lie SizeOfPartitionEntry bytes apart. */
struct GptPartitionEntry {
        EFI_GUID PartitionTypeGUID;
        EFI_GUID UniquePartitionGUID;
        EFI_LBA StartingLBA;
        EFI_LBA EndingLBA; /* inclusive */
        uint64_t Attributes;
        CHAR16 PartitionName[36];
};
static_assert(offsetof(GptPartitionEntry, StartingLBA) == 32);
static_assert(offsetof(GptPartitionEntry, EndingLBA) == 40);
static_assert(sizeof(GptPartitionEntry) == 128);

/* The partition type of an EFI system partition. */
constexpr EFI_GUID EFI_SYSTEM_PARTITION_GUID = {
        0xc12a7328, 0xf81f, 0x11d2, { 0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b } };

/* The media node of an El Torito boot image on a CD-ROM; PartitionStart is in blocks of the
 * device. */
struct CDROM_DEVICE_PATH {
        EFI_DEVICE_PATH Header;
        uint32_t BootEntry;
        uint64_t PartitionStart;
        uint64_t PartitionSize;
} __attribute__((packed));
static_assert(offsetof(CDROM_DEVICE_PATH, PartitionStart) == 8);
static_assert(sizeof(CDROM_DEVICE_PATH) == 24);

} /* namespace zl */
