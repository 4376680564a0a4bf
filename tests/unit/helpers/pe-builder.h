/* Builds small PE/COFF images in memory for tests: an MS-DOS header, a PE32+ (or PE32)
 * header, a section table and the section data, either laid out as the firmware loads an
 * image (sections at their VirtualAddress) or as a file (sections at PointerToRawData).
 *
 * Every header field that the stub reads can be set, also to values that break the rules, so
 * that one builder serves the valid fixtures (a unified kernel image with profiles, an addon,
 * a kernel) and the broken ones.
 *
 *     auto image = pe::Builder()
 *                          .section(".linux", kernel_bytes)
 *                          .section(".cmdline", "quiet")
 *                          .profile("ID=one")
 *                          .section(".cmdline", "debug")
 *                          .image();
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boot/pe.h"

namespace pe {

using Bytes = std::vector<uint8_t>;

Bytes bytes(std::string_view s);

struct Section {
        /* At most 8 bytes; a name of exactly 8 is stored without NUL. */
        std::string name;
        Bytes data;
        /* Unset values are derived: VirtualSize from the data, VirtualAddress and
         * PointerToRawData from the previous section, SizeOfRawData from the data rounded up
         * to the file alignment. */
        std::optional<uint32_t> virtual_size;
        std::optional<uint32_t> virtual_address;
        std::optional<uint32_t> size_of_raw_data;
        std::optional<uint32_t> pointer_to_raw_data;
        uint32_t characteristics = 0x40000040; /* initialized data, readable */
};

/* Where each part of a built image lies. */
struct Layout {
        uint32_t e_lfanew;
        uint32_t optional_header_offset;
        uint32_t section_table_offset;
        uint32_t size_of_headers;
        uint32_t size_of_image;
        std::vector<zl::PeSectionHeader> headers;
};

class Builder {
public:
        Builder();

        /* ---- the headers ---- */
        Builder &pe32();                        /* a PE32 optional header (Magic 0x10B) */
        Builder &machine(uint16_t m);           /* default 0xAA64 */
        Builder &dos_magic(uint16_t m);         /* default "MZ" */
        Builder &e_lfanew(uint32_t offset);     /* default 64; at least 64 */
        Builder &signature(uint32_t s);         /* default "PE\0\0" */
        Builder &magic(uint16_t m);             /* the optional header's Magic */
        Builder &size_of_optional_header(uint16_t n); /* default the full header: 240 / 224 */
        Builder &number_of_rva_and_sizes(uint32_t n); /* default 16 */
        Builder &number_of_sections(uint16_t n);      /* default the number of sections */
        Builder &size_of_image(uint32_t n);           /* default the end of the last section */
        Builder &entry_point(uint32_t rva);
        Builder &section_alignment(uint32_t n); /* default 0x1000 */
        Builder &file_alignment(uint32_t n);    /* default 0x200 */
        Builder &image_version(uint16_t major, uint16_t minor);
        Builder &dll_characteristics(uint16_t flags);
        Builder &subsystem(uint16_t s); /* default 10, EFI application */
        Builder &data_directory(size_t index, uint32_t rva, uint32_t size);

        /* ---- the sections, in table order ---- */
        Builder &section(Section s);
        Builder &section(std::string name, Bytes data);
        Builder &section(std::string name, std::string_view text);
        /* A .profile section: it starts a new profile. */
        Builder &profile(std::string_view text = "");

        /* Where everything goes, with every derived value filled in. */
        Layout layout() const;

        /* The image as the firmware loads it: SizeOfImage bytes (at least the headers),
         * headers at 0, each section's data at its VirtualAddress (cut at VirtualSize and
         * SizeOfRawData, zeros behind). Data that would lie outside the buffer is left out. */
        Bytes image() const;
        /* The image as a file: headers, then each section's data at PointerToRawData. */
        Bytes file() const;

private:
        Bytes headers(const Layout &l) const;

        bool pe32_ = false;
        uint16_t machine_ = 0xAA64;
        uint16_t dos_magic_ = 0x5A4D;
        uint32_t e_lfanew_ = 64;
        uint32_t signature_ = 0x00004550;
        std::optional<uint16_t> magic_;
        std::optional<uint16_t> size_of_optional_header_;
        uint32_t number_of_rva_and_sizes_ = 16;
        std::optional<uint16_t> number_of_sections_;
        std::optional<uint32_t> size_of_image_;
        uint32_t entry_point_ = 0;
        uint32_t section_alignment_ = 0x1000;
        uint32_t file_alignment_ = 0x200;
        uint16_t major_image_version_ = 0;
        uint16_t minor_image_version_ = 0;
        uint16_t dll_characteristics_ = 0;
        uint16_t subsystem_ = 10;
        zl::PeDataDirectory data_directories_[16] = {};
        std::vector<Section> sections_;
};

/* Little-endian stores into built bytes, for breaking a header after the fact. */
void put16(Bytes &b, size_t offset, uint16_t v);
void put32(Bytes &b, size_t offset, uint32_t v);

} /* namespace pe */
