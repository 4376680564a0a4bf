/*
 * Builds SMBIOS structures byte by byte and publishes them to the firmware under test as
 * configuration tables. The typed builders fill a formatted area and pass it to add(), which
 * numbers the structure and appends it through raw(). install3() and install2() copy the finished
 * bytes, write the copy's address into an entry point and hand that to publish(). The Smbios
 * object owns the copies and mappings, so it must outlive their use, and the firmware must outlive
 * it.
 */
#include "fake-smbios.h"

#include <sys/mman.h>

#include <cstring>
#include <stdexcept>

#include "boot/efi-smbios.h"

namespace fake {

using namespace zl;

std::vector<uint8_t> smbios_structure(uint8_t type, const std::vector<uint8_t> &formatted,
                                      const std::vector<std::string> &strings, uint16_t handle,
                                      std::optional<uint8_t> length) {
        // Only the header's length byte follows the override; the bytes written stay the same. By
        // default four formatted bytes give length 8. The handle is stored low byte first: 0x100
        // becomes 00 01.
        std::vector<uint8_t> b = { type, length.value_or(uint8_t(4 + formatted.size())),
                                   uint8_t(handle), uint8_t(handle >> 8) };
        b.insert(b.end(), formatted.begin(), formatted.end());
        // { "A", "BC" } becomes 41 00 42 43 00, and the final zero closes the set. An empty string
        // would look like the end of the set to a reader.
        for (const std::string &s : strings) {
                b.insert(b.end(), s.begin(), s.end());
                b.push_back(0);
        }
        if (strings.empty())
                b.push_back(0);
        b.push_back(0);
        return b;
}

SmbiosTable &SmbiosTable::add(uint8_t type, const std::vector<uint8_t> &formatted,
                              const std::vector<std::string> &strings) {
        return raw(smbios_structure(type, formatted, strings, next_handle++));
}

SmbiosTable &SmbiosTable::bios(uint8_t length, uint8_t ext2) {
        // Offsets count from the structure's start and f begins behind the four-byte header, hence
        // the - 4. At the minimum length 20, f has 16 bytes and ext2 lands in the last one, index
        // 15.
        std::vector<uint8_t> f(length - 4, 0);
        f[0x13 - 4] = ext2;
        return add(SMBIOS_TYPE_BIOS_INFORMATION, f);
}

SmbiosTable &SmbiosTable::system(uint8_t length, const std::vector<std::string> &strings,
                                 uint8_t manufacturer, uint8_t product, uint8_t sku,
                                 uint8_t family, uint8_t wake_up) {
        std::vector<uint8_t> f(length - 4, 0);
        f[0x04 - 4] = manufacturer;
        f[0x05 - 4] = product;
        for (size_t i = 8; i < 24 && i - 4 < f.size(); i++)
                f[i - 4] = uint8_t(0xA0 + i); /* a UUID */
        // Each later field is written only when the length reaches it: at 25, f has 21 bytes, so
        // wake_up at index 20 fits and sku at 21 doesn't.
        if (f.size() > 0x18 - 4)
                f[0x18 - 4] = wake_up;
        if (f.size() > 0x19 - 4)
                f[0x19 - 4] = sku;
        if (f.size() > 0x1A - 4)
                f[0x1A - 4] = family;
        return add(SMBIOS_TYPE_SYSTEM_INFORMATION, f, strings);
}

SmbiosTable &SmbiosTable::baseboard(const std::vector<std::string> &strings, uint8_t manufacturer,
                                    uint8_t product) {
        return add(SMBIOS_TYPE_BASEBOARD_INFORMATION, { manufacturer, product, 0, 0 }, strings);
}

SmbiosTable &SmbiosTable::oem(const std::vector<std::string> &strings) {
        return add(SMBIOS_TYPE_OEM_STRINGS, { uint8_t(strings.size()) }, strings);
}

SmbiosTable &SmbiosTable::end() {
        return add(SMBIOS_TYPE_END_OF_TABLE, {});
}

SmbiosTable &SmbiosTable::raw(const std::vector<uint8_t> &b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
}

Smbios::Smbios(Firmware &f) : fw(f) {}

Smbios::~Smbios() {
        // Entries are matched by address, so one that has since been pointed elsewhere stays. This
        // comes before the munmap() below, so no entry point of ours is still listed when its
        // table is unmapped.
        for (auto it = fw.config_tables.begin(); it != fw.config_tables.end();) {
                bool ours = false;
                for (const auto &s : storage)
                        if (it->VendorTable == s.data())
                                ours = true;
                it = ours ? fw.config_tables.erase(it) : it + 1;
        }
        fw.sync_config_tables();
        for (auto &[p, n] : low_tables)
                munmap(p, n);
}

void Smbios::publish(const EFI_GUID &guid, const std::vector<uint8_t> &entry_point) {
        // A deque's push_back() leaves earlier elements where they are, so addresses already
        // handed out stay valid.
        storage.push_back(entry_point);
        void *table = storage.back().data();
        for (auto &t : fw.config_tables)
                if (efi_guid_equal(t.VendorGuid, guid)) {
                        t.VendorTable = table;
                        return;
                }
        fw.config_tables.push_back({ guid, table });
        fw.sync_config_tables();
}

const uint8_t *Smbios::install3(const std::vector<uint8_t> &table, const Smbios3Options &o) {
        storage.push_back(table);
        const uint8_t *t = storage.back().data();
        Smbios3EntryPoint ep{};
        std::memcpy(ep.anchor_string, o.anchor.data(), std::min<size_t>(5, o.anchor.size()));
        ep.entry_point_length = o.entry_point_length;
        ep.major_version = 3;
        ep.minor_version = 3;
        ep.entry_point_revision = 1;
        ep.table_maximum_size = o.table_maximum_size.value_or(uint32_t(table.size()));
        ep.table_address = uint64_t(uintptr_t(t));
        std::vector<uint8_t> b(sizeof(ep));
        std::memcpy(b.data(), &ep, sizeof(ep));
        publish(SMBIOS3_TABLE_GUID, b);
        return t;
}

const uint8_t *Smbios::install2(const std::vector<uint8_t> &table, const Smbios2Options &o) {
        /* The 2.x entry point holds a 32-bit address: the table goes below 4 GiB. */
        size_t n = table.empty() ? 1 : table.size();
        // mmap() rejects a length of zero, so an empty table still maps one byte.
        void *low = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                         -1, 0);
        if (low == MAP_FAILED || uintptr_t(low) + n > UINT64_C(0x100000000))
                throw std::runtime_error("no memory below 4 GiB for an SMBIOS 2.x table");
        low_tables.push_back({ low, n });
        if (!table.empty())
                std::memcpy(low, table.data(), table.size());
        const uint8_t *t = (const uint8_t *) low;
        SmbiosEntryPoint ep{};
        std::memcpy(ep.anchor_string, o.anchor.data(), std::min<size_t>(4, o.anchor.size()));
        ep.entry_point_length = o.entry_point_length;
        ep.major_version = 2;
        ep.minor_version = 8;
        std::memcpy(ep.intermediate_anchor_string, "_DMI_", 5);
        ep.table_length = o.table_length.value_or(uint16_t(table.size()));
        // The range check above makes this narrowing lossless.
        ep.table_address = uint32_t(uintptr_t(t));
        std::vector<uint8_t> b(sizeof(ep));
        std::memcpy(b.data(), &ep, sizeof(ep));
        publish(SMBIOS_TABLE_GUID, b);
        return t;
}

} /* namespace fake */
