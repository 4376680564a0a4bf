/*
 * Turns a set of header values and sections into the bytes of a PE image. The setters mostly just
 * store values; layout() derives whatever was left unset, headers() writes the header bytes from
 * that layout, and image() and file() add the section data by virtual address or by file offset.
 * Both outputs share the same layout and headers, so they differ only in buffer size and in where
 * section data lands.
 */
#include "helpers/pe-builder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace pe {

using zl::PeFileHeader;
using zl::PeSectionHeader;

Bytes bytes(std::string_view s) {
        return Bytes(s.begin(), s.end());
}

// The check comes before the first store, so a refused write leaves the bytes unchanged.
void put16(Bytes &b, size_t offset, uint16_t v) {
        if (offset + 2 > b.size())
                throw std::out_of_range("put16 beyond the image");
        b[offset] = v & 0xff;
        b[offset + 1] = v >> 8;
}

void put32(Bytes &b, size_t offset, uint32_t v) {
        if (offset + 4 > b.size())
                throw std::out_of_range("put32 beyond the image");
        for (size_t i = 0; i < 4; i++)
                b[offset + i] = (v >> (8 * i)) & 0xff;
}

// Works for alignments that are not powers of two as well: 0x201 to 0x200 gives 0x400. An
// alignment of 0 returns x, so a test can put 0 into an alignment field without a division by zero
// here.
static uint64_t align_up(uint64_t x, uint64_t a) {
        return a == 0 ? x : (x + a - 1) / a * a;
}

Builder::Builder() = default;

Builder &Builder::pe32() {
        pe32_ = true;
        return *this;
}
Builder &Builder::machine(uint16_t m) {
        machine_ = m;
        return *this;
}
Builder &Builder::dos_magic(uint16_t m) {
        dos_magic_ = m;
        return *this;
}
// headers() writes the MS-DOS fields at the front after the PE header, so an overlap would
// overwrite part of the latter.
Builder &Builder::e_lfanew(uint32_t offset) {
        if (offset < sizeof(zl::DosFileHeader))
                throw std::invalid_argument("the PE header cannot overlap the MS-DOS header; use put32()");
        e_lfanew_ = offset;
        return *this;
}
Builder &Builder::signature(uint32_t s) {
        signature_ = s;
        return *this;
}
Builder &Builder::magic(uint16_t m) {
        magic_ = m;
        return *this;
}
Builder &Builder::size_of_optional_header(uint16_t n) {
        size_of_optional_header_ = n;
        return *this;
}
Builder &Builder::number_of_rva_and_sizes(uint32_t n) {
        number_of_rva_and_sizes_ = n;
        return *this;
}
Builder &Builder::number_of_sections(uint16_t n) {
        number_of_sections_ = n;
        return *this;
}
Builder &Builder::size_of_image(uint32_t n) {
        size_of_image_ = n;
        return *this;
}
Builder &Builder::entry_point(uint32_t rva) {
        entry_point_ = rva;
        return *this;
}
Builder &Builder::section_alignment(uint32_t n) {
        section_alignment_ = n;
        return *this;
}
Builder &Builder::file_alignment(uint32_t n) {
        file_alignment_ = n;
        return *this;
}
Builder &Builder::image_version(uint16_t major, uint16_t minor) {
        major_image_version_ = major;
        minor_image_version_ = minor;
        return *this;
}
Builder &Builder::dll_characteristics(uint16_t flags) {
        dll_characteristics_ = flags;
        return *this;
}
Builder &Builder::subsystem(uint16_t s) {
        subsystem_ = s;
        return *this;
}
// index runs from 0 to 15, the entries of data_directories_.
Builder &Builder::data_directory(size_t index, uint32_t rva, uint32_t size) {
        data_directories_[index] = { rva, size };
        return *this;
}

// layout() copies the name into the 8-byte Name field of a zeroed header, so a shorter name is
// padded with NULs and a longer one would not fit.
Builder &Builder::section(Section s) {
        if (s.name.size() > 8)
                throw std::invalid_argument("section names have at most 8 bytes");
        sections_.push_back(std::move(s));
        return *this;
}
Builder &Builder::section(std::string name, Bytes data) {
        Section s;
        s.name = std::move(name);
        s.data = std::move(data);
        return section(std::move(s));
}
Builder &Builder::section(std::string name, std::string_view text) {
        return section(std::move(name), bytes(text));
}
Builder &Builder::profile(std::string_view text) {
        return section(".profile", text);
}

// Walks the sections with two cursors, va for memory and raw for the file, and uses them where a
// section sets no place of its own. With the defaults and two sections the table starts at 64 + 24
// + 240 = 328 and ends at 408, so the headers take 0x200 bytes and the first section gets address
// 0x1000 and file offset 0x200.
Layout Builder::layout() const {
        Layout l{};
        uint16_t soh = size_of_optional_header_.value_or(pe32_ ? 224 : 240);
        l.e_lfanew = e_lfanew_;
        l.optional_header_offset = e_lfanew_ + offsetof(PeFileHeader, OptionalHeader);
        l.section_table_offset = l.optional_header_offset + soh;

        /* The whole PE32+ header is always present, whatever SizeOfOptionalHeader says. */
        uint64_t headers_end = std::max<uint64_t>(
                        l.section_table_offset + sections_.size() * sizeof(PeSectionHeader),
                        e_lfanew_ + sizeof(PeFileHeader));
        l.size_of_headers = align_up(headers_end, file_alignment_);

        uint64_t va = align_up(l.size_of_headers, section_alignment_);
        uint64_t raw = l.size_of_headers;
        uint64_t image_end = va;
        for (const Section &s : sections_) {
                PeSectionHeader h{};
                std::memcpy(h.Name, s.name.data(), s.name.size());
                h.VirtualSize = s.virtual_size.value_or(s.data.size());
                h.VirtualAddress = s.virtual_address.value_or(va);
                // Only the raw size is rounded: 5 bytes of data give VirtualSize 5 and
                // SizeOfRawData 0x200.
                h.SizeOfRawData = s.size_of_raw_data.value_or(align_up(s.data.size(), file_alignment_));
                h.PointerToRawData = s.pointer_to_raw_data.value_or(raw);
                h.Characteristics = s.characteristics;
                l.headers.push_back(h);

                /* Every section gets a slot of its own, also an empty one. */
                uint64_t end = (uint64_t) h.VirtualAddress + std::max<uint32_t>(h.VirtualSize, 1);
                // The maximum keeps the cursor from moving back when a section was placed at a
                // lower address by hand, so later derived addresses do not land on earlier
                // sections.
                va = std::max(va, align_up(end, section_alignment_));
                // This uses the true VirtualSize, unlike the slot above: an empty last section at
                // 0x2000 moves va to 0x3000, but the image still ends at 0x2000.
                image_end = std::max(image_end, align_up((uint64_t) h.VirtualAddress + h.VirtualSize,
                                                         section_alignment_));
                raw = std::max<uint64_t>(raw, (uint64_t) h.PointerToRawData + h.SizeOfRawData);
        }
        // The sums are 64-bit, so a section placed near the top of the address range gives a
        // clamped size and not one that wrapped to a small number.
        l.size_of_image = size_of_image_.value_or((uint32_t) std::min<uint64_t>(image_end, UINT32_MAX));
        return l;
}

Bytes Builder::headers(const Layout &l) const {
        Bytes b(l.size_of_headers);

        PeFileHeader pe{};
        std::memcpy(pe.Magic, &signature_, sizeof(pe.Magic));
        pe.FileHeader.Machine = machine_;
        pe.FileHeader.NumberOfSections = number_of_sections_.value_or(sections_.size());
        // Taken back from the layout, so the field and the position of the section table agree,
        // also for a size set by hand.
        pe.FileHeader.SizeOfOptionalHeader = l.section_table_offset - l.optional_header_offset;
        pe.FileHeader.Characteristics = 0x0022; /* executable, large-address aware */

        zl::PeOptionalHeader &o = pe.OptionalHeader;
        // A Magic set by hand changes this field alone; pe32_ still decides which fields are
        // filled in below.
        o.Magic = magic_.value_or(pe32_ ? zl::OPTHDR32_MAGIC : zl::OPTHDR64_MAGIC);
        o.AddressOfEntryPoint = entry_point_;
        o.SectionAlignment = section_alignment_;
        o.FileAlignment = file_alignment_;
        o.MajorImageVersion = major_image_version_;
        o.MinorImageVersion = minor_image_version_;
        o.SizeOfImage = l.size_of_image;
        o.SizeOfHeaders = l.size_of_headers;
        o.Subsystem = subsystem_;
        o.DllCharacteristics = dll_characteristics_;
        // PE32 and PE32+ keep the directory count and the directories at different offsets. The
        // directories are copied whatever the count says.
        if (pe32_) {
                o.NumberOfRvaAndSizes32 = number_of_rva_and_sizes_;
                std::memcpy(o.DataDirectory32, data_directories_, sizeof(o.DataDirectory32));
        } else {
                o.NumberOfRvaAndSizes64 = number_of_rva_and_sizes_;
                std::memcpy(o.DataDirectory64, data_directories_, sizeof(o.DataDirectory64));
        }
        // This fits because layout() makes the headers at least e_lfanew_ + sizeof(PeFileHeader)
        // long.
        std::memcpy(b.data() + l.e_lfanew, &pe, sizeof(pe));

        /* The table follows the optional header as SizeOfOptionalHeader says, so for a short
         * header it covers the unused tail of the PE32+ layout written above. */
        if (!l.headers.empty())
                std::memcpy(b.data() + l.section_table_offset, l.headers.data(),
                       l.headers.size() * sizeof(PeSectionHeader));

        put16(b, 0, dos_magic_);
        put32(b, offsetof(zl::DosFileHeader, ExeHeader), l.e_lfanew);
        return b;
}

// Copies the smallest of n, the source size and the room left behind offset. With n 0x200, 0x180
// source bytes and offset 0x200 in a 0x300-byte buffer, 0x100 bytes are copied.
static void copy_clipped(Bytes &dst, uint64_t offset, const Bytes &src, uint64_t n) {
        n = std::min<uint64_t>(n, src.size());
        if (offset >= dst.size())
                return;
        n = std::min<uint64_t>(n, dst.size() - offset);
        if (n > 0)
                std::memcpy(dst.data() + offset, src.data(), n);
}

Bytes Builder::image() const {
        Layout l = layout();
        Bytes h = headers(l);
        // A SizeOfImage set by hand may be smaller than the headers, which are copied whole below.
        // The buffer starts zeroed, which gives bss its zeros.
        Bytes b(std::max<size_t>(l.size_of_image, h.size()));
        std::memcpy(b.data(), h.data(), h.size());
        for (size_t i = 0; i < sections_.size(); i++)
                copy_clipped(b, l.headers[i].VirtualAddress, sections_[i].data,
                             std::min(l.headers[i].VirtualSize, l.headers[i].SizeOfRawData));
        return b;
}

Bytes Builder::file() const {
        Layout l = layout();
        Bytes b = headers(l);
        // The file reaches to the end of the furthest raw range, even where a section has less
        // data than its SizeOfRawData; the gap stays zero. Without sections it is just the
        // headers.
        uint64_t end = b.size();
        for (const PeSectionHeader &h : l.headers)
                end = std::max<uint64_t>(end, (uint64_t) h.PointerToRawData + h.SizeOfRawData);
        b.resize(end);
        for (size_t i = 0; i < sections_.size(); i++)
                copy_clipped(b, l.headers[i].PointerToRawData, sections_[i].data,
                             l.headers[i].SizeOfRawData);
        return b;
}

} /* namespace pe */
