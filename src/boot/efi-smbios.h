/* SMBIOS records, written from the published System Management BIOS reference: the two entry
 * points that the firmware publishes as configuration tables, the structure header and the
 * formatted areas of the structures the stub reads. All little-endian and packed. */
#pragma once

#include "efi.h"

namespace zl {

constexpr EFI_GUID SMBIOS_TABLE_GUID = {
        0xeb9d2d31, 0x2d88, 0x11d3, { 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d } };
constexpr EFI_GUID SMBIOS3_TABLE_GUID = {
        0xf2fd1544, 0x9794, 0x4a2c, { 0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94 } };

/* The 32-bit ("_SM_") entry point of SMBIOS 2.x. */
struct SmbiosEntryPoint {
        uint8_t anchor_string[4];
        uint8_t entry_point_structure_checksum;
        uint8_t entry_point_length;
        uint8_t major_version;
        uint8_t minor_version;
        uint16_t max_structure_size;
        uint8_t entry_point_revision;
        uint8_t formatted_area[5];
        uint8_t intermediate_anchor_string[5];
        uint8_t intermediate_checksum;
        uint16_t table_length;
        uint32_t table_address;
        uint16_t number_of_smbios_structures;
        uint8_t smbios_bcd_revision;
} __attribute__((packed));
static_assert(offsetof(SmbiosEntryPoint, entry_point_length) == 0x05);
static_assert(offsetof(SmbiosEntryPoint, table_length) == 0x16);
static_assert(offsetof(SmbiosEntryPoint, table_address) == 0x18);
static_assert(sizeof(SmbiosEntryPoint) == 0x1F);

/* The 64-bit ("_SM3_") entry point of SMBIOS 3.x. */
struct Smbios3EntryPoint {
        uint8_t anchor_string[5];
        uint8_t entry_point_structure_checksum;
        uint8_t entry_point_length;
        uint8_t major_version;
        uint8_t minor_version;
        uint8_t docrev;
        uint8_t entry_point_revision;
        uint8_t reserved;
        uint32_t table_maximum_size;
        uint64_t table_address;
} __attribute__((packed));
static_assert(offsetof(Smbios3EntryPoint, entry_point_length) == 0x06);
static_assert(offsetof(Smbios3EntryPoint, table_maximum_size) == 0x0C);
static_assert(offsetof(Smbios3EntryPoint, table_address) == 0x10);
static_assert(sizeof(Smbios3EntryPoint) == 0x18);

/* Every structure starts with this; length covers the formatted area, header included, and
 * the string set follows it. */
struct SmbiosHeader {
        uint8_t type;
        uint8_t length;
        uint16_t handle;
} __attribute__((packed));
static_assert(sizeof(SmbiosHeader) == 4);

constexpr uint8_t SMBIOS_TYPE_BIOS_INFORMATION = 0;
constexpr uint8_t SMBIOS_TYPE_SYSTEM_INFORMATION = 1;
constexpr uint8_t SMBIOS_TYPE_BASEBOARD_INFORMATION = 2;
constexpr uint8_t SMBIOS_TYPE_OEM_STRINGS = 11;
constexpr uint8_t SMBIOS_TYPE_END_OF_TABLE = 127;

/* BIOS Information: the fields up to Characteristics Extension Byte 2. */
struct SmbiosTableType0 {
        SmbiosHeader header;
        uint8_t vendor;
        uint8_t bios_version;
        uint16_t bios_segment;
        uint8_t bios_release_date;
        uint8_t bios_size;
        uint64_t bios_characteristics;
        uint8_t bios_characteristics_ext[2];
} __attribute__((packed));
static_assert(offsetof(SmbiosTableType0, bios_characteristics_ext) == 0x12);
static_assert(sizeof(SmbiosTableType0) == 20);
/* Bit 4 of Characteristics Extension Byte 2: the table describes a virtual machine. */
constexpr uint8_t SMBIOS_BIOS_EXT2_VIRTUAL_MACHINE = 1 << 4;

/* System Information (SMBIOS 2.4 and later). */
struct SmbiosTableType1 {
        SmbiosHeader header;
        uint8_t manufacturer;
        uint8_t product_name;
        uint8_t version;
        uint8_t serial_number;
        uint8_t uuid[16];
        uint8_t wake_up_type;
        uint8_t sku_number;
        uint8_t family;
} __attribute__((packed));
static_assert(offsetof(SmbiosTableType1, wake_up_type) == 0x18);
static_assert(offsetof(SmbiosTableType1, sku_number) == 0x19);
static_assert(offsetof(SmbiosTableType1, family) == 0x1A);
static_assert(sizeof(SmbiosTableType1) == 27);

/* Baseboard Information: the fields the stub reads. */
struct SmbiosTableType2 {
        SmbiosHeader header;
        uint8_t manufacturer;
        uint8_t product_name;
        uint8_t version;
        uint8_t serial_number;
} __attribute__((packed));
static_assert(sizeof(SmbiosTableType2) == 8);

/* OEM Strings: Count, then the strings. */
struct SmbiosTableType11 {
        SmbiosHeader header;
        uint8_t count;
        char contents[];
} __attribute__((packed));
static_assert(offsetof(SmbiosTableType11, contents) == 5);

} /* namespace zl */
