/*
 * Checks PE images and finds their sections by name, from headers that lie in memory or are read
 * through a firmware file handle. A lookup takes a section table, optionally narrows it to the
 * base set or to one profile, and stores one location per requested name in the caller's array.
 * Where several blobs may share a name, the firmware's device tree or a matching .hwids entry
 * decides between them. The kernel helpers read entry point, memory size, relocations and NX
 * support from the same verified header. pe_kernel_info() has to accept an image before the two
 * kernel checks see it, since they get no size to bound their reads.
 */
#include "pe.h"

#include "chid.h"
#include "devicetree.h"
#include "efi-firmware.h"
#include "efi-log.h"
#include "util.h"

namespace zl {

// The value is the two bytes read as a little-endian number: 'M' is 0x4D and 'Z' is 0x5A, so the
// pair gives 0x5A4D.
constexpr uint16_t DOS_FILE_MAGIC = 0x5A4D; /* "MZ" */
constexpr uint8_t PE_FILE_MAGIC[4] = { 'P', 'E', 0, 0 };

/* This build's compatibility machine: images marked 0 carry their ARM64 entry in .compat. */
constexpr uint16_t MACHINE_TYPE_COMPAT = 0;

/* Optional-header sizes that reach past data directory 5 (base relocations). */
constexpr size_t PE32_OPTIONAL_HEADER_MIN = 144;
// Directory entries take 8 bytes and six are needed. They start 96 bytes into a PE32 optional
// header and 112 bytes into a PE32+ one, which gives 96 + 48 = 144 and 112 + 48 = 160.
constexpr size_t PE32PLUS_OPTIONAL_HEADER_MIN = 160;
constexpr size_t NUMBER_OF_RVA_AND_SIZES_MIN = PE_DATA_DIRECTORY_BASE_RELOCATION + 1;

/* In UkiSectionIndex order. */
constinit const char *const uki_section_names[_UKI_SECTION_MAX + 1] = {
        ".linux",   ".osrel",   ".cmdline", ".initrd", ".ucode",
        ".splash",  ".dtb",     ".uname",   ".sbat",   ".pcrsig",
        ".pcrpkey", ".profile", ".dtbauto", ".hwids",  ".efifw",
        nullptr,
};

// A list of its own lets pe_locate_sections() look up .hwids before it resolves the names that
// depend on it.
static constexpr const char *hwids_section_names[] = { ".hwids", nullptr };

// Compares names as the section header stores them: at most 8 bytes, with a NUL only when the name
// is shorter. ".profile" fills all 8, so the loop runs out without meeting a NUL and the names
// count as equal. Bytes after a NUL are ignored, as is whatever follows the eighth character. Two
// null pointers are equal; one null pointer equals nothing else.
bool pe_section_name_equal(const char *a, const char *b) {
        if (a == b)
                return true;
        if (!a || !b)
                return false;

        for (size_t i = 0; i < 8; i++) {
                if (a[i] != b[i])
                        return false;
                if (a[i] == '\0')
                        return true;
        }
        return true;
}

// The result may lack a terminating NUL, so it must go to a comparison that stops after 8 bytes,
// not to ordinary string functions.
static const char *section_name(const PeSectionHeader *h) {
        return reinterpret_cast<const char *>(h->Name);
}

// Judges the header fields alone. The caller must make sure that a whole PeFileHeader is readable
// at pe, and must check the bounds of the section table itself. allow_compatibility widens the
// accepted machines to MACHINE_TYPE_COMPAT; the kernel helpers pass true, and the section table
// readers pass false.
bool verify_pe(const DosFileHeader *dos, const PeFileHeader *pe, bool allow_compatibility) {
        assert(dos);

        for (size_t i = 0; i < sizeof(PE_FILE_MAGIC); i++)
                if (pe->Magic[i] != PE_FILE_MAGIC[i])
                        return false;

        uint16_t machine = pe->FileHeader.Machine;
        if (machine != MACHINE_TYPE_ARM64 &&
            !(machine == MACHINE_TYPE_COMPAT && allow_compatibility))
                return false;

        if (pe->FileHeader.NumberOfSections == 0)
                return false;

        // The magic selects the layout, and with it the place of the directory count. Both the
        // header size and the count must reach directory 5, so that
        // pe_kernel_check_no_relocation() can index it without a further check.
        switch (pe->OptionalHeader.Magic) {
        case OPTHDR32_MAGIC:
                return pe->FileHeader.SizeOfOptionalHeader >= PE32_OPTIONAL_HEADER_MIN &&
                       pe->OptionalHeader.NumberOfRvaAndSizes32 >= NUMBER_OF_RVA_AND_SIZES_MIN;
        case OPTHDR64_MAGIC:
                return pe->FileHeader.SizeOfOptionalHeader >= PE32PLUS_OPTIONAL_HEADER_MIN &&
                       pe->OptionalHeader.NumberOfRvaAndSizes64 >= NUMBER_OF_RVA_AND_SIZES_MIN;
        default:
                return false;
        }
}

static bool dos_magic_ok(const DosFileHeader *dos) {
        // Putting the value together byte by byte gives the same result whatever the byte order or
        // alignment.
        return (uint16_t) (dos->Magic[0] | (dos->Magic[1] << 8)) == DOS_FILE_MAGIC;
}

/* The verified PE header of the image at base: the MS-DOS header must fit in size and point at
 * a whole PE32+-sized header inside it (also for PE32 images). NULL for anything else. */
static const PeFileHeader *pe_header_from_base(const void *base, size_t size,
                                               bool allow_compatibility) {
        const uint8_t *p = static_cast<const uint8_t *>(base);
        const DosFileHeader *dos = reinterpret_cast<const DosFileHeader *>(p);
        if (size < sizeof(DosFileHeader) || !dos_magic_ok(dos))
                return nullptr;

        size_t pe_offset = dos->ExeHeader;
        // The order matters: pe_offset > size is ruled out first, so that size - pe_offset cannot
        // wrap round to a huge value and let the last comparison pass.
        if (pe_offset < sizeof(DosFileHeader) || pe_offset > size ||
            size - pe_offset < sizeof(PeFileHeader))
                return nullptr;

        const PeFileHeader *pe = reinterpret_cast<const PeFileHeader *>(p + pe_offset);
        if (!verify_pe(dos, pe, allow_compatibility))
                return nullptr;
        return pe;
}

// Returns a pointer into the image, not a copy: the table lives as long as the bytes at base and
// must not be freed. The outputs are written only on success.
EFI_STATUS pe_section_table_from_base(const void *base, size_t size,
                                      const PeSectionHeader **ret_section_table,
                                      size_t *ret_n_section_table, size_t *ret_size_of_image) {
        assert(base);
        assert(ret_section_table);
        assert(ret_n_section_table);

        const uint8_t *p = static_cast<const uint8_t *>(base);
        const PeFileHeader *pe = pe_header_from_base(base, size, /* allow_compatibility= */ false);
        if (!pe)
                return EFI_LOAD_ERROR;
        size_t pe_offset = reinterpret_cast<const DosFileHeader *>(p)->ExeHeader;

        /* Neither sum can overflow: e_lfanew is at most size and the other terms are small. */
        size_t table_offset = pe_offset + offsetof(PeFileHeader, OptionalHeader) +
                              pe->FileHeader.SizeOfOptionalHeader;
        if (table_offset > size)
                return EFI_LOAD_ERROR;
        size_t n_section_table = pe->FileHeader.NumberOfSections;
        // Worked example: with the PE header at 128, 24 bytes before the optional header and 240
        // bytes of it, the table starts at 392. Three headers of 40 bytes need 120 more, so size
        // must be at least 512. The earlier table_offset check keeps the subtraction from
        // wrapping.
        if (n_section_table * sizeof(PeSectionHeader) > size - table_offset)
                return EFI_LOAD_ERROR;

        *ret_section_table = reinterpret_cast<const PeSectionHeader *>(p + table_offset);
        *ret_n_section_table = n_section_table;
        if (ret_size_of_image)
                *ret_size_of_image = pe->OptionalHeader.SizeOfImage;
        return EFI_SUCCESS;
}

/* Reads exactly size bytes at the handle's current position: a short read is a bad image. */
static EFI_STATUS read_exactly(EFI_FILE_PROTOCOL *handle, size_t size, void *buf) {
        size_t n = size;
        // Read() replaces n with the number of bytes delivered, and reaching the end of the file
        // early still counts as success. Hence the comparison with size afterwards.
        EFI_STATUS err = handle->Read(handle, &n, buf);
        if (err != EFI_SUCCESS)
                return err;
        return n == size ? EFI_SUCCESS : EFI_LOAD_ERROR;
}

// The file counterpart of pe_section_table_from_base(). The first read happens at the current
// position, so the handle must stand at the start of the file. On success the caller owns the
// returned table, and the handle is left behind the section table.
EFI_STATUS pe_section_table_from_file(EFI_FILE_PROTOCOL *handle,
                                      PeSectionHeader **ret_section_table,
                                      size_t *ret_n_section_table, size_t *ret_size_of_image) {
        assert(handle);
        assert(ret_section_table);
        assert(ret_n_section_table);

        DosFileHeader dos{};
        EFI_STATUS err = read_exactly(handle, sizeof(dos), &dos);
        if (err != EFI_SUCCESS)
                return err;
        if (!dos_magic_ok(&dos) || dos.ExeHeader < sizeof(DosFileHeader))
                return EFI_LOAD_ERROR;

        // The offset is not compared with the file's length here. A header that would lie beyond
        // the end is caught by the read that follows, which must deliver every byte.
        err = handle->SetPosition(handle, dos.ExeHeader);
        if (err != EFI_SUCCESS)
                return err;

        PeFileHeader pe{};
        err = read_exactly(handle, sizeof(pe), &pe);
        if (err != EFI_SUCCESS)
                return err;
        if (!verify_pe(&dos, &pe, /* allow_compatibility= */ false))
                return EFI_LOAD_ERROR;

        size_t n_section_table = pe.FileHeader.NumberOfSections;
        size_t table_size = n_section_table * sizeof(PeSectionHeader);
        // The pointer holder keeps the table until take() hands it to the caller, which happens
        // only once the table has been read completely.
        PoolPtr<PeSectionHeader> section_table((PeSectionHeader *) xmalloc(table_size));

        // The table follows the optional header at its declared size, which can differ from the
        // size of the structure just read, so the position has to be set again. Widening to 64
        // bits first keeps the sum from overflowing.
        err = handle->SetPosition(handle, (uint64_t) dos.ExeHeader +
                                                  offsetof(PeFileHeader, OptionalHeader) +
                                                  pe.FileHeader.SizeOfOptionalHeader);
        if (err != EFI_SUCCESS)
                return err;
        err = read_exactly(handle, table_size, section_table.get());
        if (err != EFI_SUCCESS)
                return err;

        *ret_section_table = section_table.take();
        *ret_n_section_table = n_section_table;
        if (ret_size_of_image)
                *ret_size_of_image = pe.OptionalHeader.SizeOfImage;
        return EFI_SUCCESS;
}

/* Whether this .dtbauto blob (header j of the range) suits the machine: its root compatible
 * must equal the firmware device tree's, or, without one, the compatible string of the
 * matched devicetree entry device of hwids. */
static bool pe_use_this_dtb(const void *dtb, size_t size, const void *hwids,
                            const HwidDevice *device, size_t j) {
        assert(dtb);

        EFI_STATUS err = devicetree_match_firmware(dtb, size);
        if (err == EFI_SUCCESS)
                return true;
        // Only EFI_UNSUPPORTED leads on to the hardware IDs. Any other failure is final, so an
        // .hwids entry cannot override a firmware tree that does not match.
        if (err != EFI_UNSUPPORTED)
                return false; /* another machine's tree, or a bad blob */

        /* The firmware has no tree of its own: the hardware IDs decide. */
        if (!hwids || !device || hwid_device_type(device) != HWID_DEVICE_TYPE_DEVICETREE ||
            device->compatible_offset == 0)
                return false;

        // compatible_offset counts from the start of the .hwids data, which is why hwids itself
        // has to be passed along with the entry. Offset 0 stands for no string and was refused
        // above.
        err = devicetree_match_by_compatible(
                        dtb, size, static_cast<const char *>(hwids) + device->compatible_offset);
        if (err == EFI_SUCCESS)
                return true;
        // Just a malformed blob is logged. A mere mismatch stays silent, because an image may
        // carry blobs for several machines and the search goes on with the next header.
        if (err == EFI_INVALID_PARAMETER)
                log_error_status(err, "Found bad DT blob in PE section %zu", j);
        return false;
}

/* Whether this .efifw blob (header j of the range) suits the machine: its firmware ID must
 * equal that of the matched firmware entry device of hwids. */
static bool pe_use_this_firmware(const void *efifw, size_t size, const void *hwids,
                                 const HwidDevice *device, size_t j) {
        assert(efifw);

        // The type check matters because the same device argument carries devicetree entries in
        // one lookup and firmware entries in another. A devicetree entry must not pick a firmware
        // blob by its string.
        if (!hwids || !device || hwid_device_type(device) != HWID_DEVICE_TYPE_UEFI_FW ||
            device->compatible_offset == 0)
                return false;

        EFI_STATUS err = efi_firmware_match_by_fwid(
                        efifw, size, static_cast<const char *>(hwids) + device->compatible_offset);
        if (err == EFI_SUCCESS)
                return true;
        if (err == EFI_INVALID_PARAMETER)
                log_error_status(err, "Found bad efifw blob in PE section %zu", j);
        return false;
}

// One pass over the table for every name; sections[i] belongs to section_names[i]. A name without
// an acceptable header leaves its element untouched, so the caller must clear the array beforehand
// to recognise missing sections, and results of an earlier pass survive a later one that finds
// nothing. validate_base is the image's address, or 0 when only the headers are at hand;
// validate_size limits the virtual range of a section.
void pe_locate_sections_internal(const PeSectionHeader section_table[], size_t n_section_table,
                                 const char *const section_names[], size_t validate_base,
                                 size_t validate_size, const void *hwids,
                                 const HwidDevice *device, PeSectionLocation sections[]) {
        assert(section_table || n_section_table == 0);
        assert(section_names);
        assert(sections);

        if (!section_table || n_section_table == 0)
                return;

        for (size_t i = 0; section_names[i]; i++) {
                bool dtbauto = pe_section_name_equal(section_names[i], ".dtbauto");
                bool efifw = pe_section_name_equal(section_names[i], ".efifw");
                /* Without the image's address the blobs cannot be judged: none is taken. */
                if ((dtbauto || efifw) && validate_base == 0)
                        continue;

                for (size_t j = 0; j < n_section_table; j++) {
                        const PeSectionHeader *h = section_table + j;

                        // A header that fails this or a later test does not end the search:
                        // another section of the same name further on may still be taken.
                        if (!pe_section_name_equal(section_name(h), section_names[i]))
                                continue;

                        /* Both terms are 32-bit, so the sum fits in 64 bits. */
                        if ((uint64_t) h->VirtualAddress + h->VirtualSize > validate_size)
                                continue;

                        // Neither value is used further; they exist to reject a section whose
                        // address range would wrap round the end of the address space. Without a
                        // base there is no address to check.
                        uint64_t start, end;
                        if (validate_base != 0 &&
                            (__builtin_add_overflow((uint64_t) validate_base,
                                                    (uint64_t) h->VirtualAddress, &start) ||
                             __builtin_add_overflow(start, (uint64_t) h->VirtualSize, &end)))
                                continue;

                        // With validate_base 0 this is no usable address, but it is not read then
                        // either: the two names whose blobs are inspected were skipped above.
                        const void *blob = reinterpret_cast<const void *>(
                                        validate_base + h->VirtualAddress);
                        if (dtbauto && !pe_use_this_dtb(blob, h->VirtualSize, hwids, device, j))
                                continue;
                        if (efifw &&
                            !pe_use_this_firmware(blob, h->VirtualSize, hwids, device, j))
                                continue;

                        // The file part is the smaller of both sizes. With VirtualSize 0x1800 and
                        // SizeOfRawData 0x1A00, file_size is 0x1800, which drops the padding. With
                        // 0x3000 and 0x200 it is 0x200, and the rest of the section has no bytes
                        // in the file.
                        sections[i] = PeSectionLocation{
                                .memory_size = h->VirtualSize,
                                .memory_offset = h->VirtualAddress,
                                .file_size = h->SizeOfRawData < h->VirtualSize ? h->SizeOfRawData
                                                                               : h->VirtualSize,
                                .file_offset = h->PointerToRawData,
                        };
                        // The first acceptable header wins; later duplicates of the name are not
                        // looked at.
                        break;
                }
        }
}

// Tells whether any requested name needs a look at its blob, and so whether the .hwids lookups in
// pe_locate_sections() are worth making.
static bool looking_for_dtbauto_or_efifw(const char *const section_names[]) {
        assert(section_names);

        for (size_t i = 0; section_names[i]; i++)
                if (pe_section_name_equal(section_names[i], ".dtbauto") ||
                    pe_section_name_equal(section_names[i], ".efifw"))
                        return true;
        return false;
}

// Resolves the names in one pass, or in up to three when .dtbauto or .efifw is asked for. The
// passes share the sections array: for ordinary names the choice depends only on the headers and
// limits, so each pass stores the same result again, while a blob chosen with one hardware entry
// stays in place when a later pass refuses it. The array must be cleared by the caller. When blobs
// are to be chosen, the image must be in memory and validate_base must be its address.
void pe_locate_sections(const PeSectionHeader section_table[], size_t n_section_table,
                        const char *const section_names[], size_t validate_base,
                        size_t validate_size, PeSectionLocation sections[]) {
        assert(section_names);

        if (!looking_for_dtbauto_or_efifw(section_names)) {
                pe_locate_sections_internal(section_table, n_section_table, section_names,
                                            validate_base, validate_size, nullptr, nullptr,
                                            sections);
                return;
        }

        /* .dtbauto and .efifw are chosen by the .hwids table of the same range of headers. */
        assert(validate_base != 0);

        // It has to start zeroed: the lookup writes nothing when .hwids is absent, and a size of 0
        // is how that is recognised below.
        PeSectionLocation hwids_section = {};
        pe_locate_sections_internal(section_table, n_section_table, hwids_section_names,
                                    validate_base, validate_size, nullptr, nullptr,
                                    &hwids_section);
        if (hwids_section.memory_size == 0) {
                /* Only the firmware's own device tree can pick a .dtbauto now. */
                pe_locate_sections_internal(section_table, n_section_table, section_names,
                                            validate_base, validate_size, nullptr, nullptr,
                                            sections);
                return;
        }

        const void *hwids = reinterpret_cast<const void *>(validate_base +
                                                           hwids_section.memory_offset);
        const HwidDevice *device = nullptr;

        size_t hwids_size = hwids_section.memory_size;
        EFI_STATUS err;

        /* Without a firmware device tree, the devicetree entry that matches this machine
         * picks the .dtbauto in a lookup of its own; the later lookups carry a firmware entry
         * or none, and refuse every .dtbauto then. */
        if (!firmware_has_devicetree()) {
                // This is skipped when the firmware has a device tree, since pe_use_this_dtb()
                // then compares against that tree in the passes below and needs no hardware entry.
                err = chid_match(hwids, hwids_size, HWID_DEVICE_TYPE_DEVICETREE, &device);
                if (err == EFI_SUCCESS)
                        pe_locate_sections_internal(section_table, n_section_table, section_names,
                                                    validate_base, validate_size, hwids, device,
                                                    sections);
                else
                        log_full(err, err == EFI_NOT_FOUND ? LOG_DEBUG : LOG_ERR,
                                 "HWID matching failed, no DT blob will be selected: %m");
        }

        /* The firmware entry that matches picks the .efifw. */
        device = nullptr;
        err = chid_match(hwids, hwids_size, HWID_DEVICE_TYPE_UEFI_FW, &device);
        if (err == EFI_SUCCESS)
                pe_locate_sections_internal(section_table, n_section_table, section_names,
                                            validate_base, validate_size, hwids, device, sections);
        else {
                // Finding no entry for this machine is an ordinary outcome and goes to debug
                // level; any other status means the matching itself failed and is logged as an
                // error.
                log_full(err, err == EFI_NOT_FOUND ? LOG_DEBUG : LOG_ERR,
                         "No UEFI FW will be selected: %m");
                // With both cleared, the final pass refuses every .efifw and still resolves the
                // remaining names.
                hwids = nullptr;
                device = nullptr;
        }

        /* Every other name, with the firmware entry or none. */
        pe_locate_sections_internal(section_table, n_section_table, section_names, validate_base,
                                    validate_size, hwids, device, sections);
}

// For an image laid out in memory. size bounds the headers and the section table, while the
// sections are checked against SizeOfImage, because their offsets are virtual addresses within the
// image. Passing base as the address allows .dtbauto and .efifw to be judged. Success means the
// headers were good, not that any section was found.
EFI_STATUS pe_memory_locate_sections(const void *base, size_t size,
                                     const char *const section_names[],
                                     PeSectionLocation sections[]) {
        assert(base);
        assert(section_names);
        assert(sections);

        const PeSectionHeader *section_table;
        size_t n_section_table, size_of_image;
        EFI_STATUS err = pe_section_table_from_base(base, size, &section_table, &n_section_table,
                                                    &size_of_image);
        if (err != EFI_SUCCESS)
                return err;

        pe_locate_sections(section_table, n_section_table, section_names, (size_t) base,
                           size_of_image, sections);
        return EFI_SUCCESS;
}

static bool is_profile_header(const PeSectionHeader *h) {
        return pe_section_name_equal(section_name(h), ".profile");
}

/* The number of headers of the profile that starts at start: that .profile header and those
 * behind it up to the next .profile or the end of the table. */
static size_t pe_section_table_find_profile_length(const PeSectionHeader section_table[],
                                                   size_t n_section_table,
                                                   const PeSectionHeader *start) {
        assert(n_section_table > 0);
        assert(start >= section_table);
        assert(start < section_table + n_section_table);
        assert(is_profile_header(start));

        const PeSectionHeader *end = section_table + n_section_table;
        // Starting one past the opening .profile keeps that header from ending its own profile, so
        // the length is at least 1.
        const PeSectionHeader *h = start + 1;
        while (h < end && !is_profile_header(h))
                h++;
        return (size_t) (h - start);
}

EFI_STATUS pe_locate_profile_sections(const PeSectionHeader section_table[],
                                      size_t n_section_table, const char *const section_names[],
                                      uint32_t profile, size_t validate_base,
                                      size_t validate_size, PeSectionLocation sections[]) {
        assert(section_table || n_section_table == 0);
        assert(section_names);
        assert(sections);

        if (profile == UINT32_MAX) {
                /* The base set: everything before the first .profile. */
                if (!section_table)
                        return EFI_NOT_FOUND;

                // A table that begins with .profile gives n = 0. The lookup then finds nothing,
                // yet the result is still success.
                size_t n = 0;
                while (n < n_section_table && !is_profile_header(section_table + n))
                        n++;

                pe_locate_sections(section_table, n, section_names, validate_base, validate_size,
                                   sections);
                return EFI_SUCCESS;
        }

        if (!section_table || n_section_table == 0)
                return EFI_NOT_FOUND;

        const PeSectionHeader *start = nullptr;
        uint32_t k = 0;
        for (size_t j = 0; j < n_section_table; j++) {
                if (!is_profile_header(section_table + j))
                        continue;
                // k is the number of .profile headers already passed, so it is compared before it
                // is incremented: the first one met is profile 0.
                if (k == profile) {
                        start = section_table + j;
                        break;
                }
                k++;
        }
        if (!start)
                return EFI_NOT_FOUND;

        size_t n = pe_section_table_find_profile_length(section_table, n_section_table, start);
        pe_locate_sections(start, n, section_names, validate_base, validate_size, sections);
        return EFI_SUCCESS;
}

/* The .compat section of a kernel image: variable-length entries, each starting with its type
 * and its size in bytes (these two bytes included). Type 1 lists an entry point for one
 * machine; other types are stepped over. */
static constexpr const char *compat_section_names[] = { ".compat", nullptr };

// Packed because entries follow each other at whatever size they declare, so one can start at any
// address and its wider fields may be unaligned.
struct PeCompatEntry {
        uint8_t type;
        uint8_t size;
        uint16_t machine;
        uint32_t entry_point;
} __attribute__((packed));
static_assert(sizeof(PeCompatEntry) == 8);

constexpr uint8_t PE_COMPAT_TYPE_INVALID = 0;
constexpr uint8_t PE_COMPAT_TYPE_ENTRY_POINT = 1;

/* The ARM64 entry point listed in the .compat section of the kernel file at base (size
 * bytes, its PE header at pe_offset already verified). */
static EFI_STATUS pe_kernel_compat_entry_point(const uint8_t *base, size_t size,
                                               size_t pe_offset, const PeFileHeader *pe,
                                               uint32_t *ret_entry_point) {
        /* pe_offset is at most size and SizeOfOptionalHeader is 16 bits, so no overflow. */
        size_t table_offset = pe_offset + offsetof(PeFileHeader, OptionalHeader) +
                              pe->FileHeader.SizeOfOptionalHeader;
        size_t n_section_table = pe->FileHeader.NumberOfSections;
        // verify_pe() does not look at the place of the section table, so its bounds are checked
        // here before any header is read.
        if (table_offset > size || n_section_table * sizeof(PeSectionHeader) > size - table_offset)
                return EFI_UNSUPPORTED;

        PeSectionLocation compat = {};
        pe_locate_sections(reinterpret_cast<const PeSectionHeader *>(base + table_offset),
                           n_section_table, compat_section_names, (size_t) base,
                           pe->OptionalHeader.SizeOfImage, &compat);
        /* The section is read at its VirtualAddress taken as an offset into the file. */
        if (compat.memory_size == 0 || compat.memory_offset > size ||
            size - compat.memory_offset < compat.memory_size)
                return EFI_UNSUPPORTED;

        const uint8_t *p = base + compat.memory_offset;
        size_t remaining = compat.memory_size;
        // Example with 16 bytes: an entry of type 2 and size 8 is stepped over, leaving 8, and a
        // type 1 entry for ARM64 is then read in full. Fewer than 8 bytes left cannot hold an
        // entry point entry, so the search ends.
        while (remaining >= sizeof(PeCompatEntry)) {
                const PeCompatEntry *e = reinterpret_cast<const PeCompatEntry *>(p);
                // A size of 0 would keep the loop on the same entry for ever, and one larger than
                // remaining would make the subtraction below wrap.
                if (e->type == PE_COMPAT_TYPE_INVALID || e->size == 0 || e->size > remaining)
                        return EFI_UNSUPPORTED;
                // The size test makes sure that machine and entry_point belong to this entry; in a
                // shorter one those bytes would already be part of the next.
                if (e->type == PE_COMPAT_TYPE_ENTRY_POINT && e->size >= sizeof(PeCompatEntry) &&
                    e->machine == MACHINE_TYPE_ARM64) {
                        *ret_entry_point = e->entry_point;
                        return EFI_SUCCESS;
                }
                p += e->size;
                remaining -= e->size;
        }
        return EFI_UNSUPPORTED;
}

// Gives the facts needed to place and start a kernel. An ARM64 image sets the entry point and
// reports 0 as the compatibility one; a MACHINE_TYPE_COMPAT image does the reverse. EFI_LOAD_ERROR
// stands for bad headers or an entry point outside the image, EFI_UNSUPPORTED for image version 0
// or no usable .compat entry. Each output may be null, and none is written on failure.
EFI_STATUS pe_kernel_info(const void *base, size_t size, uint32_t *ret_entry_point,
                          uint32_t *ret_compat_entry_point, size_t *ret_size_in_memory,
                          uint32_t *ret_section_alignment) {
        assert(base);

        const uint8_t *p = static_cast<const uint8_t *>(base);
        const PeFileHeader *pe = pe_header_from_base(base, size, /* allow_compatibility= */ true);
        if (!pe)
                return EFI_LOAD_ERROR;
        size_t pe_offset = reinterpret_cast<const DosFileHeader *>(p)->ExeHeader;

        uint32_t section_alignment = pe->OptionalHeader.SectionAlignment;
        // An odd alignment is no reason to refuse the kernel: it is replaced by the page size, and
        // the replaced value is what the caller gets.
        if (!ISPOWEROF2(section_alignment)) {
                log_warning("PE SectionAlignment %u is not a power of 2, falling back to page alignment.",
                            section_alignment);
                section_alignment = EFI_PAGE_SIZE;
        }

        if (pe->OptionalHeader.MajorImageVersion == 0)
                return EFI_UNSUPPORTED;

        uint32_t size_of_image = pe->OptionalHeader.SizeOfImage;
        uint32_t entry_point = 0, compat_entry_point = 0;
        if (pe->FileHeader.Machine == MACHINE_TYPE_ARM64) {
                entry_point = pe->OptionalHeader.AddressOfEntryPoint;
                // The entry point is an offset from the image's start, so the last valid one is
                // size_of_image - 1.
                if (entry_point >= size_of_image)
                        return EFI_LOAD_ERROR;
        } else {
                EFI_STATUS err = pe_kernel_compat_entry_point(p, size, pe_offset, pe,
                                                              &compat_entry_point);
                if (err != EFI_SUCCESS)
                        return err;
                // Offset 0 is where the MS-DOS header lies, so it cannot be code to jump to; it is
                // also the value that reports no compatibility entry point.
                if (compat_entry_point == 0)
                        return EFI_UNSUPPORTED;
                if (compat_entry_point >= size_of_image)
                        return EFI_LOAD_ERROR;
        }

        if (ret_entry_point)
                *ret_entry_point = entry_point;
        if (ret_compat_entry_point)
                *ret_compat_entry_point = compat_entry_point;
        if (ret_size_in_memory)
                *ret_size_in_memory = size_of_image;
        if (ret_section_alignment)
                *ret_section_alignment = section_alignment;
        return EFI_SUCCESS;
}

/* The verified PE header of the kernel image at base, or NULL. The caller vouches that the
 * bytes behind e_lfanew are there (pe_kernel_info() accepted them). */
static const PeFileHeader *pe_kernel_header(const void *base) {
        const uint8_t *p = static_cast<const uint8_t *>(base);
        const DosFileHeader *dos = reinterpret_cast<const DosFileHeader *>(p);
        if (!dos_magic_ok(dos) || dos->ExeHeader < sizeof(DosFileHeader))
                return nullptr;

        const PeFileHeader *pe = reinterpret_cast<const PeFileHeader *>(p + dos->ExeHeader);
        if (!verify_pe(dos, pe, /* allow_compatibility= */ true))
                return nullptr;
        return pe;
}

// Accepts only a kernel whose base relocation directory has size 0. Any other size ends in a
// logged EFI_LOAD_ERROR, the same status as for a header that fails verification.
EFI_STATUS pe_kernel_check_no_relocation(const void *base) {
        assert(base);

        const PeFileHeader *pe = pe_kernel_header(base);
        if (!pe)
                return EFI_LOAD_ERROR;

        /* verify_pe() admits only these two header kinds. */
        const PeOptionalHeader &o = pe->OptionalHeader;
        // The directories start at different offsets in the two header kinds, so the magic has to
        // pick the array. Reading the wrong one would take unrelated bytes as the size.
        uint32_t relocation_size = o.Magic == OPTHDR32_MAGIC
                        ? o.DataDirectory32[PE_DATA_DIRECTORY_BASE_RELOCATION].Size
                        : o.DataDirectory64[PE_DATA_DIRECTORY_BASE_RELOCATION].Size;
        if (relocation_size != 0)
                return log_error_status(EFI_LOAD_ERROR,
                                        "Inner kernel image contains base relocations, which we do not support.");
        return EFI_SUCCESS;
}

// False covers both a header that fails verification and a valid one without the flag, so a caller
// cannot tell these apart from the result.
bool pe_kernel_check_nx_compat(const void *base) {
        assert(base);

        const PeFileHeader *pe = pe_kernel_header(base);
        return pe && (pe->OptionalHeader.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_NX_COMPAT);
}

} /* namespace zl */
