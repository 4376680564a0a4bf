/* Records that describe the platform to the operating system: the device-tree configuration
 * table and the flattened device tree (FDT, the published devicetree blob format) with the
 * firmware's fix-up protocol for it, and the EDID of the built-in panel. Written from the
 * published UEFI, devicetree and EDID specifications. */
#pragma once

#include "efi.h"

namespace zl {

/* The configuration table whose pointer is the start of the device tree the OS gets. */
constexpr EFI_GUID EFI_DTB_TABLE_GUID = {
        0xb1b621d5, 0xf19c, 0x41a5, { 0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0 } };

/* FDT header: every field big-endian. */
struct FdtHeader {
        uint32_t magic;
        uint32_t total_size;
        uint32_t off_dt_struct;
        uint32_t off_dt_strings;
        uint32_t off_mem_rsvmap;
        uint32_t version;
        uint32_t last_comp_version;
        uint32_t boot_cpuid_phys;
        uint32_t size_dt_strings;
        uint32_t size_dt_struct;
};
static_assert(sizeof(FdtHeader) == 40);
static_assert(offsetof(FdtHeader, off_dt_strings) == 12);
static_assert(offsetof(FdtHeader, size_dt_strings) == 32);
static_assert(offsetof(FdtHeader, size_dt_struct) == 36);

constexpr uint32_t FDT_MAGIC = 0xd00dfeed;
/* Structure-block tokens. */
constexpr uint32_t FDT_BEGIN_NODE = 1;
constexpr uint32_t FDT_END_NODE = 2;
constexpr uint32_t FDT_PROP = 3;
constexpr uint32_t FDT_NOP = 4;
constexpr uint32_t FDT_END = 9;

constexpr EFI_GUID EFI_DT_FIXUP_PROTOCOL_GUID = {
        0xe617d64c, 0xfe08, 0x46da, { 0xf4, 0xdc, 0xbb, 0xd5, 0x87, 0x0c, 0x73, 0x00 } };

/* Fixup flags: apply the firmware's fix-ups, and add its memory reservations. */
constexpr uint32_t EFI_DT_APPLY_FIXUPS = 0x00000001;
constexpr uint32_t EFI_DT_RESERVE_MEMORY = 0x00000002;

struct EFI_DT_FIXUP_PROTOCOL {
        static constexpr EFI_GUID guid = EFI_DT_FIXUP_PROTOCOL_GUID;
        uint64_t Revision;
        /* Fixes up the tree in place; EFI_BUFFER_TOO_SMALL with the size it needs in
         * *BufferSize when the tree must grow beyond the buffer. */
        EFI_STATUS (*Fixup)(EFI_DT_FIXUP_PROTOCOL *This, void *Fdt, size_t *BufferSize,
                            uint32_t Flags);
};
static_assert(offsetof(EFI_DT_FIXUP_PROTOCOL, Fixup) == 8);
static_assert(sizeof(EFI_DT_FIXUP_PROTOCOL) == 16);

constexpr EFI_GUID EFI_EDID_DISCOVERED_PROTOCOL_GUID = {
        0x1c0c34f6, 0xd380, 0x41fa, { 0xa0, 0x49, 0x8a, 0xd0, 0x6c, 0x1a, 0x66, 0xaa } };

struct EFI_EDID_DISCOVERED_PROTOCOL {
        static constexpr EFI_GUID guid = EFI_EDID_DISCOVERED_PROTOCOL_GUID;
        uint32_t SizeOfEdid;
        uint8_t *Edid;
};
static_assert(offsetof(EFI_EDID_DISCOVERED_PROTOCOL, Edid) == 8);
static_assert(sizeof(EFI_EDID_DISCOVERED_PROTOCOL) == 16);

} /* namespace zl */
