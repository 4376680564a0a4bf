/* PE/COFF headers and section tables of images in memory: the stub itself, addons and the
 * kernel. Layouts follow the published PE/COFF format (little-endian). */
#pragma once

#include "efi.h"

namespace zl {

struct DosFileHeader {
        uint8_t Magic[2];
        uint16_t LastSize;
        uint16_t nBlocks;
        uint16_t nReloc;
        uint16_t HdrSize;
        uint16_t MinAlloc;
        uint16_t MaxAlloc;
        uint16_t ss;
        uint16_t sp;
        uint16_t Checksum;
        uint16_t ip;
        uint16_t cs;
        uint16_t RelocPos;
        uint16_t nOverlay;
        uint16_t reserved[4];
        uint16_t OEMId;
        uint16_t OEMInfo;
        uint16_t reserved2[10];
        uint32_t ExeHeader; /* e_lfanew */
} __attribute__((packed));
static_assert(sizeof(DosFileHeader) == 64);
static_assert(offsetof(DosFileHeader, ExeHeader) == 60);

struct CoffFileHeader {
        uint16_t Machine;
        uint16_t NumberOfSections;
        uint32_t TimeDateStamp;
        uint32_t PointerToSymbolTable;
        uint32_t NumberOfSymbols;
        uint16_t SizeOfOptionalHeader;
        uint16_t Characteristics;
} __attribute__((packed));
static_assert(sizeof(CoffFileHeader) == 20);
static_assert(offsetof(CoffFileHeader, SizeOfOptionalHeader) == 16);

struct PeDataDirectory {
        uint32_t VirtualAddress;
        uint32_t Size;
} __attribute__((packed));

/* The PE32 and PE32+ optional headers share their first fields; the data directories sit at
 * different offsets. */
struct PeOptionalHeader {
        uint16_t Magic;
        uint8_t MajorLinkerVersion;
        uint8_t MinorLinkerVersion;
        uint32_t SizeOfCode;
        uint32_t SizeOfInitializedData;
        uint32_t SizeOfUninitializedData;
        uint32_t AddressOfEntryPoint;
        uint32_t BaseOfCode;
        union {
                struct { /* PE32 */
                        uint32_t BaseOfData;
                        uint32_t ImageBase32;
                };
                uint64_t ImageBase64; /* PE32+ */
        };
        uint32_t SectionAlignment;
        uint32_t FileAlignment;
        uint16_t MajorOperatingSystemVersion;
        uint16_t MinorOperatingSystemVersion;
        uint16_t MajorImageVersion;
        uint16_t MinorImageVersion;
        uint16_t MajorSubsystemVersion;
        uint16_t MinorSubsystemVersion;
        uint32_t Win32VersionValue;
        uint32_t SizeOfImage;
        uint32_t SizeOfHeaders;
        uint32_t CheckSum;
        uint16_t Subsystem;
        uint16_t DllCharacteristics;
        union {
                struct { /* PE32 */
                        uint32_t SizeOfStackReserve32;
                        uint32_t SizeOfStackCommit32;
                        uint32_t SizeOfHeapReserve32;
                        uint32_t SizeOfHeapCommit32;
                        uint32_t LoaderFlags32;
                        uint32_t NumberOfRvaAndSizes32;
                        PeDataDirectory DataDirectory32[16];
                };
                struct { /* PE32+ */
                        uint64_t SizeOfStackReserve64;
                        uint64_t SizeOfStackCommit64;
                        uint64_t SizeOfHeapReserve64;
                        uint64_t SizeOfHeapCommit64;
                        uint32_t LoaderFlags64;
                        uint32_t NumberOfRvaAndSizes64;
                        PeDataDirectory DataDirectory64[16];
                };
        };
} __attribute__((packed));
static_assert(offsetof(PeOptionalHeader, AddressOfEntryPoint) == 16);
static_assert(offsetof(PeOptionalHeader, SectionAlignment) == 32);
static_assert(offsetof(PeOptionalHeader, MajorImageVersion) == 44);
static_assert(offsetof(PeOptionalHeader, SizeOfImage) == 56);
static_assert(offsetof(PeOptionalHeader, DllCharacteristics) == 70);
static_assert(offsetof(PeOptionalHeader, NumberOfRvaAndSizes32) == 92);
static_assert(offsetof(PeOptionalHeader, NumberOfRvaAndSizes64) == 108);
static_assert(offsetof(PeOptionalHeader, DataDirectory32) == 96);
static_assert(offsetof(PeOptionalHeader, DataDirectory64) == 112);
static_assert(sizeof(PeOptionalHeader) == 240);

struct PeFileHeader {
        uint8_t Magic[4];
        CoffFileHeader FileHeader;
        PeOptionalHeader OptionalHeader;
} __attribute__((packed));
static_assert(sizeof(PeFileHeader) == 264);
static_assert(offsetof(PeFileHeader, OptionalHeader) == 24);

constexpr uint16_t MACHINE_TYPE_ARM64 = 0xAA64;
constexpr uint16_t OPTHDR32_MAGIC = 0x10B;
constexpr uint16_t OPTHDR64_MAGIC = 0x20B;
constexpr size_t PE_DATA_DIRECTORY_BASE_RELOCATION = 5;

struct PeSectionHeader {
        uint8_t Name[8];
        uint32_t VirtualSize;
        uint32_t VirtualAddress;
        uint32_t SizeOfRawData;
        uint32_t PointerToRawData;
        uint32_t PointerToRelocations;
        uint32_t PointerToLinenumbers;
        uint16_t NumberOfRelocations;
        uint16_t NumberOfLinenumbers;
        uint32_t Characteristics;
} __attribute__((packed));
static_assert(sizeof(PeSectionHeader) == 40);
static_assert(offsetof(PeSectionHeader, VirtualSize) == 8);
static_assert(offsetof(PeSectionHeader, PointerToRawData) == 20);
static_assert(offsetof(PeSectionHeader, Characteristics) == 36);

/* One located section; memory_size 0 means absent. */
struct PeSectionLocation {
        uint64_t memory_size;
        uint64_t memory_offset;
        uint64_t file_size;
        uint64_t file_offset;
};

enum UkiSectionIndex {
        UKI_SECTION_LINUX,
        UKI_SECTION_OSREL,
        UKI_SECTION_CMDLINE,
        UKI_SECTION_INITRD,
        UKI_SECTION_UCODE,
        UKI_SECTION_SPLASH,
        UKI_SECTION_DTB,
        UKI_SECTION_UNAME,
        UKI_SECTION_SBAT,
        UKI_SECTION_PCRSIG,
        UKI_SECTION_PCRPKEY,
        UKI_SECTION_PROFILE,
        UKI_SECTION_DTBAUTO,
        UKI_SECTION_HWIDS,
        UKI_SECTION_EFIFW,
        _UKI_SECTION_MAX,
};

/* The fifteen section names of a unified kernel image, NULL-terminated. */
extern const char *const uki_section_names[_UKI_SECTION_MAX + 1];

/* True when a and b name the same section: the same pointer, or both non-NULL and equal in
 * their first 8 bytes or up to a NUL that both have at the same place. A section header's
 * 8-byte Name needs no NUL; a longer requested name matches on its first 8 bytes. */
bool pe_section_name_equal(const char *a, const char *b);

/* True when the PE header has the PE signature, an ARM64 machine (or machine 0 when
 * allow_compatibility is set), at least one section, a PE32 or PE32+ optional header, and an
 * optional header that reaches past the base relocation directory. The MS-DOS header is left
 * to the caller. */
bool verify_pe(const DosFileHeader *dos, const PeFileHeader *pe, bool allow_compatibility);

/* Validates the headers of the image at base, of which size bytes are readable, and hands
 * out its section table in place (no copy), its number of sections and, when
 * ret_size_of_image is not NULL, its SizeOfImage. Only the headers and the table are checked
 * against size. Returns EFI_LOAD_ERROR for headers that break a rule; the outputs are
 * written only on success. */
EFI_STATUS pe_section_table_from_base(const void *base, size_t size,
                                      const PeSectionHeader **ret_section_table,
                                      size_t *ret_n_section_table, size_t *ret_size_of_image);

struct EFI_FILE_PROTOCOL;

/* Reads the section table of the PE image open at handle, from its current position: a new
 * table that the caller frees with pool_free, NumberOfSections and SizeOfImage. File errors are
 * returned unchanged; bad headers and short reads give EFI_LOAD_ERROR. */
EFI_STATUS pe_section_table_from_file(EFI_FILE_PROTOCOL *handle,
                                      PeSectionHeader **ret_section_table,
                                      size_t *ret_n_section_table, size_t *ret_size_of_image);

struct HwidDevice;

/* For each name of the NULL-terminated section_names, records in the entry of the same index
 * the first header of that name that lies within validate_size (and, when validate_base is
 * not 0, whose address range fits in 64 bits). .dtbauto and .efifw headers are taken only
 * when the hardware-ID-steered choice accepts them (never with validate_base 0). Entries
 * without an acceptable header stay as they were. */
void pe_locate_sections_internal(const PeSectionHeader section_table[], size_t n_section_table,
                                 const char *const section_names[], size_t validate_base,
                                 size_t validate_size, const void *hwids,
                                 const HwidDevice *device, PeSectionLocation sections[]);

/* As pe_locate_sections_internal(); when the list holds .dtbauto or .efifw, the .hwids
 * section of the same table steers which of those are taken, and validate_base must not be
 * 0. */
void pe_locate_sections(const PeSectionHeader section_table[], size_t n_section_table,
                        const char *const section_names[], size_t validate_base,
                        size_t validate_size, PeSectionLocation sections[]);

/* Reads the section table of the loaded image at base (size readable bytes) and locates
 * section_names in it, bounded by the image's SizeOfImage. Returns EFI_LOAD_ERROR for bad
 * headers, EFI_SUCCESS otherwise. */
EFI_STATUS pe_memory_locate_sections(const void *base, size_t size,
                                     const char *const section_names[],
                                     PeSectionLocation sections[]);

/* Locates section_names within one range of the table: for profile UINT32_MAX the base set
 * (the headers before the first .profile), otherwise profile k (the k-th .profile header,
 * counted from 0, and the headers behind it up to the next .profile or the end). Returns
 * EFI_NOT_FOUND, writing nothing, for a missing table or profile; EFI_SUCCESS otherwise. */
EFI_STATUS pe_locate_profile_sections(const PeSectionHeader section_table[],
                                      size_t n_section_table, const char *const section_names[],
                                      uint32_t profile, size_t validate_base,
                                      size_t validate_size, PeSectionLocation sections[]);

/* DllCharacteristics bit: the image runs with non-executable data memory. */
constexpr uint16_t IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100;
/* Section Characteristics bits of code. */
constexpr uint32_t IMAGE_SCN_CNT_CODE = 0x00000020;
constexpr uint32_t IMAGE_SCN_MEM_EXECUTE = 0x20000000;

/* Validates the headers of the kernel image file at base (size bytes) and hands out where to
 * enter it: an ARM64 image gives its AddressOfEntryPoint and a compatibility entry point of
 * 0; an image of machine 0 gives an entry point of 0 and the ARM64 entry point listed in its
 * .compat section (never 0). Also hands out its SizeOfImage and its section alignment
 * (SectionAlignment, or 4096 with a warning when that is not a power of 2). Returns
 * EFI_LOAD_ERROR for broken headers and an entry point outside the image, EFI_UNSUPPORTED
 * for image version 0 and a missing or unusable .compat entry. Every output may be NULL;
 * they are written only on success. */
EFI_STATUS pe_kernel_info(const void *base, size_t size, uint32_t *ret_entry_point,
                          uint32_t *ret_compat_entry_point, size_t *ret_size_in_memory,
                          uint32_t *ret_section_alignment);

/* EFI_LOAD_ERROR when the kernel image at base has bad headers or carries base relocations
 * (the latter logged), EFI_SUCCESS otherwise. Reads only headers that pe_kernel_info() has
 * accepted for the same bytes. */
EFI_STATUS pe_kernel_check_no_relocation(const void *base);

/* Whether the kernel image at base has valid headers that declare NX_COMPAT. Reads only
 * headers that pe_kernel_info() has accepted for the same bytes. */
bool pe_kernel_check_nx_compat(const void *base);

} /* namespace zl */
