/* The .efifw blob headers and the firmware-ID match over arbitrary bytes, in an exact-size,
 * 8-byte aligned copy (the first byte can also misalign it by 4). */
#include <cstdint>
#include <cstring>
#include <vector>

#include "boot/efi-firmware.h"
#include "fuzz-check.h"

using namespace zl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 1)
                return 0;
        size_t shift = (data[0] & 1) ? 4 : 0;
        data++;
        size--;
        std::vector<uint64_t> storage((size + shift) / 8 + 1);
        uint8_t *p = reinterpret_cast<uint8_t *>(storage.data()) + shift;
        std::memcpy(p, data, size);
        for (const char *id : { "acme-fw-1", "" }) {
                EFI_STATUS err = efi_firmware_match_by_fwid(p, size, id);
                check(err == EFI_SUCCESS || err == EFI_NOT_FOUND || err == EFI_INVALID_PARAMETER);
                if (err == EFI_SUCCESS)
                        check(shift == 0);
        }
        return 0;
}
