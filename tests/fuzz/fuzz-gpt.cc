/* Arbitrary bytes as a disk: the first byte picks the block size, the rest is the medium. The
 * GPT reader at the primary and the last block, the partition lookup through a hard-drive
 * node, the partition UUID and the El Torito lookup through a CD-ROM node all run over it.
 * Nothing may be left allocated afterwards. */
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fake-disk.h"
#include "fake-firmware.h"

#include "boot/device-path-util.h"
#include "boot/efi-log.h"
#include "boot/part-discovery.h"
#include "boot/util.h"
#include "fuzz-check.h"

using namespace zl;

// Builds a fake disk from the input and runs the GPT reader, find_device() and
// disk_get_part_uuid() against it. One firmware object serves all inputs, so each run must remove
// its handles and free its pool blocks before the final check. The disk lives in an inner scope
// and is gone by then.
static const uint32_t block_sizes[] = { 512, 1024, 2048, 4096, 520 };

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        static fake::Firmware *fw = [] {
                auto *f = new fake::Firmware();
                f->install_globals();
                return f;
        }();
        if (size < 1)
                return 0;
        log_max_level = LOG_DEBUG;

        uint32_t block_size = block_sizes[data[0] % 5];
        // Rounds up to whole blocks: 513 medium bytes at block size 512 give 2 blocks. A one-byte
        // input gives 0, which is raised to 1 so that n_blocks - 1 below cannot wrap.
        uint64_t n_blocks = (size - 1 + block_size - 1) / block_size;
        if (n_blocks == 0)
                n_blocks = 1;
        {
                fake::DevicePath disk_path = fake::DevicePath().pci_root(0).pci(1, 0);
                fake::Disk disk(*fw, block_size, n_blocks, disk_path);
                std::memcpy(disk.data.data(), data + 1, size - 1);

                auto *disk_io = static_cast<EFI_DISK_IO_PROTOCOL *>(
                                fw->find_protocol(disk.handle, EFI_DISK_IO_PROTOCOL_GUID));
                // On a one-block disk the second address is 0; on a two-block disk both are 1.
                for (EFI_LBA lba : { EFI_LBA(1), EFI_LBA(n_blocks - 1) }) {
                        uint8_t header[GPT_HEADER_BLOCK_SIZE];
                        void *entries = nullptr;
                        EFI_LBA alternate = 0;
                        if (read_gpt_entries(disk_io, disk.media.MediaId, block_size, lba, &alternate,
                                             header, &entries) == EFI_SUCCESS) {
                                GptHeader h;
                                std::memcpy(&h, header, sizeof(h));
                                check(h.NumberOfPartitionEntries >= 1 &&
                                      h.NumberOfPartitionEntries <= GPT_PARTITION_ENTRIES_MAX);
                                // at() throws unless entries is a recorded pool block. Widening to
                                // size_t first keeps the product from wrapping at 32 bits.
                                check(fw->pool.at(entries).size ==
                                      size_t(h.NumberOfPartitionEntries) * h.SizeOfPartitionEntry);
                                pool_free(entries);
                        }
                }

                EFI_GUID any = {};
                EFI_HANDLE part = fw->new_handle();
                fw->set_device_path(part, fake::DevicePath(disk_path).hard_drive_gpt(1, 34, 100, any).end());
                EFI_DEVICE_PATH *found = nullptr;
                if (find_device(&EFI_SYSTEM_PARTITION_GUID, part, &found) == EFI_SUCCESS) {
                        // The result must be the disk's own nodes, one hard-drive node and a
                        // 4-byte end node.
                        check(device_path_size(found) == disk_path.bytes.size() + sizeof(HARDDRIVE_DEVICE_PATH) + 4);
                        pool_free(found);
                }

                uint8_t cd[20] = {};
                // The low byte of the little-endian start, after the 4-byte boot entry. The same
                // input byte picks the block size: 7 means 2048-byte blocks and start 7.
                cd[4] = data[0]; /* PartitionStart */
                EFI_HANDLE cdrom = fw->new_handle();
                fw->set_device_path(cdrom, fake::DevicePath(disk_path)
                                                   .node(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP,
                                                         std::vector<uint8_t>(cd, cd + sizeof(cd)))
                                                   .end());
                CHAR16 *uuid = disk_get_part_uuid(cdrom);
                // 32 hex digits and 4 hyphens.
                if (uuid)
                        check(fake::to_utf8(uuid).size() == 36);
                pool_free(uuid);

                // The firmware outlives this input, so handles left here would pile up and be seen
                // by later runs.
                fw->remove_handle(part);
                fw->remove_handle(cdrom);
        }
        fw->clear_console();
        check(fw->pool.empty());
        return 0;
}
