/*
 * Keeps the random-seed entry of the fake firmware's configuration tables, whose bytes sit in one
 * pool block: a 4-byte size, then the seed. Installing points an entry already there at the new
 * block or appends a fresh entry, and reading finds the entry by its GUID and takes the length
 * from the stored size. A pool block is wiped before it is freed, so a watch on freed memory finds
 * no seed that these helpers themselves gave back.
 */
#include "helpers/seed-table.h"

#include <cstring>

#include "boot/random-seed.h"

namespace testhelp {

using namespace zl;

void *install_seed_table(fake::Firmware &fw, const std::vector<uint8_t> &seed,
                         std::optional<uint32_t> size_field) {
        void *mem = nullptr;
        if (fw.bs.AllocatePool(EfiACPIReclaimMemory, 4 + seed.size(), &mem) != EFI_SUCCESS)
                return nullptr;
        // The override changes just the stored number: a 32-byte seed with size_field 16 still
        // takes a 36-byte block.
        uint32_t size = size_field ? *size_field : uint32_t(seed.size());
        std::memcpy(mem, &size, 4);
        if (!seed.empty())
                std::memcpy(static_cast<uint8_t *>(mem) + 4, seed.data(), seed.size());
        for (auto &t : fw.config_tables)
                if (efi_guid_equal(t.VendorGuid, LINUX_RANDOM_SEED_TABLE_GUID)) {
                        /* The replaced table is the firmware's to release, wiped. */
                        auto old = fw.pool.find(t.VendorTable);
                        if (old != fw.pool.end()) {
                                std::memset(t.VendorTable, 0, old->second.size);
                                fw.bs.FreePool(t.VendorTable);
                        }
                        t.VendorTable = mem;
                        return mem;
                }
        fw.config_tables.push_back({ LINUX_RANDOM_SEED_TABLE_GUID, mem });
        fw.sync_config_tables();
        return mem;
}

void *seed_table_block(fake::Firmware &fw) {
        for (auto &t : fw.config_tables)
                if (efi_guid_equal(t.VendorGuid, LINUX_RANDOM_SEED_TABLE_GUID))
                        return t.VendorTable;
        return nullptr;
}

std::optional<std::vector<uint8_t>> seed_table(fake::Firmware &fw) {
        auto *t = static_cast<const LinuxRandomSeedTable *>(seed_table_block(fw));
        if (!t)
                return std::nullopt;
        // The stored size must not exceed the seed bytes in the block, as it alone bounds this
        // copy.
        return std::vector<uint8_t>(t->seed, t->seed + t->size);
}

void release_config_tables(fake::Firmware &fw) {
        /* Wiped first: a freed-memory watch is to see only what the code under test gave
         * back. */
        for (auto &t : fw.config_tables) {
                auto it = fw.pool.find(t.VendorTable);
                if (it == fw.pool.end())
                        continue;
                std::memset(t.VendorTable, 0, it->second.size);
                fw.bs.FreePool(t.VendorTable);
        }
        fw.config_tables.clear();
        fw.sync_config_tables();
}

} /* namespace testhelp */
