/*
 * Checks the header and bounds of a firmware blob before comparing the ID inside it with the
 * wanted one.
 */
#include "efi-firmware.h"

#include "efi-string.h"
#include "util.h"

namespace zl {

EFI_STATUS efi_firmware_match_by_fwid(const void *blob, size_t blob_len, const char *fwid) {
        assert(blob);
        assert(fwid);

        if ((uintptr_t) blob % 8 != 0 || blob_len < sizeof(EfiFwBlobHeader))
                return EFI_INVALID_PARAMETER;

        const EfiFwBlobHeader *h = static_cast<const EfiFwBlobHeader *>(blob);
        if (h->magic != FWHEADERMAGIC || h->header_len < sizeof(EfiFwBlobHeader))
                return EFI_INVALID_PARAMETER;

        /* Three 32-bit terms fit in 64 bits. */
        uint64_t total = (uint64_t) h->header_len + h->fwid_len + h->payload_len;
        if (total > blob_len)
                return EFI_INVALID_PARAMETER;

        const char *id = static_cast<const char *>(blob) + h->header_len;
        // With fwid_len 5, "abcd" and its NUL measure 4 and pass; an earlier NUL measures less and
        // a missing one 5. The compare below has no length limit and relies on this NUL to stop
        // inside the blob.
        if (h->fwid_len == 0 || strnlen8(id, h->fwid_len) != h->fwid_len - 1)
                return EFI_INVALID_PARAMETER;

        return strncmp8(id, fwid, SIZE_MAX) == 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

} /* namespace zl */
