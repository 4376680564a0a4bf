/* Computer hardware IDs (CHIDs): name-based UUIDs of this machine's SMBIOS identity strings
 * and its panel ID, matched against a .hwids table that maps CHIDs to devices. */
#pragma once

#include "efi.h"

namespace zl {

/* The inputs of a CHID, each a UTF-16 string or missing. */
enum ChidField {
        CHID_SMBIOS_MANUFACTURER,
        CHID_SMBIOS_FAMILY,
        CHID_SMBIOS_PRODUCT_NAME,
        CHID_SMBIOS_PRODUCT_SKU,
        CHID_SMBIOS_BASEBOARD_MANUFACTURER,
        CHID_SMBIOS_BASEBOARD_PRODUCT,
        CHID_SMBIOS_BIOS_VENDOR,
        CHID_SMBIOS_BIOS_VERSION,
        CHID_SMBIOS_BIOS_MAJOR,
        CHID_SMBIOS_BIOS_MINOR,
        CHID_SMBIOS_ENCLOSURE_TYPE,
        CHID_EDID_PANEL,
        _CHID_SMBIOS_FIELDS_MAX,
};

/* CHID types 0 to 14 are the published HardwareID-0 to -14; 15 to 17 add the panel ID. */
constexpr size_t CHID_TYPES_MAX = 18;

enum HwidDeviceType : uint32_t {
        HWID_DEVICE_TYPE_DEVICETREE = 1, /* compatible_offset names a device-tree compatible */
        HWID_DEVICE_TYPE_UEFI_FW = 2,    /* compatible_offset names a firmware ID */
};

/* One record of the .hwids table: the descriptor (type in bits 28-31, record size in bits
 * 0-27; 0 ends the table), the CHID it stands for and offsets of NUL-terminated strings from
 * the start of the section (0: none). */
struct HwidDevice {
        uint32_t descriptor;
        EFI_GUID chid;
        uint32_t name_offset;
        uint32_t compatible_offset;
} __attribute__((packed));
static_assert(sizeof(HwidDevice) == 28);
static_assert(offsetof(HwidDevice, chid) == 4);
static_assert(offsetof(HwidDevice, name_offset) == 20);
static_assert(offsetof(HwidDevice, compatible_offset) == 24);

constexpr uint32_t hwid_device_type(const HwidDevice *d) {
        return d->descriptor >> 28;
}

/* Bit i selects ChidField i, per CHID type. */
extern const uint32_t chid_field_masks[CHID_TYPES_MAX];

/* A new UTF-16 string (never NULL) of an SMBIOS string as it enters a CHID: leading spaces
 * and then leading zeros dropped, trailing spaces dropped; NULL gives "". */
CHAR16 *chid_field_from_smbios(const char *s);

/* The eighteen CHIDs of the fields; a type that selects a missing field is all zero. */
void compute_chids(const CHAR16 *const fields[_CHID_SMBIOS_FIELDS_MAX],
                   EFI_GUID ret_chids[CHID_TYPES_MAX]);

/* The first record of the wanted type that matches one of this machine's CHIDs, the CHID
 * types tried in a fixed order; *ret_device points into hwids. EFI_NOT_FOUND without a match
 * or for a table of at most 28 bytes, EFI_UNSUPPORTED for a record of an unknown type,
 * EFI_INVALID_PARAMETER for a string offset outside the table or a string without its NUL;
 * a bad table is refused whole. ret_device is written only on success. */
EFI_STATUS chid_match(const void *hwids, size_t hwids_length, uint32_t match_type,
                      const HwidDevice **ret_device);

} /* namespace zl */
