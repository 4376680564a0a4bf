/*
 * Turns the first bytes of a display's base block into a header struct, and that header into a
 * short UTF-16 name. edid_parse_blob() checks size and pattern before it writes anything, then
 * puts the manufacturer ID into host order. edid_get_panel_id() relies on that order when it cuts
 * out the letter codes, so it needs a header that the parser filled.
 */
#include "edid.h"

#include "assert-fundamental.h"

namespace zl {

constexpr int EDID_EINVAL = 22;

static constexpr uint8_t edid_pattern[8] = { 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00 };

int edid_parse_blob(const void *blob, size_t size, EdidHeader *ret_header) {
        assert(ret_header);

        // The size is tested first, so a NULL blob with a size below 128 gives the error and not
        // an assertion failure.
        if (size < EDID_BLOCK_SIZE)
                return -EDID_EINVAL;
        assert(blob);

        const uint8_t *p = static_cast<const uint8_t *>(blob);
        for (size_t i = 0; i < sizeof(edid_pattern); i++)
                if (p[i] != edid_pattern[i])
                        return -EDID_EINVAL;

        uint8_t *h = reinterpret_cast<uint8_t *>(ret_header);
        for (size_t i = 0; i < sizeof(EdidHeader); i++)
                h[i] = p[i];
        /* The manufacturer ID is stored big-endian, the rest little-endian. */
        ret_header->manufacturer_id = (uint16_t) (p[8] << 8 | p[9]);
        ret_header->product_code = (uint16_t) (p[10] | p[11] << 8);
        ret_header->serial_number = (uint32_t) p[12] | (uint32_t) p[13] << 8 |
                                    (uint32_t) p[14] << 16 | (uint32_t) p[15] << 24;
        return 0;
}

int edid_get_panel_id(const EdidHeader *edid_header, CHAR16 ret_panel[EDID_PANEL_ID_LENGTH]) {
        assert(edid_header);

        static constexpr char hex[] = "0123456789abcdef";
        uint16_t m = edid_header->manufacturer_id;
        for (size_t i = 0; i < 3; i++) {
                // Five bits per letter from bit 14 down; bit 15 is ignored. 0x0864 gives 2, 3, 4,
                // hence "BCD".
                unsigned code = (m >> (10 - 5 * i)) & 0x1f;
                if (code > 26)
                        return -EDID_EINVAL;
                /* A code of 0 gives 0x40 ('@'), as the letters count from 1. */
                ret_panel[i] = (CHAR16) (0x40 + code);
        }
        // Highest digit first: 0x00ab gives "00ab".
        for (size_t i = 0; i < 4; i++)
                ret_panel[3 + i] = (CHAR16) hex[(edid_header->product_code >> (12 - 4 * i)) & 0xf];
        ret_panel[7] = 0;
        return 0;
}

} /* namespace zl */
