/* The device-tree root compatible walk and the compatible match over arbitrary bytes, in an
 * exact-size, 8-byte aligned copy so that any read beyond it shows. The first byte picks a
 * misalignment (0 to 3) and how much of the copy the match is told about. */
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "boot/devicetree.h"
#include "boot/efi-platform.h"
#include "fuzz-check.h"

using namespace zl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 1)
                return 0;
        size_t shift = data[0] & 3;
        size_t told_less = (data[0] >> 2) & 7;
        data++;
        size--;

        /* The tree is trusted for its totalsize by the walk, so the copy is as large as the
         * header claims (capped), with the input at its start. */
        size_t claimed = size >= 8 ? (size_t(data[4]) << 24 | size_t(data[5]) << 16 |
                                      size_t(data[6]) << 8 | data[7])
                                   : 0;
        /* A larger claim is not walked: the walk would trust it. */
        bool walk = claimed <= (size_t(1) << 20);
        if (!walk)
                claimed = 0;
        /* The header itself is always there in a tree the firmware hands over. */
        size_t n = std::max({ size, claimed, sizeof(FdtHeader) });
        std::vector<uint64_t> storage((n + shift) / 8 + 1);
        uint8_t *p = reinterpret_cast<uint8_t *>(storage.data()) + shift;
        std::memcpy(p, data, size);

        const char *c = walk ? devicetree_get_compatible(p) : nullptr;
        if (c) {
                check(shift == 0);
                check(c >= (const char *) p && c < (const char *) p + n);
                check(memchr(c, 0, (const char *) p + n - c) != nullptr);
        }

        size_t len = size > told_less ? size - told_less : 0;
        EFI_STATUS err = devicetree_match_by_compatible(p, len, "acme,board");
        check(err == EFI_SUCCESS || err == EFI_NOT_FOUND || err == EFI_INVALID_PARAMETER);
        return 0;
}
