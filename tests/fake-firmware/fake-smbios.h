/* SMBIOS tables for tests: structures built from their formatted bytes and strings, and the
 * 2.x ("_SM_") and 3.x ("_SM3_") entry points published as the firmware's configuration
 * tables, each over a table of its own. Every entry-point field the stub checks can be set to
 * a value that breaks the rules.
 *
 *     fake::Smbios smbios(fw);
 *     smbios.install3(fake::SmbiosTable()
 *                             .system(27, { "Zelmora", "Board X" }, 1, 2, 0, 0)
 *                             .oem({ "io.zelmora.boot.loglevel=debug" })
 *                             .end()
 *                             .bytes);
 */
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "fake-firmware.h"

namespace fake {

/* One structure: the header {type, 4 + formatted.size() (or length), handle}, the formatted
 * bytes behind the header, the strings each with its NUL and the set's final zero (two zero
 * bytes when there are no strings). */
std::vector<uint8_t> smbios_structure(uint8_t type, const std::vector<uint8_t> &formatted,
                                      const std::vector<std::string> &strings = {},
                                      uint16_t handle = 0,
                                      std::optional<uint8_t> length = std::nullopt);

struct SmbiosTable {
        std::vector<uint8_t> bytes;
        uint16_t next_handle = 0x100;

        SmbiosTable &add(uint8_t type, const std::vector<uint8_t> &formatted,
                         const std::vector<std::string> &strings = {});
        /* BIOS Information of the given length (at least 20) with Characteristics Extension
         * Byte 2 = ext2. */
        SmbiosTable &bios(uint8_t length, uint8_t ext2);
        /* System Information of the given length (at least 8): string numbers of
         * Manufacturer, Product Name, SKU Number and Family; Wake-up Type = wake_up. */
        SmbiosTable &system(uint8_t length, const std::vector<std::string> &strings,
                            uint8_t manufacturer, uint8_t product, uint8_t sku, uint8_t family,
                            uint8_t wake_up = 6);
        /* Baseboard Information (length 8): string numbers of Manufacturer and Product. */
        SmbiosTable &baseboard(const std::vector<std::string> &strings, uint8_t manufacturer,
                               uint8_t product);
        /* OEM Strings: Count and the strings. */
        SmbiosTable &oem(const std::vector<std::string> &strings);
        /* End-of-Table. */
        SmbiosTable &end();
        SmbiosTable &raw(const std::vector<uint8_t> &b);
};

struct Smbios3Options {
        std::string anchor = "_SM3_";
        uint8_t entry_point_length = 24;
        std::optional<uint32_t> table_maximum_size; /* default: the table's size */
};

struct Smbios2Options {
        std::string anchor = "_SM_";
        uint8_t entry_point_length = 31;
        std::optional<uint16_t> table_length;
};

/* Keeps the tables and entry points it installed at fixed addresses and takes them out of the
 * firmware's configuration tables again at its end. */
struct Smbios {
        explicit Smbios(Firmware &fw = Firmware::current());
        ~Smbios();
        Smbios(const Smbios &) = delete;
        Smbios &operator=(const Smbios &) = delete;

        /* Installs (or replaces) the entry point over a copy of table; returns the copy. */
        const uint8_t *install3(const std::vector<uint8_t> &table, const Smbios3Options &o = {});
        const uint8_t *install2(const std::vector<uint8_t> &table, const Smbios2Options &o = {});

        Firmware &fw;
        std::deque<std::vector<uint8_t>> storage;
        /* Tables below 4 GiB, for the 2.x entry point's 32-bit address. */
        std::vector<std::pair<void *, size_t>> low_tables;

private:
        void publish(const zl::EFI_GUID &guid, const std::vector<uint8_t> &entry_point);
};

} /* namespace fake */
