/* The in-memory disks behind EFI_BLOCK_IO_PROTOCOL and EFI_DISK_IO_PROTOCOL, and the GPT
 * writer. */
#include "fake-disk.h"

#include <cstring>
#include <stdexcept>

#include "fake-firmware.h"

namespace fake {

using namespace zl;

// Keeps a disk as one byte vector and serves it through block I/O and disk I/O. The constructor
// sets up the whole-disk handle, and the functions in DiskServices cast the protocol pointer back
// to the record that leads to the disk. write_gpt() lays out the partition table and stores the
// partitions and sector size, so it has to run before the methods that take a partition index.
uint32_t crc32(const void *data, size_t size) {
        uint32_t c = 0xFFFFFFFF;
        const uint8_t *p = static_cast<const uint8_t *>(data);
        for (size_t i = 0; i < size; i++) {
                c ^= p[i];
                // The negated low bit is a mask of all ones or all zeros, so the polynomial is
                // mixed in only when the bit shifted out was 1.
                for (int k = 0; k < 8; k++)
                        c = (c >> 1) ^ (0xEDB88320 & -(c & 1));
        }
        return ~c;
}

/* The protocol records come first, so that This leads back to the record. */
struct Disk::BlockIoRecord {
        EFI_BLOCK_IO_PROTOCOL proto;
        EFI_BLOCK_IO_MEDIA media;
        Disk *disk;
        // Where block 0 of this record lies on the disk: 0 for the whole disk, the partition's
        // start for a partition.
        uint64_t first_block;
};

struct Disk::DiskIoRecord {
        EFI_DISK_IO_PROTOCOL proto;
        Disk *disk;
};

struct DiskServices {
        static EFI_STATUS read_disk(EFI_DISK_IO_PROTOCOL *This, uint32_t media_id, uint64_t offset,
                                    size_t size, void *buffer) {
                EFI_STATUS inj = Firmware::current().injected("DiskIo.ReadDisk");
                if (inj != EFI_SUCCESS)
                        return inj;
                Disk *d = reinterpret_cast<Disk::DiskIoRecord *>(This)->disk;
                // Noted before the checks below, so refused reads are listed; reads that fail by
                // injection are not.
                d->reads.push_back({ offset, size });
                if (media_id != d->media.MediaId)
                        return EFI_MEDIA_CHANGED;
                if (!d->media.MediaPresent)
                        return EFI_NO_MEDIA;
                // Compares by subtraction so that offset + size cannot overflow. On a disk of 1000
                // bytes, offset 900 allows up to 100 bytes.
                if (!buffer || offset > d->data.size() || size > d->data.size() - offset)
                        return EFI_INVALID_PARAMETER;
                std::memcpy(buffer, d->data.data() + offset, size);
                return EFI_SUCCESS;
        }
        static EFI_STATUS write_disk(EFI_DISK_IO_PROTOCOL *, uint32_t, uint64_t, size_t, const void *) {
                return EFI_WRITE_PROTECTED;
        }
        static EFI_STATUS read_blocks(EFI_BLOCK_IO_PROTOCOL *This, uint32_t media_id, EFI_LBA lba,
                                      size_t size, void *buffer) {
                EFI_STATUS inj = Firmware::current().injected("BlockIo.ReadBlocks");
                if (inj != EFI_SUCCESS)
                        return inj;
                auto *r = reinterpret_cast<Disk::BlockIoRecord *>(This);
                if (media_id != r->media.MediaId)
                        return EFI_MEDIA_CHANGED;
                uint32_t bs = r->media.BlockSize;
                if (size % bs != 0)
                        return EFI_BAD_BUFFER_SIZE;
                // LastBlock is inclusive, hence the + 1: with LastBlock 99, a read at block 98 may
                // cover 2 blocks. Checking lba first keeps the subtraction from wrapping.
                if (!buffer || lba > r->media.LastBlock || size / bs > r->media.LastBlock - lba + 1)
                        return EFI_INVALID_PARAMETER;
                // The caller counts blocks from the start of its own record, so first_block is
                // added to reach the place on the disk.
                std::memcpy(buffer, r->disk->data.data() + (r->first_block + lba) * bs, size);
                return EFI_SUCCESS;
        }
        static EFI_STATUS write_blocks(EFI_BLOCK_IO_PROTOCOL *, uint32_t, EFI_LBA, size_t, const void *) {
                return EFI_WRITE_PROTECTED;
        }
        static EFI_STATUS reset(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
        static EFI_STATUS flush_blocks(EFI_BLOCK_IO_PROTOCOL *) { return EFI_SUCCESS; }

        static EFI_STATUS connect_controller(EFI_HANDLE, EFI_HANDLE *, EFI_DEVICE_PATH *, BOOLEAN) {
                return Firmware::current().injected("ConnectController");
        }
};

// first_media() already pushes into block_ios_ while the initializer list runs, so that member
// must be declared before media.
Disk::Disk(Firmware &fw, uint32_t block_size, uint64_t n_blocks, const DevicePath &p)
        : handle(fw.new_handle()), data(block_size * n_blocks, 0),
          media(first_media(this, block_size, n_blocks)),
          path(p), fw_(fw), sector_size_(block_size) {
        disk_io_ = std::make_unique<DiskIoRecord>();
        disk_io_->proto.Revision = 0x00010000;
        disk_io_->proto.ReadDisk = DiskServices::read_disk;
        disk_io_->proto.WriteDisk = DiskServices::write_disk;
        disk_io_->disk = this;

        own_handles_.push_back(handle);
        fw.set_device_path(handle, path.end());
        fw.install_protocol(handle, EFI_BLOCK_IO_PROTOCOL_GUID, &block_ios_.front()->proto);
        fw.install_protocol(handle, EFI_DISK_IO_PROTOCOL_GUID, &disk_io_->proto);
        // Filled in only when empty, so a ConnectController that is already there stays.
        if (!fw.bs.ConnectController)
                fw.bs.ConnectController = DiskServices::connect_controller;
}

Disk::~Disk() {
        // The protocols on these handles point into records the disk owns, so the handles go
        // before the members are freed.
        for (EFI_HANDLE h : own_handles_)
                fw_.remove_handle(h);
}

EFI_BLOCK_IO_MEDIA &Disk::first_media(Disk *d, uint32_t block_size, uint64_t n_blocks) {
        // Each record is allocated on its own, so its address stays valid for the installed
        // protocols when the vector grows.
        d->block_ios_.push_back(std::unique_ptr<BlockIoRecord>(
                        new_block_io(d, block_size, 0, n_blocks, false)));
        return d->block_ios_.back()->media;
}

Disk::BlockIoRecord *Disk::new_block_io(Disk *d, uint32_t block_size, uint64_t first,
                                        uint64_t n_blocks, bool logical) {
        auto *r = new Disk::BlockIoRecord{};
        r->proto.Revision = 0x00020001;
        // Points into the same record, which therefore must not be copied or moved.
        r->proto.Media = &r->media;
        r->proto.Reset = DiskServices::reset;
        r->proto.ReadBlocks = DiskServices::read_blocks;
        r->proto.WriteBlocks = DiskServices::write_blocks;
        r->proto.FlushBlocks = DiskServices::flush_blocks;
        r->media.MediaId = 1;
        r->media.MediaPresent = true;
        r->media.LogicalPartition = logical;
        r->media.BlockSize = block_size;
        r->media.IoAlign = 1;
        // n_blocks must be at least 1, as 0 would wrap around.
        r->media.LastBlock = n_blocks - 1;
        r->disk = d;
        r->first_block = first;
        return r;
}

static void put(std::vector<uint8_t> &v, size_t off, const void *p, size_t n) {
        if (off + n > v.size())
                throw std::logic_error("GPT does not fit the disk");
        std::memcpy(v.data() + off, p, n);
}

void Disk::write_gpt(const std::vector<GptPartition> &partitions, GptLayout layout) {
        // A layout may use a sector size other than the device's block size; 0 means the block
        // size.
        uint32_t s = layout.sector_size ? layout.sector_size : media.BlockSize;
        sector_size_ = s;
        partitions_ = partitions;
        // Clears the whole disk, so partition contents have to be written after this call.
        std::fill(data.begin(), data.end(), 0);

        /* The protective MBR: one partition of type 0xEE over the disk. */
        uint8_t mbr[512] = {};
        mbr[446 + 4] = 0xEE;
        // The field has 32 bits, so a larger count is capped at 0xFFFFFFFF.
        uint32_t mbr_first = 1, mbr_count = uint32_t(std::min<uint64_t>(last_lba(), 0xFFFFFFFF));
        std::memcpy(mbr + 446 + 8, &mbr_first, 4);
        std::memcpy(mbr + 446 + 12, &mbr_count, 4);
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        put(data, 0, mbr, sizeof(mbr));

        std::vector<uint8_t> entries(size_t(layout.entry_count) * layout.entry_size, 0);
        // Partitions beyond entry_count get no entry on the disk, though partitions_ still holds
        // them.
        for (size_t i = 0; i < partitions.size() && i < layout.entry_count; i++) {
                GptPartitionEntry e{};
                e.PartitionTypeGUID = partitions[i].type;
                e.UniquePartitionGUID = partitions[i].unique;
                e.StartingLBA = partitions[i].first_lba;
                e.EndingLBA = partitions[i].last_lba;
                // Names are cut at 36 units; a name of that length has no NUL, and shorter ones
                // end in the zeros of the fresh entry.
                for (size_t k = 0; k < partitions[i].name.size() && k < 36; k++)
                        e.PartitionName[k] = partitions[i].name[k];
                // With entries smaller than the record the tail is cut off, and with larger ones
                // the rest stays zero.
                std::memcpy(entries.data() + i * layout.entry_size, &e,
                            std::min<size_t>(sizeof(e), layout.entry_size));
        }
        // Rounded up to whole sectors: 128 entries of 128 bytes are 16384 bytes, 32 sectors of 512
        // or 4 of 4096.
        uint64_t entry_sectors = (entries.size() + s - 1) / s;
        uint64_t last = last_lba();

        GptHeader h{};
        std::memcpy(h.Signature, "EFI PART", 8);
        h.Revision = GPT_HEADER_REVISION;
        h.HeaderSize = sizeof(GptHeader);
        // The MBR, the header and the entries come before the usable range, and the backup entries
        // and header after it. With 32 entry sectors and a last LBA of 2047, it runs from 34 to
        // 2014, and the backup entries start at 2015.
        h.FirstUsableLBA = 2 + entry_sectors;
        h.LastUsableLBA = last - entry_sectors - 1;
        h.DiskGUID = { 0x5a6b7c8d, 0x1234, 0x4321, { 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07 } };
        h.NumberOfPartitionEntries = layout.entry_count;
        h.SizeOfPartitionEntry = layout.entry_size;
        h.PartitionEntryArrayCRC32 = crc32(entries.data(), entries.size());

        GptHeader primary = h, backup = h;
        primary.MyLBA = 1;
        primary.AlternateLBA = last;
        primary.PartitionEntryLBA = 2;
        backup.MyLBA = last;
        backup.AlternateLBA = 1;
        backup.PartitionEntryLBA = last - entry_sectors;
        for (GptHeader *x : { &primary, &backup }) {
                // The CRC covers its own field, which has to be zero while it is computed. The two
                // headers differ in their LBAs, so each needs its own CRC.
                x->HeaderCRC32 = 0;
                x->HeaderCRC32 = crc32(x, sizeof(*x));
                put(data, x->MyLBA * s, x, sizeof(*x));
                put(data, x->PartitionEntryLBA * s, entries.data(), entries.size());
        }
}

// lba counts in the sector size of the last write_gpt(); 1 is the primary header. It is not
// checked, so it must lie on the disk.
GptHeader Disk::header(uint64_t lba) const {
        GptHeader h;
        std::memcpy(&h, data.data() + lba * sector_size_, sizeof(h));
        return h;
}

void Disk::update_header(uint64_t lba, const std::function<void(GptHeader &)> &change,
                         bool keep_crc) {
        /* The CRC covers HeaderSize bytes of the block, which may reach past the record. */
        GptHeader h = header(lba);
        change(h);
        uint8_t *block = data.data() + lba * sector_size_;
        std::memcpy(block, &h, sizeof(h));
        // With keep_crc the field stays as change() left it, so a test can have a header whose CRC
        // no longer fits.
        if (!keep_crc) {
                uint32_t zero = 0;
                std::memcpy(block + offsetof(GptHeader, HeaderCRC32), &zero, 4);
                // Uses the HeaderSize that change() may just have set, capped at 512 bytes.
                uint32_t crc = crc32(block, std::min<size_t>(h.HeaderSize, 512));
                std::memcpy(block + offsetof(GptHeader, HeaderCRC32), &crc, 4);
        }
}

void Disk::damage_entries(uint64_t lba) {
        GptHeader h = header(lba);
        // Flips one bit in the entry array this header points to and leaves the header alone, so
        // the stored array CRC no longer matches. With 128-byte entries, byte 40 is the low byte
        // of the first entry's EndingLBA.
        data[h.PartitionEntryLBA * sector_size_ + 40] ^= 0x01;
}

std::vector<uint8_t> Disk::partition_path(size_t index) const {
        const GptPartition &p = partitions_.at(index);
        DevicePath dp = path;
        // Partition numbers start at 1 while index starts at 0. last_lba is inclusive, so LBAs
        // 2048 to 4095 make a size of 2048.
        dp.hard_drive_gpt(uint32_t(index + 1), p.first_lba, p.last_lba - p.first_lba + 1, p.unique);
        return dp.end();
}

EFI_HANDLE Disk::add_partition_handle(size_t index) {
        const GptPartition &p = partitions_.at(index);
        uint32_t bs = media.BlockSize;
        // Converts GPT sectors to device blocks: with 2048-byte sectors on 512-byte blocks, LBA 34
        // becomes block 136.
        uint64_t first = p.first_lba * sector_size_ / bs;
        uint64_t n = (p.last_lba - p.first_lba + 1) * sector_size_ / bs;
        block_ios_.push_back(std::unique_ptr<BlockIoRecord>(new_block_io(this, bs, first, n, true)));
        EFI_HANDLE h = fw_.new_handle();
        own_handles_.push_back(h);
        fw_.set_device_path(h, partition_path(index));
        fw_.install_protocol(h, EFI_BLOCK_IO_PROTOCOL_GUID, &block_ios_.back()->proto);
        return h;
}

FileSystem &Disk::add_partition_volume(size_t index) {
        // Each call makes a new partition handle, so calling it twice for one index gives two
        // handles.
        return fw_.add_file_system(add_partition_handle(index));
}

} /* namespace fake */
