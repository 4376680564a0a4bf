/*
 * Assembles a small kernel-like PE image as a pe::Builder, which callers can still change, and
 * finds section header fields in the built bytes.
 */
#include "helpers/kernel-image.h"

#include <cstring>

namespace testhelp {

pe::Builder kernel_image(const pe::Bytes &marker) {
        pe::Bytes text(KERNEL_TEXT_SIZE, 0xC0);
        // The marker may have at most 0x400 - 0x10 = 0x3F0 bytes, since the copy must end inside
        // .text.
        std::memcpy(text.data() + KERNEL_ENTRY_OFFSET, marker.data(), marker.size());

        pe::Section t;
        t.name = ".text";
        t.data = text;
        t.virtual_address = KERNEL_TEXT_RVA;
        t.characteristics = SCN_CODE;

        pe::Section d;
        d.name = ".data";
        d.data = pe::Bytes(KERNEL_DATA_RAW, KERNEL_DATA_BYTE);
        d.virtual_address = KERNEL_DATA_RVA;
        // Memory past the 0x200 raw bytes is bss. The section ends at 0x2000 + 0x1800 = 0x3800,
        // which rounds up to the 0x4000 of KERNEL_SIZE_OF_IMAGE.
        d.virtual_size = KERNEL_DATA_VIRTUAL;
        d.characteristics = SCN_DATA;

        pe::Builder b;
        b.image_version(1, 0)
                .entry_point(KERNEL_TEXT_RVA + KERNEL_ENTRY_OFFSET)
                .dll_characteristics(zl::IMAGE_DLLCHARACTERISTICS_NX_COMPAT)
                .size_of_image(KERNEL_SIZE_OF_IMAGE)
                .section(t)
                .section(d);
        return b;
}

size_t section_field_offset(const pe::Builder &b, size_t i, size_t field) {
        return b.layout().section_table_offset + i * sizeof(zl::PeSectionHeader) + field;
}

} /* namespace testhelp */
