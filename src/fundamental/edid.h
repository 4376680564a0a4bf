/* The EDID base block (VESA Extended Display Identification Data) of a panel, and the short
 * panel ID made of its manufacturer letters and product code. Needs no firmware. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "string-util.h"

namespace zl {

/* Size of an EDID base block. */
constexpr size_t EDID_BLOCK_SIZE = 128;
/* The panel ID: three letters, four hexadecimal digits and the NUL. */
constexpr size_t EDID_PANEL_ID_LENGTH = 8;

/* The first 20 bytes of a base block, manufacturer_id in host order. */
struct EdidHeader {
        uint8_t pattern[8];
        uint16_t manufacturer_id; /* bits 14-10, 9-5, 4-0: letter codes, 1 = A */
        uint16_t product_code;
        uint32_t serial_number;
        uint8_t week;
        uint8_t year;
        uint8_t version;
        uint8_t revision;
} __attribute__((packed));
static_assert(sizeof(EdidHeader) == 20);
static_assert(offsetof(EdidHeader, manufacturer_id) == 8);
static_assert(offsetof(EdidHeader, serial_number) == 12);
static_assert(offsetof(EdidHeader, revision) == 19);

/* 0 and the header of the base block at blob, or -EINVAL when size is below 128 or the
 * header pattern is wrong. The checksum and the version are not looked at. */
int edid_parse_blob(const void *blob, size_t size, EdidHeader *ret_header);
/* 0 and the panel ID (e.g. "BCD00ab") in ret_panel, or -EINVAL when a letter code is above
 * 26; ret_panel then may hold a part and is to be discarded. */
int edid_get_panel_id(const EdidHeader *edid_header, CHAR16 ret_panel[EDID_PANEL_ID_LENGTH]);

} /* namespace zl */
