#include "chid.h"

#include "edid.h"
#include "efi-string.h"
#include "fundamental/sha1.h"
#include "smbios.h"
#include "util.h"

namespace zl {

/* Fields per CHID type, as in the published HardwareID-N definitions (0 to 14), then three
 * with the panel ID. BIOS fields and the enclosure type are never filled in, so types 0, 1, 2
 * and 12 come out all zero. */
constinit const uint32_t chid_field_masks[CHID_TYPES_MAX] = {
        0x3CF, 0x3C7, 0x3C5, 0x03F, 0x00F, 0x007, 0x039, 0x009, 0x035,
        0x005, 0x033, 0x003, 0x401, 0x031, 0x001, 0x807, 0x803, 0x809,
};

/* The name space 70ffd812-4c7f-4c7d-0000-000000000000 in RFC 4122 byte order. */
static constexpr uint8_t chid_namespace_uuid[16] = {
        0x70, 0xff, 0xd8, 0x12, 0x4c, 0x7f, 0x4c, 0x7d, 0, 0, 0, 0, 0, 0, 0, 0,
};

/* The CHID types compared, most specific first; 0, 1, 2, 12, 13 and 14 never are. */
static constexpr uint8_t chid_match_order[] = { 17, 16, 15, 3, 6, 8, 10, 4, 5, 7, 9, 11 };

CHAR16 *chid_field_from_smbios(const char *s) {
        if (!s)
                return xstrdup16(u"");

        while (*s == ' ')
                s++;
        while (*s == '0')
                s++;
        size_t n = strnlen8(s, SIZE_MAX);
        while (n > 0 && s[n - 1] == ' ')
                n--;
        return xstrn8_to_16(s, n);
}

/* Version 5 UUID from the SHA-1 digest, stored in EFI_GUID layout. */
static EFI_GUID uuid_v5_from_digest(const uint8_t d[SHA1_DIGEST_SIZE]) {
        EFI_GUID g;
        g.Data1 = (uint32_t) d[0] << 24 | (uint32_t) d[1] << 16 | (uint32_t) d[2] << 8 | d[3];
        g.Data2 = (uint16_t) (d[4] << 8 | d[5]);
        g.Data3 = (uint16_t) (((d[6] << 8 | d[7]) & 0x0FFF) | 0x5000);
        g.Data4[0] = (uint8_t) ((d[8] & 0x3F) | 0x80);
        for (size_t i = 1; i < 8; i++)
                g.Data4[i] = d[8 + i];
        return g;
}

/* Feeds a UTF-16 string as little-endian units, whatever the host's byte order. */
static void sha1_process_utf16(const CHAR16 *s, Sha1Context *ctx) {
        for (; *s; s++) {
                uint8_t le[2] = { (uint8_t) (*s & 0xff), (uint8_t) (*s >> 8) };
                sha1_process_bytes(le, sizeof(le), ctx);
        }
}

static EFI_GUID compute_chid(const CHAR16 *const fields[_CHID_SMBIOS_FIELDS_MAX], uint32_t mask) {
        Sha1Context ctx;
        memset(&ctx, 0, sizeof(ctx));
        sha1_init_ctx(&ctx);
        sha1_process_bytes(chid_namespace_uuid, sizeof(chid_namespace_uuid), &ctx);

        for (size_t i = 0; i < _CHID_SMBIOS_FIELDS_MAX; i++) {
                if (!(mask & (UINT32_C(1) << i)))
                        continue;
                if (!fields[i]) {
                        /* A missing field makes the whole ID void. */
                        memset(&ctx, 0, sizeof(ctx));
                        return EFI_GUID{};
                }
                if (i != CHID_SMBIOS_MANUFACTURER)
                        sha1_process_utf16(u"&", &ctx);
                sha1_process_utf16(fields[i], &ctx);
        }

        uint8_t digest[SHA1_DIGEST_SIZE];
        memset(digest, 0, sizeof(digest));
        sha1_complete(&ctx, digest);
        return uuid_v5_from_digest(digest);
}

void compute_chids(const CHAR16 *const fields[_CHID_SMBIOS_FIELDS_MAX],
                   EFI_GUID ret_chids[CHID_TYPES_MAX]) {
        assert(fields);
        assert(ret_chids);

        for (size_t k = 0; k < CHID_TYPES_MAX; k++)
                ret_chids[k] = compute_chid(fields, chid_field_masks[k]);
}

/* This machine's CHIDs, from the cached SMBIOS strings and the panel ID fetched now. */
static void chids_of_this_machine(EFI_GUID ret_chids[CHID_TYPES_MAX]) {
        SmbiosSystemStrings info = {};
        smbios_raw_info_get_cached(&info);

        CHAR16 *fields[_CHID_SMBIOS_FIELDS_MAX] = {};
        fields[CHID_SMBIOS_MANUFACTURER] = chid_field_from_smbios(info.manufacturer);
        fields[CHID_SMBIOS_FAMILY] = chid_field_from_smbios(info.family);
        fields[CHID_SMBIOS_PRODUCT_NAME] = chid_field_from_smbios(info.product_name);
        fields[CHID_SMBIOS_PRODUCT_SKU] = chid_field_from_smbios(info.product_sku);
        fields[CHID_SMBIOS_BASEBOARD_MANUFACTURER] = chid_field_from_smbios(info.baseboard_manufacturer);
        fields[CHID_SMBIOS_BASEBOARD_PRODUCT] = chid_field_from_smbios(info.baseboard_product);
        /* Without a panel the field stays missing: types 15 to 17 are then all zero. */
        (void) edid_get_discovered_panel_id(&fields[CHID_EDID_PANEL]);

        compute_chids(fields, ret_chids);
        for (CHAR16 *f : fields)
                pool_free(f);
}

/* Whether a NUL lies between offset and the end of the table. */
static bool string_ends_in_table(const uint8_t *hwids, size_t len, uint32_t offset) {
        return memchr(hwids + offset, 0, len - offset) != nullptr;
}

EFI_STATUS chid_match(const void *hwids, size_t hwids_length, uint32_t match_type,
                      const HwidDevice **ret_device) {
        assert(hwids);
        assert(ret_device);

        if (hwids_length <= sizeof(HwidDevice))
                return EFI_NOT_FOUND;

        /* The whole table is checked before anything is compared. A record that would end
         * exactly at the end of the section is not read: a table ends with its terminator. */
        const uint8_t *p = static_cast<const uint8_t *>(hwids);
        const HwidDevice *devices = static_cast<const HwidDevice *>(hwids);
        size_t n_devices = 0;
        for (size_t off = 0; off + sizeof(HwidDevice) < hwids_length;
             off += sizeof(HwidDevice), n_devices++) {
                const HwidDevice *d = devices + n_devices;
                if (d->descriptor == 0) {
                        if (n_devices == 0)
                                return EFI_NOT_FOUND;
                        break;
                }
                if (!IN_SET(hwid_device_type(d), HWID_DEVICE_TYPE_DEVICETREE, HWID_DEVICE_TYPE_UEFI_FW))
                        return EFI_UNSUPPORTED;

                uint32_t largest = d->name_offset > d->compatible_offset ? d->name_offset
                                                                         : d->compatible_offset;
                if (largest >= hwids_length)
                        return EFI_INVALID_PARAMETER;
                if ((d->name_offset != 0 && !string_ends_in_table(p, hwids_length, d->name_offset)) ||
                    (d->compatible_offset != 0 &&
                     !string_ends_in_table(p, hwids_length, d->compatible_offset)))
                        return EFI_INVALID_PARAMETER;
        }

        /* The IDs are computed only for a table worth comparing with. */
        EFI_GUID chids[CHID_TYPES_MAX];
        chids_of_this_machine(chids);

        for (uint8_t type : chid_match_order)
                for (size_t i = 0; i < n_devices; i++) {
                        const HwidDevice *d = devices + i;
                        if (hwid_device_type(d) != match_type)
                                continue;
                        /* The record is packed: compare its bytes, not an EFI_GUID in place. */
                        if (memcmp(&d->chid, &chids[type], sizeof(EFI_GUID)) != 0)
                                continue;
                        *ret_device = d;
                        return EFI_SUCCESS;
                }

        return EFI_NOT_FOUND;
}

} /* namespace zl */
