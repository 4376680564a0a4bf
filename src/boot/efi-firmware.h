/* The .efifw section: a firmware blob for particular machines, named by its firmware ID.
 *
 * Layout (little-endian, the section on an 8-byte boundary): the 16-byte header below, the
 * firmware ID at header_len (fwid_len bytes, its only NUL the last byte), then the payload
 * (payload_len bytes). */
#pragma once

#include "efi.h"

namespace zl {

constexpr uint32_t FWHEADERMAGIC = 0xfeeddead;

struct EfiFwBlobHeader {
        uint32_t magic;
        uint32_t header_len; /* at least 16; where the firmware ID starts */
        uint32_t fwid_len;   /* with its NUL */
        uint32_t payload_len;
};
static_assert(sizeof(EfiFwBlobHeader) == 16);

/* EFI_SUCCESS when the blob is well formed and its firmware ID equals fwid, EFI_NOT_FOUND
 * when it is well formed and the IDs differ, EFI_INVALID_PARAMETER when it breaks a rule. */
EFI_STATUS efi_firmware_match_by_fwid(const void *blob, size_t blob_len, const char *fwid);

} /* namespace zl */
