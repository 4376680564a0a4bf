/* Kernel images for the kernel-start tests: PE files shaped like the arm64 Linux image that
 * .linux carries (ARM64, image version 1, no relocations, a code section and a data section
 * whose tail is bss), with a fake kernel's marker at the entry point. */
#pragma once

#include <cstdint>

#include "helpers/pe-builder.h"

namespace testhelp {

/* Where the parts of a kernel_image() lie. */
constexpr uint32_t KERNEL_TEXT_RVA = 0x1000;
constexpr uint32_t KERNEL_ENTRY_OFFSET = 0x10; /* the marker's place inside .text */
constexpr uint32_t KERNEL_TEXT_SIZE = 0x400;
constexpr uint32_t KERNEL_DATA_RVA = 0x2000;
constexpr uint32_t KERNEL_DATA_RAW = 0x200;
constexpr uint32_t KERNEL_DATA_VIRTUAL = 0x1800; /* raw data, then bss */
constexpr uint32_t KERNEL_SIZE_OF_IMAGE = 0x4000;
constexpr uint8_t KERNEL_DATA_BYTE = 0xDA;

constexpr uint32_t SCN_CODE = 0x60000020;  /* code, executable, readable */
constexpr uint32_t SCN_DATA = 0xC0000040;  /* initialized data, readable, writable */

/* .text (the marker at KERNEL_TEXT_RVA + KERNEL_ENTRY_OFFSET, the entry point) and .data
 * (KERNEL_DATA_RAW bytes of KERNEL_DATA_BYTE, then bss), NX_COMPAT. Callers may add to it or
 * change it before taking file(). */
pe::Builder kernel_image(const pe::Bytes &marker);

/* Offset of field (an offset inside PeSectionHeader) of section i in a built file. */
size_t section_field_offset(const pe::Builder &b, size_t i, size_t field);

} /* namespace testhelp */
