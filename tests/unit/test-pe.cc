/* PE header checks, section tables, section lookup by name and profiles. */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "helpers/firmware-test.h"
#include "helpers/expect-assertion.h"
#include "helpers/kernel-image.h"
#include "helpers/pe-builder.h"

#include "boot/efi-log.h"
#include "boot/pe.h"

using namespace zl;

namespace zl {
// Feeds images and hand-made section tables, many of them broken in one place, to the PE functions
// and checks status, located fields and console lines. Case functions build the bytes with
// pe::Builder, or patch single fields at the offsets below, and parameterised tests run them,
// often from a heap buffer cut to the size under test. Outputs start with marker values, so a
// refusal that still writes is noticed. Located holds a result array, Image an image with its
// section table, and PeTest checks that no pool or page allocation took place.
bool operator==(const PeSectionLocation &a, const PeSectionLocation &b) {
        return a.memory_size == b.memory_size && a.memory_offset == b.memory_offset &&
               a.file_size == b.file_size && a.file_offset == b.file_offset;
}

// Lets gtest print the fields when a comparison fails, in the order memory size, memory offset,
// file size, file offset; without it the raw bytes of the struct would be shown.
std::ostream &operator<<(std::ostream &o, const PeSectionLocation &l) {
        return o << "{" << l.memory_size << ", " << l.memory_offset << ", " << l.file_size << ", "
                 << l.file_offset << "}";
}
} /* namespace zl */

namespace {

/* Offsets in a built image whose PE header lies at 64, the builder's default. */
constexpr size_t E_LFANEW_OFFSET = offsetof(DosFileHeader, ExeHeader);
// The four signature bytes come first, so the COFF header starts at 64 + 4 = 68. An image with its
// PE header elsewhere does not fit these offsets.
constexpr size_t COFF_OFFSET = 64 + offsetof(PeFileHeader, FileHeader);
// 68 + 16 = 84. The section table is looked for at 64 + 24 + SizeOfOptionalHeader, so patching
// this field sends the search elsewhere without moving a byte.
constexpr size_t SOH_OFFSET = COFF_OFFSET + offsetof(CoffFileHeader, SizeOfOptionalHeader);
// 68 + 2 = 70. A larger count here lengthens the table that must fit into the image, by 40 bytes
// per section.
constexpr size_t N_SECTIONS_OFFSET = COFF_OFFSET + offsetof(CoffFileHeader, NumberOfSections);

struct PeTest : testhelp::FirmwareTest {
        /* The module works on caller-owned memory only. */
        void expect_no_allocation() {
                // The counters belong to the fake firmware and grow as the code under test runs,
                // so this helper is called at the end of a test.
                EXPECT_EQ(fw.calls["AllocatePool"], 0u);
                EXPECT_EQ(fw.calls["AllocatePages"], 0u);
        }
};

/* A located array pre-filled with a value no lookup writes, to see what a lookup left alone. */
struct Located {
        // Four different values, so fields that are swapped or written singly are noticed.
        // memory_size is not 0 here, so an untouched entry does not read as absent.
        static constexpr PeSectionLocation untouched{ 0xAAAA, 0xBBBB, 0xCCCC, 0xDDDD };
        // One slot more than there are names, for the index of the list's null terminator, so a
        // write there is seen too.
        PeSectionLocation s[_UKI_SECTION_MAX + 1];
        Located() {
                for (auto &e : s)
                        e = untouched;
        }
        // For tests that read slots through text() or lay several lookups over one array: there an
        // entry nobody wrote has to read as absent, which takes a memory_size of 0.
        static Located zeroed() {
                Located l;
                for (auto &e : l.s)
                        e = {};
                return l;
        }
        bool is_untouched(size_t i) const {
                // Compares the whole struct, so a single changed field is enough for the entry to
                // count as written.
                return std::memcmp(&s[i], &untouched, sizeof(untouched)) == 0;
        }
};

/* The PE header of a built image. */
const PeFileHeader *pe_header(const pe::Bytes &b) {
        uint32_t off;
        // Copies the offset out, which works at any alignment. It is not range-checked: e_lfanew
        // has to lie inside the image, and the returned pointer is valid as long as b is.
        std::memcpy(&off, b.data() + E_LFANEW_OFFSET, sizeof(off));
        return reinterpret_cast<const PeFileHeader *>(b.data() + off);
}
const DosFileHeader *dos_header(const pe::Bytes &b) {
        return reinterpret_cast<const DosFileHeader *>(b.data());
}

/* A section header for tables handed to the lookup directly. */
PeSectionHeader header(const char *name, uint32_t va, uint32_t vs, uint32_t raw = 0,
                       uint32_t ptr = 0) {
        // Zeroed first, so a name shorter than 8 bytes is padded with NULs, as in a real header.
        PeSectionHeader h{};
        // Copies at most 8 bytes: ".osrel" takes 6 and leaves two NULs, ".dtbauto" fills the field
        // and leaves none, and a longer name is cut.
        std::memcpy(h.Name, name, strnlen(name, 8));
        h.VirtualAddress = va;
        h.VirtualSize = vs;
        h.SizeOfRawData = raw;
        h.PointerToRawData = ptr;
        return h;
}

/* ---- verify_pe ---- */

struct VerifyCase {
        // Becomes part of the test's name, so it has to be unique within the table and may hold
        // letters, digits and underscores.
        const char *name;
        pe::Builder builder;
        // With true a machine value of 0 passes as well; 0x8664 is refused even then.
        bool allow_compatibility;
        bool expected;
};

// The length limits come from six data directories of 8 bytes, the sixth being base relocations:
// PE32+ needs 112 + 48 = 160 bytes of optional header, PE32 96 + 48 = 144. Each limit is tried at
// the last refused and the first accepted value. The signatures differ from the bytes P, E, 0, 0
// in one place: 0x00004650 has an F in the second, 0x01004550 a 1 in the last.
std::vector<VerifyCase> verify_cases() {
        using pe::Builder;
        // Makes a fresh builder per row, since the setters change the builder they are called on
        // and a shared one would carry one row's damage into the next.
        auto one = [] { return Builder().section(".text", "x"); };
        return {
                { "pe32plus", one(), false, true },
                { "pe32", one().pe32(), false, true },
                { "signature_PF", one().signature(0x00004650), false, false },
                { "signature_trailing_byte", one().signature(0x01004550), false, false },
                { "machine_x64", one().machine(0x8664), true, false },
                { "machine_0_without_compatibility", one().machine(0), false, false },
                { "machine_0_with_compatibility", one().machine(0), true, true },
                { "arm64_with_compatibility", one(), true, true },
                { "no_sections", one().number_of_sections(0), false, false },
                { "magic_rom", one().magic(0x107), false, false },
                { "magic_0", one().magic(0), false, false },
                { "pe32plus_optional_header_159", one().size_of_optional_header(159), false, false },
                { "pe32plus_optional_header_160", one().size_of_optional_header(160), false, true },
                { "pe32plus_5_directories", one().number_of_rva_and_sizes(5), false, false },
                { "pe32plus_6_directories", one().number_of_rva_and_sizes(6), false, true },
                { "pe32_optional_header_143", one().pe32().size_of_optional_header(143), false, false },
                { "pe32_optional_header_144", one().pe32().size_of_optional_header(144), false, true },
                { "pe32_5_directories", one().pe32().number_of_rva_and_sizes(5), false, false },
                { "pe32_6_directories", one().pe32().number_of_rva_and_sizes(6), false, true },
                /* A PE32+ magic over a header that is only long enough for PE32. */
                { "pe32plus_magic_pe32_length", one().size_of_optional_header(144), false, false },
        };
}

// Adds a row as the parameter of the fixture, so each row runs as its own test, with a new fake
// firmware and counters that start from zero.
class VerifyPe : public PeTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifyPe, Rule) {
        // Both header pointers lead into b, so the bytes have to stay in this variable until
        // verify_pe has returned.
        pe::Bytes b = GetParam().builder.image();
        EXPECT_EQ(verify_pe(dos_header(b), pe_header(b), GetParam().allow_compatibility),
                  GetParam().expected);
        expect_no_allocation();
}

// Puts the row's name in place of a running index, so a failure names the rule that broke.
INSTANTIATE_TEST_SUITE_P(Pe, VerifyPe, ::testing::ValuesIn(verify_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- pe_section_table_from_base ---- */

struct TableCase {
        const char *name;
        pe::Bytes bytes;
        size_t size; /* bytes handed in; SIZE_MAX: all */
        EFI_STATUS expected;
};

// Many rows sit on either side of a limit. Behind e_lfanew 64 a header of 4 + 20 + 240 = 264 bytes
// is demanded, so the PE32 image fails with 327 bytes and passes with 328. The three-section image
// passes that check with 328 bytes too, but has no room for its table until 448. In the last row a
// count of 0xFFFF asks for 65535 * 40 = 2621400 bytes of table.
std::vector<TableCase> table_cases() {
        using pe::Builder;
        /* Three sections: the table lies at 64 + 24 + 240 = 328 and ends at 448. */
        Builder three = Builder().section(".text", "t").section(".data", "d").section(".sbat", "s");
        // Starting point of the patched rows. The helpers below change a copy, so a row differs
        // from a valid image in the one field it names.
        pe::Bytes good = three.image();

        auto with32 = [&](size_t off, uint32_t v) {
                pe::Bytes b = good;
                pe::put32(b, off, v);
                return b;
        };
        // With 0xFFFF as SizeOfOptionalHeader the table is expected at 64 + 24 + 65535 = 65623,
        // while the real section headers stay at 328.
        auto with16 = [&](size_t off, uint16_t v) {
                pe::Bytes b = good;
                pe::put16(b, off, v);
                return b;
        };
        /* PE32 with the shortest optional header: its table (232..272) lies within the 264
         * bytes that are demanded behind e_lfanew anyway. */
        pe::Bytes pe32 = Builder().pe32().size_of_optional_header(144).section(".text", "t").image();
        /* A complete PE header moved to offset 4, inside the MS-DOS header: e_lfanew 4 then
         * lands in the optional header's SectionAlignment, which no check reads. */
        pe::Bytes inside = good;
        // Source and target overlap: 264 + 3 * 40 = 384 bytes go from 64..448 to 4..388, and the
        // two ranges share 324 bytes, which memcpy does not permit.
        std::memmove(inside.data() + 4, inside.data() + 64, sizeof(PeFileHeader) + 3 * sizeof(PeSectionHeader));
        // Has to follow the move, which covers the e_lfanew field at offset 60 and would overwrite
        // it. Seen from the moved header, that field is byte 60 - 4 - 24 = 32 of the optional
        // header.
        pe::put32(inside, E_LFANEW_OFFSET, 4);

        return {
                { "valid", good, SIZE_MAX, EFI_SUCCESS },
                { "size_0", good, 0, EFI_LOAD_ERROR },
                { "size_63", good, 63, EFI_LOAD_ERROR },
                { "dos_magic", Builder().dos_magic(0x4D5A).section(".text", "t").image(), SIZE_MAX,
                  EFI_LOAD_ERROR },
                { "e_lfanew_0", with32(E_LFANEW_OFFSET, 0), SIZE_MAX, EFI_LOAD_ERROR },
                { "e_lfanew_63", with32(E_LFANEW_OFFSET, 63), SIZE_MAX, EFI_LOAD_ERROR },
                { "e_lfanew_4_valid_header_there", inside, SIZE_MAX, EFI_LOAD_ERROR },
                { "e_lfanew_beyond_size", with32(E_LFANEW_OFFSET, 0x10000), 0x1000, EFI_LOAD_ERROR },
                { "e_lfanew_at_size", with32(E_LFANEW_OFFSET, 0x1000), 0x1000, EFI_LOAD_ERROR },
                { "e_lfanew_huge", with32(E_LFANEW_OFFSET, 0xFFFFFFFF), SIZE_MAX, EFI_LOAD_ERROR },
                { "263_bytes_behind_e_lfanew", pe32, 64 + 263, EFI_LOAD_ERROR },
                { "264_bytes_behind_e_lfanew", pe32, 64 + 264, EFI_SUCCESS },
                { "machine_0", Builder().machine(0).section(".text", "t").image(), SIZE_MAX,
                  EFI_LOAD_ERROR },
                { "verify_fails", Builder().number_of_sections(0).image(), SIZE_MAX, EFI_LOAD_ERROR },
                { "table_offset_beyond_size", with16(SOH_OFFSET, 0xFFFF), SIZE_MAX, EFI_LOAD_ERROR },
                { "table_offset_at_size", good, 328, EFI_LOAD_ERROR },
                { "table_one_byte_short", good, 447, EFI_LOAD_ERROR },
                { "table_just_fits", good, 448, EFI_SUCCESS },
                { "too_many_sections", with16(N_SECTIONS_OFFSET, 0xFFFF), SIZE_MAX, EFI_LOAD_ERROR },
        };
}

class TableFromBase : public PeTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(TableFromBase, Rule) {
        const TableCase &c = GetParam();
        size_t size = c.size == SIZE_MAX ? c.bytes.size() : c.size;
        // A larger size would make the copy below read behind the bytes of the case.
        ASSERT_LE(size, c.bytes.size());
        /* Exactly the bytes handed in, so that the sanitizer sees any read behind them. */
        std::unique_ptr<uint8_t[]> buf(new uint8_t[size ? size : 1]);
        std::memcpy(buf.get(), c.bytes.data(), size);

        // Marker values for the failure branch. The pointer 0x1 is compared there but not
        // followed.
        const PeSectionHeader *table = reinterpret_cast<const PeSectionHeader *>(0x1);
        size_t n = 12345, size_of_image = 67890;
        EXPECT_EQ(pe_section_table_from_base(buf.get(), size, &table, &n, &size_of_image),
                  c.expected);
        if (c.expected == EFI_SUCCESS) {
                // Read from the full bytes of the case and not from buf, so the expectation does
                // not depend on the buffer the function worked on.
                const PeFileHeader *pe = pe_header(c.bytes);
                EXPECT_EQ(n, pe->FileHeader.NumberOfSections);
                EXPECT_EQ(size_of_image, pe->OptionalHeader.SizeOfImage);
                /* In place, right behind the optional header. */
                EXPECT_EQ((const uint8_t *) table,
                          buf.get() + 64 + 24 + pe->FileHeader.SizeOfOptionalHeader);
        } else {
                // A refused image leaves the three outputs as they were, so callers must look at
                // the status before they use them.
                EXPECT_EQ(table, reinterpret_cast<const PeSectionHeader *>(0x1));
                EXPECT_EQ(n, 12345u);
                EXPECT_EQ(size_of_image, 67890u);
        }
        expect_no_allocation();
}

INSTANTIATE_TEST_SUITE_P(Pe, TableFromBase, ::testing::ValuesIn(table_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Headers may lie at an address without alignment, and the last output may be null when
// SizeOfImage is not wanted.
TEST_F(PeTest, TableFromBaseAtOddAddressWithoutSizeOfImage) {
        pe::Bytes b = pe::Builder().section(".text", "t").section(".data", "d").image();
        // One spare byte in front: the heap block is aligned, so data() + 1 is odd and the 32-bit
        // header fields lie off their natural boundaries.
        std::vector<uint8_t> shifted(b.size() + 1);
        std::memcpy(shifted.data() + 1, b.data(), b.size());

        const PeSectionHeader *table = nullptr;
        size_t n = 0;
        ASSERT_EQ(pe_section_table_from_base(shifted.data() + 1, b.size(), &table, &n, nullptr),
                  EFI_SUCCESS);
        ASSERT_EQ(n, 2u);
        // The second entry also proves the step from one header to the next, 40 bytes. Comparing 8
        // bytes includes the NUL padding behind the name.
        EXPECT_EQ(std::memcmp(table[1].Name, ".data\0\0\0", 8), 0);
        expect_no_allocation();
}

/* The file layout of the builder, as the kernel checks read .linux: headers alike, data at
 * PointerToRawData. */
TEST_F(PeTest, BuilderFileLayout) {
        pe::Builder b = pe::Builder().section(".text", "CODE").section(".data", "DATA");
        // file() puts section data at PointerToRawData, while image() puts it at the virtual
        // address. An offset located for one form must not be used on the other.
        pe::Bytes f = b.file();
        pe::Layout lay = b.layout();
        const PeSectionHeader *table = nullptr;
        size_t n = 0;
        ASSERT_EQ(pe_section_table_from_base(f.data(), f.size(), &table, &n, nullptr), EFI_SUCCESS);
        ASSERT_EQ(n, 2u);
        EXPECT_EQ(table[1].PointerToRawData, lay.headers[1].PointerToRawData);
        EXPECT_EQ(std::string((const char *) f.data() + table[1].PointerToRawData, 4), "DATA");
        // Nothing follows the last section, and its raw size is fully backed by bytes.
        EXPECT_EQ(f.size(), (size_t) table[1].PointerToRawData + table[1].SizeOfRawData);
}

/* ---- pe_section_name_equal ---- */

TEST_F(PeTest, SectionNameEqual) {
        /* Exactly 8 bytes on the heap, as a header Name without NUL: a read behind them is
         * caught by the sanitizer. */
        std::unique_ptr<char[]> dtbauto(new char[8]);
        std::memcpy(dtbauto.get(), ".dtbauto", 8);
        /* Equal up to a NUL at the same place, different behind it. */
        std::unique_ptr<char[]> ax(new char[4]), ay(new char[4]);
        // The length is given as 4 because the literal has a NUL at index 2; a string copy would
        // stop there and lose the X and Y that make the two names differ.
        std::memcpy(ax.get(), ".a\0X", 4);
        std::memcpy(ay.get(), ".a\0Y", 4);
        // One pointer for both arguments gives identical addresses without relying on equal
        // literals to share storage.
        const char *same = ".linux";

        // The comparison ends at a NUL common to both names or after 8 bytes. So ".dtbautoX"
        // equals ".dtbauto", while ".dtbaut" has a NUL where ".dtbauto" has its eighth character
        // and differs. Two null pointers are equal; a null pointer and a name are not.
        struct {
                const char *a, *b;
                bool expected;
        } cases[] = {
                { same, same, true },
                { nullptr, nullptr, true },
                { ".linux", nullptr, false },
                { nullptr, ".linux", false },
                { ".linux", ".linux", true },
                { ".linux", ".linuX", false },
                { ".linux", ".linu", false },
                { ".linu", ".linux", false },
                { "", "", true },
                { "", ".a", false },
                { dtbauto.get(), ".dtbauto", true },
                { ".dtbauto", dtbauto.get(), true },
                { dtbauto.get(), dtbauto.get(), true },
                { dtbauto.get(), ".dtbaut", false },
                { dtbauto.get(), ".dtbautoX", true }, /* a longer name matches on 8 bytes */
                { ".dtbautoXYZ", ".dtbautoABC", true },
                { ".dtbautX", ".dtbauto", false },
                { ax.get(), ay.get(), true },
        };
        // The failure text needs the 8-byte limit as well, because one of the names has no NUL,
        // and a null name has to be replaced before a std::string is made from it.
        for (const auto &c : cases)
                EXPECT_EQ(pe_section_name_equal(c.a, c.b), c.expected)
                        << (c.a ? std::string(c.a, strnlen(c.a, 8)) : "NULL") << " vs "
                        << (c.b ? std::string(c.b, strnlen(c.b, 8)) : "NULL");
}

TEST_F(PeTest, UkiSectionNamesTable) {
        // The order carries meaning: a located section is stored at the index of its name, so this
        // list has to agree with the UKI_SECTION_ constants.
        const char *expected[] = { ".linux",  ".osrel",   ".cmdline", ".initrd",  ".ucode",
                                   ".splash", ".dtb",     ".uname",   ".sbat",    ".pcrsig",
                                   ".pcrpkey", ".profile", ".dtbauto", ".hwids", ".efifw" };
        // Stops the build when a section is added, before the loop could read behind the 15
        // expected names.
        static_assert(_UKI_SECTION_MAX == 15);
        for (size_t i = 0; i < _UKI_SECTION_MAX; i++)
                EXPECT_STREQ(uki_section_names[i], expected[i]) << i;
        // The lookup functions get no count for the names, so this null entry is what ends the
        // list.
        EXPECT_EQ(uki_section_names[_UKI_SECTION_MAX], nullptr);
}

/* ---- locating sections ---- */

/* An image in an exactly-sized heap buffer with its table, as the boot sequence sees it. */
struct Image {
        // Owns the bytes that table points into, so an Image has to outlive pointers taken from
        // it.
        std::unique_ptr<uint8_t[]> buf;
        size_t size = 0;
        const PeSectionHeader *table = nullptr;
        size_t n = 0, size_of_image = 0;

        // Uses EXPECT because gtest's ASSERT macros return from the function and cannot stand in a
        // constructor. If the headers are refused, the test goes on with a null table and a count
        // of 0.
        explicit Image(const pe::Bytes &b) : buf(new uint8_t[b.size()]), size(b.size()) {
                std::memcpy(buf.get(), b.data(), b.size());
                EXPECT_EQ(pe_section_table_from_base(buf.get(), size, &table, &n, &size_of_image),
                          EFI_SUCCESS);
        }
        // The address as a number, because the lookup adds section offsets to it and has to notice
        // when a sum overflows.
        size_t base() const { return (size_t) buf.get(); }
        /* The located bytes of entry i; "" when the name reads as absent. */
        std::string text(const Located &l, size_t i) const {
                const PeSectionLocation &s = l.s[i];
                // An entry that still holds the marker value is not absent in this sense, so
                // text() is meant for zeroed arrays and for entries a lookup has written.
                if (s.memory_size == 0)
                        return "";
                EXPECT_LE(s.memory_offset + s.memory_size, size);
                return std::string((const char *) buf.get() + s.memory_offset, s.memory_size);
        }
        // p counts profiles from 0, or is UINT32_MAX for the sections before the first .profile.
        // Results go over l, and names the chosen set does not contain keep their earlier entries,
        // so a base lookup followed by a profile lookup gives the merged view.
        EFI_STATUS profile(uint32_t p, Located &l) const {
                return pe_locate_profile_sections(table, n, uki_section_names, p, base(),
                                                  size_of_image, l.s);
        }
};

TEST_F(PeTest, MemoryLocateRecordsEachField) {
        // More memory than file data: 0x3000 bytes in memory against 0x200 in the file, so the
        // file size is recorded as min(0x200, 0x3000) = 0x200.
        pe::Section big;
        big.name = ".initrd";
        big.data = pe::bytes("0123456789");
        big.virtual_size = 0x3000; /* zero-filled tail, as bss */
        big.size_of_raw_data = 0x200;
        // The opposite case, 6 bytes of data for 4 bytes of memory. The recorded file size is
        // limited to the virtual size, so both sizes are 4 and the text is cut to BMxx.
        pe::Section cut;
        cut.name = ".splash";
        cut.data = pe::bytes("BMxxxx");
        cut.virtual_size = 4; /* shorter than its raw data */
        pe::Builder b = pe::Builder()
                                .section(".linux", "KERNEL")
                                .section(".osrel", "ID=test\n")
                                .section(big)
                                .section(cut)
                                .section(".sbat", "sbat,1\n");
        // Gives the addresses the builder assigned, with headers in the order in which the
        // sections were added: index 2 is .initrd and 3 is .splash.
        pe::Layout lay = b.layout();
        Image img(b.image());

        // Zeroed, so the names without a section can be compared with an empty location further
        // down.
        Located l = Located::zeroed();
        ASSERT_EQ(pe_memory_locate_sections(img.buf.get(), img.size, uki_section_names, l.s),
                  EFI_SUCCESS);

        const PeSectionHeader &h = lay.headers[2];
        EXPECT_EQ(l.s[UKI_SECTION_INITRD],
                  (PeSectionLocation{ 0x3000, h.VirtualAddress, 0x200, h.PointerToRawData }));
        const PeSectionHeader &sp = lay.headers[3];
        EXPECT_EQ(l.s[UKI_SECTION_SPLASH],
                  (PeSectionLocation{ 4, sp.VirtualAddress, 4, sp.PointerToRawData }));
        EXPECT_EQ(img.text(l, UKI_SECTION_LINUX), "KERNEL");
        EXPECT_EQ(img.text(l, UKI_SECTION_OSREL), "ID=test\n");
        EXPECT_EQ(img.text(l, UKI_SECTION_SBAT), "sbat,1\n");
        EXPECT_EQ(img.text(l, UKI_SECTION_SPLASH), "BMxx");
        // The 10 digits are followed by 0x3000 - 10 = 12278 zero bytes, up to the end of the
        // virtual size and not just of the raw data.
        EXPECT_EQ(img.text(l, UKI_SECTION_INITRD), std::string("0123456789") + std::string(0x3000 - 10, '\0'));
        // The remaining names and the terminator's slot, none of which has a section in this
        // image.
        for (size_t i : { UKI_SECTION_CMDLINE, UKI_SECTION_UCODE, UKI_SECTION_DTB,
                          UKI_SECTION_UNAME, UKI_SECTION_PCRSIG, UKI_SECTION_PCRPKEY,
                          UKI_SECTION_PROFILE, UKI_SECTION_DTBAUTO, UKI_SECTION_HWIDS,
                          UKI_SECTION_EFIFW, _UKI_SECTION_MAX })
                EXPECT_EQ(l.s[i], PeSectionLocation{}) << i;
        expect_no_allocation();
}

TEST_F(PeTest, EightByteNamesWithoutNul) {
        Image img(pe::Builder()
                          .section(".cmdline", "quiet")
                          .section(".pcrpkey", "KEY")
                          .section(".linux", "K")
                          .profile("ID=p0")
                          .image());
        // Makes sure the name fills its field. A comparison that ran on to a NUL would read into
        // VirtualSize, which follows directly.
        ASSERT_EQ(std::memcmp(img.table[0].Name, ".cmdline", 8), 0);

        Located l = Located::zeroed();
        ASSERT_EQ(img.profile(UINT32_MAX, l), EFI_SUCCESS);
        EXPECT_EQ(img.text(l, UKI_SECTION_CMDLINE), "quiet");
        EXPECT_EQ(img.text(l, UKI_SECTION_PCRPKEY), "KEY");
        // ".profile" has 8 characters as well, and the start of profile 0 is found by that name,
        // so this lookup fails altogether if a full-length name is not recognised.
        ASSERT_EQ(img.profile(0, l), EFI_SUCCESS);
        EXPECT_EQ(img.text(l, UKI_SECTION_PROFILE), "ID=p0");
        expect_no_allocation();
}

TEST_F(PeTest, MemoryLocateBoundedBySizeOfImage) {
        /* The buffer is larger than SizeOfImage says: the section behind it is passed over. */
        pe::Builder b = pe::Builder().section(".linux", "K").section(".osrel", "O");
        pe::Layout lay = b.layout();
        // Puts the declared end of the image exactly where .osrel starts. The layout was taken
        // before, so lay still describes the full image.
        b.size_of_image(lay.headers[1].VirtualAddress);
        pe::Bytes bytes = b.image();
        // Makes the range of .osrel exist in the buffer, so that the section is left out because
        // of SizeOfImage and not for lack of bytes.
        bytes.resize(lay.size_of_image);
        Image img(bytes);
        ASSERT_EQ(img.size_of_image, lay.headers[1].VirtualAddress);

        Located l;
        ASSERT_EQ(pe_memory_locate_sections(img.buf.get(), img.size, uki_section_names, l.s),
                  EFI_SUCCESS);
        EXPECT_EQ(img.text(l, UKI_SECTION_LINUX), "K");
        // The status is still EFI_SUCCESS: a section out of range is treated like one that is not
        // there.
        EXPECT_TRUE(l.is_untouched(UKI_SECTION_OSREL));
        expect_no_allocation();
}

TEST_F(PeTest, MemoryLocateBadHeadersWriteNothing) {
        // The lookup from a base address does not accept machine 0, so the header check ends it
        // before the intact .linux is considered.
        pe::Bytes b = pe::Builder().machine(0).section(".linux", "K").image();
        Located l;
        EXPECT_EQ(pe_memory_locate_sections(b.data(), b.size(), uki_section_names, l.s),
                  EFI_LOAD_ERROR);
        for (size_t i = 0; i <= _UKI_SECTION_MAX; i++)
                EXPECT_TRUE(l.is_untouched(i)) << i;
        expect_no_allocation();
}

/* The lookup over a hand-made table: which header of a repeated name is recorded. */
struct BoundsCase {
        const char *name;
        std::vector<PeSectionHeader> table;
        // The base is added to the section's addresses to find overflows; the size limits
        // VirtualAddress + VirtualSize.
        size_t validate_base, validate_size;
        int expected; /* index of the recorded header, -1: none */
};

// A header out of bounds is passed over and the search goes on, so a later one of the same name
// can still be taken. The end may touch the limit: 0x2000 + 0x1000 = 0x3000 passes for a size of
// 0x3000, while 0x1001 gives 0x3001 and fails. The largest header ends at 0xFFFFFFFF + 0xFFFFFFFF
// = 0x1FFFFFFFE, which a 64-bit size still covers.
std::vector<BoundsCase> bounds_cases() {
        // At most 0xFFF can be added to this base. An address of 0x1000 wraps to 0, and so does
        // the end 0x800 + 0x800; 0x800 + 0x7FF = 0xFFF lands on SIZE_MAX and is accepted.
        const size_t top = SIZE_MAX - 0xFFF; /* an image in the last 4 KiB of the address space */
        return {
                { "first_of_two", { header(".osrel", 0x1000, 0x10), header(".osrel", 0x2000, 0x10) },
                  0, 0x3000, 0 },
                { "first_beyond_size",
                  { header(".osrel", 0x3000, 0x10), header(".osrel", 0x2000, 0x10) }, 0, 0x3000, 1 },
                { "end_at_size", { header(".osrel", 0x2000, 0x1000) }, 0, 0x3000, 0 },
                { "end_one_past_size", { header(".osrel", 0x2000, 0x1001) }, 0, 0x3000, -1 },
                /* A 32-bit sum would wrap to 0x1000 and pass. */
                { "sum_in_64_bits", { header(".osrel", 0xFFFFF000, 0x2000) }, 0, 0x10000, -1 },
                { "largest_sections", { header(".osrel", 0xFFFFFFFF, 0xFFFFFFFF) }, 0, SIZE_MAX, 0 },
                { "base_plus_address_overflows",
                  { header(".osrel", 0x1000, 0x10), header(".osrel", 0x800, 0x100) }, top, SIZE_MAX, 1 },
                { "base_plus_end_overflows",
                  { header(".osrel", 0x800, 0x800), header(".osrel", 0x800, 0x7FF) }, top, SIZE_MAX, 1 },
                { "end_below_top_of_address_space", { header(".osrel", 0x0, 0xFFF) }, top, SIZE_MAX, 0 },
                { "other_names_passed_over",
                  { header(".osrelX", 0x1000, 0x10), header(".osre", 0x1000, 0x10),
                    header(".osrel", 0x2000, 0x20) },
                  0, 0x3000, 2 },
                { "none_of_that_name", { header(".text", 0x1000, 0x10) }, 0, 0x3000, -1 },
        };
}

class LocateBounds : public PeTest, public ::testing::WithParamInterface<BoundsCase> {};

TEST_P(LocateBounds, Rule) {
        const BoundsCase &c = GetParam();
        // None of the tables holds a .linux section, so its slot shows whether a result was filed
        // under the wrong index.
        const char *names[] = { ".linux", ".osrel", nullptr };
        Located l;
        pe_locate_sections(c.table.data(), c.table.size(), names, c.validate_base, c.validate_size,
                           l.s);
        EXPECT_TRUE(l.is_untouched(0));
        if (c.expected < 0)
                EXPECT_TRUE(l.is_untouched(1)) << l.s[1];
        else {
                // The expected location comes from the header, with the file size limited to the
                // virtual size. These rows carry no raw data, so that is min(0, VirtualSize) = 0.
                const PeSectionHeader &h = c.table[c.expected];
                EXPECT_EQ(l.s[1], (PeSectionLocation{ h.VirtualSize, h.VirtualAddress,
                                                      std::min(h.SizeOfRawData, h.VirtualSize),
                                                      h.PointerToRawData }));
        }
        EXPECT_TRUE(l.is_untouched(2)); /* the terminator's slot */
        expect_no_allocation();
}

INSTANTIATE_TEST_SUITE_P(Pe, LocateBounds, ::testing::ValuesIn(bounds_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PeTest, ZeroVirtualSizeReadsAsAbsent) {
        const char *names[] = { ".osrel", ".cmdline", nullptr };
        /* The first .osrel is empty: it is recorded (the later one is not taken), so the name
         * is absent, also over what an earlier lookup wrote. */
        std::vector<PeSectionHeader> table = { header(".osrel", 0x1000, 0, 0x200, 0x400),
                                               header(".osrel", 0x2000, 0x10, 0x200, 0x600) };
        Located l;
        // Plays the result of an earlier lookup. Its size of 0x10 would keep the name present if
        // the empty section did not replace it.
        l.s[0] = { 0x10, 0x5000, 0x10, 0x800 };
        pe_locate_sections(table.data(), table.size(), names, 0, 0x3000, l.s);
        // The file size is min(0x200, 0) = 0. Address and file offset are those of the first
        // header, which proves that the second, at 0x2000 and 0x600, was not used.
        EXPECT_EQ(l.s[0], (PeSectionLocation{ 0, 0x1000, 0, 0x400 }));
        EXPECT_TRUE(l.is_untouched(1));
        expect_no_allocation();
}

TEST_F(PeTest, EmptyOrMissingTableWritesNothing) {
        const char *names[] = { ".osrel", nullptr };
        PeSectionHeader h = header(".osrel", 0x1000, 0x10);
        Located l;
        // A null table is allowed with a count of 0; with a count of 1 it halts, as the Halts rows
        // check.
        pe_locate_sections(nullptr, 0, names, 0, 0x3000, l.s);
        // Here the pointer is valid and the header would match, so the count alone has to keep it
        // from being taken.
        pe_locate_sections(&h, 0, names, 0, 0x3000, l.s);
        pe_locate_sections_internal(nullptr, 0, names, 0, 0x3000, nullptr, nullptr, l.s);
        EXPECT_TRUE(l.is_untouched(0));
        expect_no_allocation();
}

TEST_F(PeTest, DtbautoAndEfifwWithoutImageAddressAreNotTaken) {
        /* At address 0 a blob handed on would be a NULL pointer. */
        std::vector<PeSectionHeader> table = { header(".dtbauto", 0, 0x10),
                                               header(".efifw", 0, 0x10),
                                               header(".dtbauto", 0x1000, 0x10),
                                               header(".efifw", 0x1100, 0x10),
                                               header(".dtb", 0x1200, 0x10) };
        Located l;
        // Calls the inner function directly, because pe_locate_sections halts when .dtbauto is
        // among the names and validate_base is 0.
        pe_locate_sections_internal(table.data(), table.size(), uki_section_names, 0, 0x3000,
                                    nullptr, nullptr, l.s);
        // The later headers at 0x1000 and 0x1100 are not taken either, although they lie in range
        // and not at address 0.
        EXPECT_TRUE(l.is_untouched(UKI_SECTION_DTBAUTO));
        EXPECT_TRUE(l.is_untouched(UKI_SECTION_EFIFW));
        // .dtb is located by name without a choice by machine, so a base of 0 does not rule it
        // out.
        EXPECT_EQ(l.s[UKI_SECTION_DTB], (PeSectionLocation{ 0x10, 0x1200, 0, 0 }));
        expect_no_allocation();
}

/* Without a firmware device tree and with a .hwids table that holds no entry, no .dtbauto or
 * .efifw fits this machine (and the IDs are not even computed); the rest of the list, .hwids
 * included, is located as usual. */
TEST_F(PeTest, DtbautoAndEfifwNotChosenWithoutMatchers) {
        Image img(pe::Builder()
                          .section(".linux", "K")
                          .section(".hwids", "HWIDS")
                          .section(".dtbauto", "DTB1")
                          .section(".dtbauto", "DTB2")
                          .section(".efifw", "FW")
                          .section(".dtb", "PLAIN")
                          .image());
        // Starts from the marker value, so a kind that was not chosen can be told from one that
        // was recorded as empty.
        Located l;
        ASSERT_EQ(pe_memory_locate_sections(img.buf.get(), img.size, uki_section_names, l.s),
                  EFI_SUCCESS);
        EXPECT_EQ(img.text(l, UKI_SECTION_LINUX), "K");
        EXPECT_EQ(img.text(l, UKI_SECTION_HWIDS), "HWIDS");
        EXPECT_EQ(img.text(l, UKI_SECTION_DTB), "PLAIN");
        EXPECT_TRUE(l.is_untouched(UKI_SECTION_DTBAUTO));
        EXPECT_TRUE(l.is_untouched(UKI_SECTION_EFIFW));
        EXPECT_TRUE(fw.console_lines().empty());
        expect_no_allocation();
}

/* ---- profiles ---- */

struct ProfileCase {
        const char *name;
        // Name and text in header order. The order matters, because a .profile header closes the
        // set before it and opens the next.
        std::vector<std::pair<std::string, std::string>> sections;
        std::vector<uint32_t> lookups; /* laid over one array, in order */
        // Compared with the status of the last lookup; those of the earlier ones are not looked
        // at.
        EFI_STATUS last_status;
        std::map<size_t, std::string> expected; /* every other entry reads as absent */
};

// Profiles are numbered from 0 in the order of their .profile headers. Over the first table, BASE
// and then 0 turns .cmdline from base into p0, while .linux and .osrel stay. BASE and then 2 finds
// no such profile, returns EFI_NOT_FOUND and leaves the base result in place. When .profile is the
// first header, the base set is empty and its lookup still succeeds.
std::vector<ProfileCase> profile_cases() {
        const uint32_t BASE = UINT32_MAX;
        /* Base set, then two profiles. */
        std::vector<std::pair<std::string, std::string>> two = {
                { ".linux", "K" },       { ".cmdline", "base" }, { ".osrel", "OS" },
                { ".profile", "ID=p0" }, { ".cmdline", "p0" },
                { ".profile", "ID=p1" }, { ".uname", "6.1" },
        };
        // An empty text gives a section with a virtual size of 0. It is recorded like others,
        // which is how a profile can hide a section of the base set. UINT32_MAX - 1 is the largest
        // profile number that can be asked for, since UINT32_MAX stands for the base set.
        return {
                { "base_of_two", two, { BASE }, EFI_SUCCESS,
                  { { UKI_SECTION_LINUX, "K" }, { UKI_SECTION_CMDLINE, "base" },
                    { UKI_SECTION_OSREL, "OS" } } },
                { "profile_0_alone", two, { 0 }, EFI_SUCCESS,
                  { { UKI_SECTION_PROFILE, "ID=p0" }, { UKI_SECTION_CMDLINE, "p0" } } },
                { "profile_1_alone", two, { 1 }, EFI_SUCCESS,
                  { { UKI_SECTION_PROFILE, "ID=p1" }, { UKI_SECTION_UNAME, "6.1" } } },
                { "base_and_profile_0", two, { BASE, 0 }, EFI_SUCCESS,
                  { { UKI_SECTION_LINUX, "K" }, { UKI_SECTION_CMDLINE, "p0" },
                    { UKI_SECTION_OSREL, "OS" }, { UKI_SECTION_PROFILE, "ID=p0" } } },
                { "base_and_profile_1", two, { BASE, 1 }, EFI_SUCCESS,
                  { { UKI_SECTION_LINUX, "K" }, { UKI_SECTION_CMDLINE, "base" },
                    { UKI_SECTION_OSREL, "OS" }, { UKI_SECTION_PROFILE, "ID=p1" },
                    { UKI_SECTION_UNAME, "6.1" } } },
                { "profile_2_of_two", two, { BASE, 2 }, EFI_NOT_FOUND,
                  { { UKI_SECTION_LINUX, "K" }, { UKI_SECTION_CMDLINE, "base" },
                    { UKI_SECTION_OSREL, "OS" } } },
                { "profile_huge", two, { UINT32_MAX - 1 }, EFI_NOT_FOUND, {} },
                { "no_profiles_base_is_all",
                  { { ".linux", "K" }, { ".cmdline", "c" }, { ".uname", "u" } }, { BASE },
                  EFI_SUCCESS,
                  { { UKI_SECTION_LINUX, "K" }, { UKI_SECTION_CMDLINE, "c" }, { UKI_SECTION_UNAME, "u" } } },
                { "no_profiles_profile_0", { { ".linux", "K" } }, { 0 }, EFI_NOT_FOUND, {} },
                { "first_header_is_profile_base",
                  { { ".profile", "ID=a" }, { ".linux", "K" } }, { BASE }, EFI_SUCCESS, {} },
                { "first_header_is_profile_0",
                  { { ".profile", "ID=a" }, { ".linux", "K" } }, { BASE, 0 }, EFI_SUCCESS,
                  { { UKI_SECTION_PROFILE, "ID=a" }, { UKI_SECTION_LINUX, "K" } } },
                { "last_header_is_profile",
                  { { ".linux", "K" }, { ".profile", "ID=z" } }, { BASE, 0 }, EFI_SUCCESS,
                  { { UKI_SECTION_LINUX, "K" }, { UKI_SECTION_PROFILE, "ID=z" } } },
                /* An empty .cmdline in the profile removes the base set's one. */
                { "profile_removes_section",
                  { { ".linux", "K" }, { ".cmdline", "base" }, { ".profile", "ID=x" }, { ".cmdline", "" } },
                  { BASE, 0 }, EFI_SUCCESS,
                  { { UKI_SECTION_LINUX, "K" }, { UKI_SECTION_PROFILE, "ID=x" } } },
                /* An empty .profile still opens a profile, one that reads as absent. */
                { "empty_profile_section",
                  { { ".linux", "K" }, { ".profile", "" }, { ".cmdline", "e" } }, { BASE, 0 },
                  EFI_SUCCESS, { { UKI_SECTION_LINUX, "K" }, { UKI_SECTION_CMDLINE, "e" } } },
        };
}

class Profiles : public PeTest, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(Profiles, Lookup) {
        const ProfileCase &c = GetParam();
        pe::Builder b;
        for (const auto &[name, text] : c.sections)
                b.section(name, text);
        Image img(b.image());

        // One array serves the whole list of lookups; clearing it in between would hide which
        // entries a later set keeps and which it replaces.
        Located l = Located::zeroed();
        EFI_STATUS last = EFI_SUCCESS;
        for (uint32_t p : c.lookups)
                last = img.profile(p, l);
        EXPECT_EQ(last, c.last_status);
        // Runs up to the terminator's slot. A name that expected does not list has to read as
        // absent, so a stray section fails the row just as a wrong text does.
        for (size_t i = 0; i <= _UKI_SECTION_MAX; i++) {
                auto e = c.expected.find(i);
                EXPECT_EQ(img.text(l, i), e == c.expected.end() ? "" : e->second) << i;
        }
        expect_no_allocation();
}

INSTANTIATE_TEST_SUITE_P(Pe, Profiles, ::testing::ValuesIn(profile_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PeTest, MissingProfileWritesNothing) {
        // There is one profile, number 0, so number 1 is the first that does not exist. Neither
        // the base .linux nor the .osrel of profile 0 may be written on the way to that answer.
        Image img(pe::Builder().section(".linux", "K").profile("ID=0").section(".osrel", "O").image());
        Located l;
        EXPECT_EQ(img.profile(1, l), EFI_NOT_FOUND);
        for (size_t i = 0; i <= _UKI_SECTION_MAX; i++)
                EXPECT_TRUE(l.is_untouched(i)) << i;
        expect_no_allocation();
}

TEST_F(PeTest, ProfileOfMissingTable) {
        // Would open profile 0 by its name, but is handed over with a count of 0 and must not be
        // read.
        PeSectionHeader h = header(".profile", 0x1000, 0x10);
        Located l;
        // A table without headers is EFI_NOT_FOUND even for the base set, unlike a table that
        // starts with .profile, whose empty base set is a success.
        EXPECT_EQ(pe_locate_profile_sections(nullptr, 0, uki_section_names, UINT32_MAX, 0x1000,
                                             0x3000, l.s),
                  EFI_NOT_FOUND);
        EXPECT_EQ(pe_locate_profile_sections(nullptr, 0, uki_section_names, 0, 0x1000, 0x3000, l.s),
                  EFI_NOT_FOUND);
        EXPECT_EQ(pe_locate_profile_sections(&h, 0, uki_section_names, 0, 0x1000, 0x3000, l.s),
                  EFI_NOT_FOUND);
        for (size_t i = 0; i <= _UKI_SECTION_MAX; i++)
                EXPECT_TRUE(l.is_untouched(i)) << i;
        expect_no_allocation();
}

/* ---- assertions on arguments ---- */

struct HaltCase {
        const char *name;
        // Is called after halt_cases() has returned, so it must not refer to that function's
        // ordinary locals.
        std::function<void()> call;
        // The failed condition as it is printed, word for word, so rewording an assertion in the
        // source needs the same change here.
        const char *expression;
        const char *function;
};

std::vector<HaltCase> halt_cases() {
        // Static, because the lambdas capture nothing and run later; these variables have to exist
        // for as long as the rows are used.
        static pe::Bytes img = pe::Builder().section(".linux", "K").image();
        static const PeSectionHeader h = header(".osrel", 0x1000, 0x10);
        static const char *names[] = { ".osrel", nullptr };
        // With .dtbauto in the list, pe_locate_sections demands a validate_base other than 0. The
        // .osrel list carries no such demand, and other tests call it with 0.
        static const char *dtb_names[] = { ".dtbauto", nullptr };
        static PeSectionLocation s[2];
        static const PeSectionHeader *t;
        static size_t n;
        // The pe_memory_locate_sections rows pass a size of 1, far too little for the headers, and
        // must halt nevertheless: the arguments are checked before the image is. Null tables come
        // with a count of 1, because with 0 they would be allowed.
        return {
                { "verify_dos", [] { verify_pe(nullptr, pe_header(img), true); }, "dos", "verify_pe" },
                { "table_base", [] { pe_section_table_from_base(nullptr, 100, &t, &n, nullptr); },
                  "base", "pe_section_table_from_base" },
                { "table_ret_table",
                  [] { pe_section_table_from_base(img.data(), img.size(), nullptr, &n, nullptr); },
                  "ret_section_table", "pe_section_table_from_base" },
                { "table_ret_n",
                  [] { pe_section_table_from_base(img.data(), img.size(), &t, nullptr, nullptr); },
                  "ret_n_section_table", "pe_section_table_from_base" },
                { "internal_table",
                  [] { pe_locate_sections_internal(nullptr, 1, names, 0, 1, nullptr, nullptr, s); },
                  "section_table || n_section_table == 0", "pe_locate_sections_internal" },
                { "internal_names",
                  [] { pe_locate_sections_internal(&h, 1, nullptr, 0, 1, nullptr, nullptr, s); },
                  "section_names", "pe_locate_sections_internal" },
                { "internal_sections",
                  [] { pe_locate_sections_internal(&h, 1, names, 0, 1, nullptr, nullptr, nullptr); },
                  "sections", "pe_locate_sections_internal" },
                { "locate_names", [] { pe_locate_sections(&h, 1, nullptr, 0, 1, s); },
                  "section_names", "pe_locate_sections" },
                { "locate_dtbauto_without_base", [] { pe_locate_sections(&h, 1, dtb_names, 0, 1, s); },
                  "validate_base != 0", "pe_locate_sections" },
                { "memory_base", [] { pe_memory_locate_sections(nullptr, 1, names, s); }, "base",
                  "pe_memory_locate_sections" },
                { "memory_names", [] { pe_memory_locate_sections(img.data(), 1, nullptr, s); },
                  "section_names", "pe_memory_locate_sections" },
                { "memory_sections", [] { pe_memory_locate_sections(img.data(), 1, names, nullptr); },
                  "sections", "pe_memory_locate_sections" },
                { "profile_table",
                  [] { pe_locate_profile_sections(nullptr, 1, names, 0, 0, 1, s); },
                  "section_table || n_section_table == 0", "pe_locate_profile_sections" },
                { "profile_names",
                  [] { pe_locate_profile_sections(&h, 1, nullptr, 0, 0, 1, s); },
                  "section_names", "pe_locate_profile_sections" },
                { "profile_sections",
                  [] { pe_locate_profile_sections(&h, 1, names, 0, 0, 1, nullptr); }, "sections",
                  "pe_locate_profile_sections" },
        };
}

class Halts : public PeTest, public ::testing::WithParamInterface<HaltCase> {};

TEST_P(Halts, OnBadArgument) {
        const HaltCase &c = GetParam();
        // Runs the call up to the halt and gives back the message. No message means that the call
        // returned, which the next line reports as a failure.
        auto m = fake::run_until_halt(c.call);
        ASSERT_TRUE(m);
        // Stops at the colon before the line number, so that moving code within the source file
        // does not break the test. The function name behind the number is searched for separately.
        std::string want = std::string("zelmora-boot: Assertion '") + c.expression +
                           "' failed at src/boot/pe.cc:";
        EXPECT_NE(m->find(want), std::string::npos) << *m;
        EXPECT_NE(m->find(std::string("@") + c.function + ", halting."), std::string::npos) << *m;
}

INSTANTIATE_TEST_SUITE_P(Pe, Halts, ::testing::ValuesIn(halt_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- kernel image checks ---- */

const pe::Bytes kernel_marker(fake::KERNEL_MARKER_SIZE, 0x11);

/* A .compat entry of 8 bytes. */
pe::Bytes compat_entry(uint8_t type, uint8_t size, uint16_t machine, uint32_t entry) {
        // Values are stored low byte first: 0xAA64 becomes 64 AA, and 0x1020 becomes 20 10 00 00.
        // The size byte is written as given although 8 bytes are produced, so a row can claim a
        // wrong length.
        pe::Bytes b = { type, size, uint8_t(machine), uint8_t(machine >> 8) };
        for (int i = 0; i < 4; i++)
                b.push_back(uint8_t(entry >> (8 * i)));
        return b;
}

// Joins the parts without padding, so an entry starts where the bytes of the previous one end,
// whatever its size byte says.
pe::Bytes concat(std::initializer_list<pe::Bytes> parts) {
        pe::Bytes b;
        for (auto &p : parts)
                b.insert(b.end(), p.begin(), p.end());
        return b;
}

/* A machine-0 kernel whose .compat holds entries. The section's file bytes lie at its
 * VirtualAddress, where the checks read them. */
pe::Builder compat_kernel(pe::Bytes entries, uint32_t va = 0x3000,
                          std::optional<uint32_t> virtual_size = std::nullopt) {
        pe::Section c;
        c.name = ".compat";
        c.data = std::move(entries);
        c.virtual_address = va;
        c.pointer_to_raw_data = va;
        // Unset leaves the size to the builder. One row sets 0x1001, which moves the end to 0x3000
        // + 0x1001 = 0x4001, past SizeOfImage, without adding bytes.
        c.virtual_size = virtual_size;
        // Machine 0 makes the check look for an ARM64 entry in .compat. With the regular entry
        // point at 0, a result that mixes up the two entry points is noticed.
        return testhelp::kernel_image(kernel_marker).machine(0).entry_point(0).section(c);
}

struct KernelInfoCase {
        const char *name;
        pe::Bytes bytes;
        size_t size; /* bytes handed in; SIZE_MAX: all */
        EFI_STATUS expected;
        // This and the next two values are compared when the call succeeds. Failing rows leave
        // them at their defaults, or fill in zeros to reach the warning behind them.
        uint32_t entry_point = 0;
        uint32_t compat_entry_point = 0;
        uint32_t alignment = 0x1000;
        // Null means that the call must print nothing.
        const char *warning = nullptr;
};

// Damaged headers and entry points outside the image give EFI_LOAD_ERROR. A major image version of
// 0, or a machine-0 kernel without a usable ARM64 entry, gives EFI_UNSUPPORTED. An entry point of
// 0 is accepted for an ARM64 image but not in a .compat entry.
std::vector<KernelInfoCase> kernel_info_cases() {
        using testhelp::kernel_image;
        auto k = [] { return kernel_image(kernel_marker); };
        pe::Bytes good = k().file();
        auto with32 = [&](size_t off, uint32_t v) {
                pe::Bytes b = good;
                pe::put32(b, off, v);
                return b;
        };
        constexpr uint32_t entry = testhelp::KERNEL_TEXT_RVA + testhelp::KERNEL_ENTRY_OFFSET;
        const char *fallback0 = "PE SectionAlignment 0 is not a power of 2, falling back to page alignment.";
        // 12288 is 0x3000, which has two bits set, 0x2000 and 0x1000. The call still succeeds and
        // reports 0x1000 as the alignment.
        const char *fallback3 = "PE SectionAlignment 12288 is not a power of 2, falling back to page alignment.";
        // An entry for another machine, put in front to show that the walk goes past it. It takes
        // 8 bytes, so the entry behind it starts at offset 8.
        pe::Bytes other = compat_entry(1, 8, 0x8664, 0x1111);
        // The walk through .compat moves on by the size byte: after { 1, 4, 0x64, 0xAA } the next
        // entry is read at offset 4, not 8. An entry at offset 8 that claims 9 bytes would end at
        // 17 in 16 bytes of data and is refused; a size of 0 would not move the walk at all. With
        // 0x3004 bytes given, the 8-byte entry at 0x3000 is cut in half.
        return {
                { "arm64", good, SIZE_MAX, EFI_SUCCESS, entry },
                { "alignment_64k", k().section_alignment(0x10000).file(), SIZE_MAX, EFI_SUCCESS,
                  entry, 0, 0x10000 },
                { "alignment_0", k().section_alignment(0).file(), SIZE_MAX, EFI_SUCCESS, entry, 0,
                  0x1000, fallback0 },
                { "alignment_0x3000", k().section_alignment(0x3000).file(), SIZE_MAX, EFI_SUCCESS,
                  entry, 0, 0x1000, fallback3 },
                { "image_version_0", k().image_version(0, 5).file(), SIZE_MAX, EFI_UNSUPPORTED },
                { "image_version_0_warns_first", k().image_version(0, 0).section_alignment(0).file(),
                  SIZE_MAX, EFI_UNSUPPORTED, 0, 0, 0, fallback0 },
                { "entry_at_size_of_image", k().entry_point(testhelp::KERNEL_SIZE_OF_IMAGE).file(),
                  SIZE_MAX, EFI_LOAD_ERROR },
                { "entry_0", k().entry_point(0).file(), SIZE_MAX, EFI_SUCCESS, 0 },
                { "size_63", good, 63, EFI_LOAD_ERROR },
                { "dos_magic", k().dos_magic(0x4D5A).file(), SIZE_MAX, EFI_LOAD_ERROR },
                { "e_lfanew_63", with32(E_LFANEW_OFFSET, 63), SIZE_MAX, EFI_LOAD_ERROR },
                { "e_lfanew_beyond_size", with32(E_LFANEW_OFFSET, 0x100000), SIZE_MAX, EFI_LOAD_ERROR },
                { "263_bytes_behind_e_lfanew", good, 64 + 263, EFI_LOAD_ERROR },
                /* The ARM64 road reads no section: the headers alone suffice. */
                { "264_bytes_behind_e_lfanew", good, 64 + 264, EFI_SUCCESS, entry },
                { "machine_x64", k().machine(0x8664).file(), SIZE_MAX, EFI_LOAD_ERROR },
                { "compat_second_entry_is_arm64",
                  compat_kernel(concat({ other, compat_entry(1, 8, 0xAA64, 0x1020) })).file(),
                  SIZE_MAX, EFI_SUCCESS, 0, 0x1020 },
                { "compat_other_types_stepped_over",
                  compat_kernel(concat({ compat_entry(2, 8, 0xAA64, 0x1111),
                                         compat_entry(1, 8, 0xAA64, 0x1030) })).file(),
                  SIZE_MAX, EFI_SUCCESS, 0, 0x1030 },
                /* The first entry is 4 bytes long: the next one starts at byte 4. */
                { "compat_short_type_1_stepped_over_by_its_size",
                  compat_kernel(concat({ { 1, 4, 0x64, 0xAA }, compat_entry(1, 8, 0xAA64, 0x1040) }))
                                  .file(),
                  SIZE_MAX, EFI_SUCCESS, 0, 0x1040 },
                { "compat_4_bytes_left", compat_kernel(concat({ other, { 1, 4, 0x64, 0xAA } })).file(),
                  SIZE_MAX, EFI_UNSUPPORTED },
                { "compat_shorter_than_an_entry", compat_kernel({ 1, 6, 0x64, 0xAA, 0x10, 0x10 }).file(),
                  SIZE_MAX, EFI_UNSUPPORTED },
                { "compat_type_0", compat_kernel(compat_entry(0, 8, 0xAA64, 0x1010)).file(), SIZE_MAX,
                  EFI_UNSUPPORTED },
                { "compat_size_0", compat_kernel(compat_entry(1, 0, 0xAA64, 0x1010)).file(), SIZE_MAX,
                  EFI_UNSUPPORTED },
                { "compat_size_beyond_section",
                  compat_kernel(concat({ other, compat_entry(1, 9, 0xAA64, 0x1010) })).file(),
                  SIZE_MAX, EFI_UNSUPPORTED },
                { "compat_no_arm64_entry", compat_kernel(other).file(), SIZE_MAX, EFI_UNSUPPORTED },
                { "compat_entry_0", compat_kernel(compat_entry(1, 8, 0xAA64, 0)).file(), SIZE_MAX,
                  EFI_UNSUPPORTED },
                { "compat_entry_at_size_of_image",
                  compat_kernel(compat_entry(1, 8, 0xAA64, testhelp::KERNEL_SIZE_OF_IMAGE)).file(),
                  SIZE_MAX, EFI_LOAD_ERROR },
                { "compat_beyond_size_of_image",
                  compat_kernel(compat_entry(1, 8, 0xAA64, 0x1010), 0x3000, 0x1001).file(), SIZE_MAX,
                  EFI_UNSUPPORTED },
                /* Located within SizeOfImage, but its bytes lie behind the given ones. */
                { "compat_beyond_file", compat_kernel(compat_entry(1, 8, 0xAA64, 0x1010)).file(),
                  0x3004, EFI_UNSUPPORTED },
                { "compat_missing", k().machine(0).file(), SIZE_MAX, EFI_UNSUPPORTED },
                { "compat_table_beyond_size",
                  [] {
                          pe::Bytes b = compat_kernel(compat_entry(1, 8, 0xAA64, 0x1010)).file();
                          // Asks for 65535 * 40 bytes of table, more than the file has. For a
                          // machine-0 kernel that amounts to having no entry, so the status is
                          // EFI_UNSUPPORTED and not the EFI_LOAD_ERROR of
                          // pe_section_table_from_base.
                          pe::put16(b, N_SECTIONS_OFFSET, 0xFFFF);
                          return b;
                  }(),
                  SIZE_MAX, EFI_UNSUPPORTED },
        };
}

class KernelInfo : public PeTest, public ::testing::WithParamInterface<KernelInfoCase> {};

TEST_P(KernelInfo, Rule) {
        const KernelInfoCase &c = GetParam();
        size_t size = c.size == SIZE_MAX ? c.bytes.size() : c.size;
        ASSERT_LE(size, c.bytes.size());
        // Holds just the bytes handed in, so the sanitizer reports a check that reads a header or
        // section behind them.
        std::unique_ptr<uint8_t[]> buf(new uint8_t[size]);
        std::memcpy(buf.get(), c.bytes.data(), size);

        // Markers that no row expects as a result, so an output written before a refusal is
        // noticed.
        uint32_t entry = 0xEEEE, compat = 0xCCCC, alignment = 0xAAAA;
        size_t in_memory = 0x5555;
        EXPECT_EQ(pe_kernel_info(buf.get(), size, &entry, &compat, &in_memory, &alignment),
                  c.expected);
        if (c.expected == EFI_SUCCESS) {
                EXPECT_EQ(entry, c.entry_point);
                EXPECT_EQ(compat, c.compat_entry_point);
                // The size in memory comes from the header, so it is the same when just the first
                // 64 + 264 = 328 bytes were handed in.
                EXPECT_EQ(in_memory, testhelp::KERNEL_SIZE_OF_IMAGE);
                EXPECT_EQ(alignment, c.alignment);
                /* Every output is optional. */
                EXPECT_EQ(pe_kernel_info(buf.get(), size, nullptr, nullptr, nullptr, nullptr),
                          EFI_SUCCESS);
        } else {
                EXPECT_EQ(entry, 0xEEEEu);
                EXPECT_EQ(compat, 0xCCCCu);
                EXPECT_EQ(in_memory, 0x5555u);
                EXPECT_EQ(alignment, 0xAAAAu);
        }

        std::vector<std::string> lines = fw.console_lines();
        // On success the function has run twice by now and may have warned twice, so the first
        // line is checked and not the number of lines.
        if (c.warning) {
                ASSERT_FALSE(lines.empty());
                EXPECT_NE(lines[0].find(std::string("src/boot/pe.cc:")), std::string::npos);
                EXPECT_NE(lines[0].find(std::string("@pe_kernel_info: ") + c.warning),
                          std::string::npos)
                        << lines[0];
                // A warning is yellow, while the refusal for relocations further down is light
                // red.
                EXPECT_EQ(fw.attributes_set[0], EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLACK));
        } else
                EXPECT_EQ(lines, std::vector<std::string>{});
        expect_no_allocation();
}

INSTANTIATE_TEST_SUITE_P(Pe, KernelInfo, ::testing::ValuesIn(kernel_info_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

struct RelocationCase {
        const char *name;
        pe::Bytes bytes;
        EFI_STATUS expected;
        // True when the relocations are the reason for the refusal; a refusal by the header checks
        // prints nothing.
        bool message;
};

// The directory's size decides, not its address: 0x3000 with size 0 passes, address 0 with size 12
// is refused. The machine 0x8664 row has a relocation size as well but expects no message, so the
// header checks come first.
std::vector<RelocationCase> relocation_cases() {
        auto k = [] { return testhelp::kernel_image(kernel_marker); };
        size_t reloc = PE_DATA_DIRECTORY_BASE_RELOCATION;
        pe::Bytes bad_magic = k().file();
        // Stored low byte first, 0x4D5A puts Z before M, the reverse of the MS-DOS magic.
        pe::put16(bad_magic, 0, 0x4D5A);
        pe::Bytes low_lfanew = k().file();
        // 63 would let the PE header begin inside the 64-byte MS-DOS header; 64 is the first
        // position that passes.
        pe::put32(low_lfanew, E_LFANEW_OFFSET, 63);
        return {
                { "none", k().file(), EFI_SUCCESS, false },
                { "address_without_size", k().data_directory(reloc, 0x3000, 0).file(), EFI_SUCCESS,
                  false },
                { "pe32plus_size", k().data_directory(reloc, 0, 12).file(), EFI_LOAD_ERROR, true },
                { "pe32_size", k().pe32().data_directory(reloc, 0x3000, 12).file(), EFI_LOAD_ERROR,
                  true },
                { "pe32_without", k().pe32().file(), EFI_SUCCESS, false },
                { "compat_machine_size", k().machine(0).data_directory(reloc, 0, 8).file(),
                  EFI_LOAD_ERROR, true },
                { "verify_fails", k().data_directory(reloc, 0, 12).machine(0x8664).file(),
                  EFI_LOAD_ERROR, false },
                { "dos_magic", bad_magic, EFI_LOAD_ERROR, false },
                { "e_lfanew_63", low_lfanew, EFI_LOAD_ERROR, false },
        };
}

class KernelRelocation : public PeTest, public ::testing::WithParamInterface<RelocationCase> {};

TEST_P(KernelRelocation, Rule) {
        const RelocationCase &c = GetParam();
        // The function gets no size, so its caller has to make sure beforehand that the complete
        // headers are in memory.
        EXPECT_EQ(pe_kernel_check_no_relocation(c.bytes.data()), c.expected);
        std::vector<std::string> lines = fw.console_lines();
        if (c.message) {
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_NE(lines[0].find("@pe_kernel_check_no_relocation: Inner kernel image contains "
                                        "base relocations, which we do not support."),
                          std::string::npos)
                        << lines[0];
                EXPECT_EQ(fw.attributes_set[0], EFI_TEXT_ATTR(EFI_LIGHTRED, EFI_BLACK));
        } else
                EXPECT_EQ(lines, std::vector<std::string>{});
        expect_no_allocation();
}

INSTANTIATE_TEST_SUITE_P(Pe, KernelRelocation, ::testing::ValuesIn(relocation_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PeTest, KernelNxCompat) {
        auto k = [] { return testhelp::kernel_image(kernel_marker); };
        pe::Bytes bad_magic = k().file();
        pe::put16(bad_magic, 0, 0x4D5A);
        // The flag is bit 0x0100 of DllCharacteristics: 0x0160 has it, 0x0060 does not. Headers
        // that fail the checks give false, just like a clear bit, so the result alone does not
        // tell a caller which of the two it was.
        struct {
                const char *name;
                pe::Bytes bytes;
                bool expected;
        } cases[] = {
                { "set", k().file(), true },
                { "with_other_bits", k().dll_characteristics(0x0160).file(), true },
                { "clear", k().dll_characteristics(0x0060).file(), false },
                { "pe32", k().pe32().file(), true },
                { "compat_machine", k().machine(0).file(), true },
                { "verify_fails", k().machine(0x8664).file(), false },
                { "dos_magic", bad_magic, false },
        };
        for (auto &c : cases)
                EXPECT_EQ(pe_kernel_check_nx_compat(c.bytes.data()), c.expected) << c.name;
        // Refused headers and a clear bit are both silent here, so a message about them is up to
        // the caller.
        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{});
        expect_no_allocation();
}

TEST_F(PeTest, KernelChecksHaltOnNullBase) {
        // One variable can serve for three outputs, since the call halts on the null base before
        // it writes to them.
        uint32_t e;
        EXPECT_TRUE(testhelp::halts_with_assertion(
                [&] { pe_kernel_info(nullptr, 4096, &e, &e, nullptr, &e); }, "base",
                "src/boot/pe.cc", "pe_kernel_info"));
        EXPECT_TRUE(testhelp::halts_with_assertion([] { pe_kernel_check_no_relocation(nullptr); },
                                                   "base", "src/boot/pe.cc",
                                                   "pe_kernel_check_no_relocation"));
        EXPECT_TRUE(testhelp::halts_with_assertion([] { pe_kernel_check_nx_compat(nullptr); },
                                                   "base", "src/boot/pe.cc",
                                                   "pe_kernel_check_nx_compat"));
}

} /* namespace */
