/* Partitions of the disk the stub was loaded from: reading and validating the GUID Partition
 * Table through the firmware's disk protocols, finding and opening the first partition of a
 * type, and the text of the boot partition's unique GUID (also for an El Torito boot image).
 * Every message is at debug level. */
#pragma once

#include "efi-disk.h"
#include "efi.h"

namespace zl {

/* The largest SizeOfPartitionEntry accepted. The header rules allow any multiple of 128 and
 * the array is allocated as one block; this keeps that block at most 4 MiB, so that a
 * malformed header fails its copy instead of exhausting the pool. */
constexpr uint32_t GPT_PARTITION_ENTRY_SIZE_MAX = 4096;
constexpr uint32_t GPT_PARTITION_ENTRIES_MAX = 1024;

/* Reads and validates the GPT copy whose header lies at lba (in blocks of block_size). On
 * success ret_header holds the 512 bytes read and *ret_entries a new pool block (the caller
 * frees it) of NumberOfPartitionEntries × SizeOfPartitionEntry bytes. *ret_alternate_lba
 * (when asked for) is written as soon as the header block was read, before validation. An
 * invalid header gives EFI_NOT_FOUND, a wrong entry-array CRC EFI_CRC_ERROR, an overflowing
 * offset EFI_INVALID_PARAMETER; read errors come back as they are. */
EFI_STATUS read_gpt_entries(EFI_DISK_IO_PROTOCOL *disk_io, uint32_t media_id, uint32_t block_size,
                            EFI_LBA lba, EFI_LBA *ret_alternate_lba,
                            uint8_t ret_header[GPT_HEADER_BLOCK_SIZE], void **ret_entries);

/* The device path (new, caller frees) of the first partition of type on the disk that holds
 * device: the device's path with its last hard-drive node replaced by one for that partition.
 * EFI_NOT_FOUND without a hard-drive node, for an unusable medium, without a valid GPT or
 * without a partition of that type. */
EFI_STATUS find_device(const EFI_GUID *type, EFI_HANDLE device, EFI_DEVICE_PATH **ret_device_path);

/* The opened root directory (caller closes) of the first partition of type on device's disk,
 * and its handle when ret_partition is given. The first error is returned unchanged. */
EFI_STATUS partition_open(const EFI_GUID *type, EFI_HANDLE device, EFI_HANDLE *ret_partition,
                          EFI_FILE_PROTOCOL **ret_root_dir);

/* The unique GUID of the boot partition as new upper-case text (caller frees), from the first
 * GUID-signed hard-drive node of the device's path, else through the El Torito lookup; NULL
 * when neither gives one. */
CHAR16 *disk_get_part_uuid(EFI_HANDLE device);

/* The unique GUID of the EFI system partition that the El Torito boot image of dp lies at,
 * found in a GPT on the same medium at sector sizes 512, 1024, 2048 and 4096; NULL when there
 * is none. */
CHAR16 *disk_get_part_uuid_eltorito(const EFI_DEVICE_PATH *dp);

} /* namespace zl */
