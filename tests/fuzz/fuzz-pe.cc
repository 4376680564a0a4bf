/* Arbitrary bytes as an image in memory: the header checks, the section table, the base set
 * and profiles 0 to 3, and the lookup that addons get. The input sits in a heap buffer of
 * exactly its size, so that any read behind it is a sanitizer report.
 *
 * The lookups bound sections by SizeOfImage, and the .dtbauto/.efifw choice reads the data of
 * sections up to there (.hwids, the trees and blobs): as the firmware loaded that many bytes,
 * the buffer is SizeOfImage long when that exceeds the input (zeros behind it; up to 16 MiB,
 * beyond that only the headers are checked). */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fake-firmware.h"

#include "boot/pe.h"
#include "fuzz-check.h"

using namespace zl;

static void check_located(const PeSectionLocation sections[], size_t size_of_image) {
        for (size_t i = 0; i <= _UKI_SECTION_MAX; i++) {
                const PeSectionLocation &s = sections[i];
                if (s.memory_size == 0)
                        continue;
                check(s.memory_offset + s.memory_size <= size_of_image);
                check(s.file_size <= s.memory_size);
        }
        /* Only the list's names are written; the terminator's slot never is. */
        const PeSectionLocation &t = sections[_UKI_SECTION_MAX];
        check(t.memory_size == 0 && t.memory_offset == 0 && t.file_size == 0 && t.file_offset == 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        static fake::Firmware *fw = [] {
                auto *f = new fake::Firmware();
                f->install_globals();
                return f;
        }();

        size_t mem = size;
        {
                std::unique_ptr<uint8_t[]> probe(new uint8_t[size ? size : 1]);
                if (size > 0)
                        std::memcpy(probe.get(), data, size);
                const PeSectionHeader *t;
                size_t nt, soi;
                if (pe_section_table_from_base(probe.get(), size, &t, &nt, &soi) == EFI_SUCCESS &&
                    soi > size) {
                        if (soi > (size_t(16) << 20))
                                return 0;
                        mem = soi;
                }
        }
        std::unique_ptr<uint8_t[]> buf(new uint8_t[mem ? mem : 1]());
        if (size > 0)
                std::memcpy(buf.get(), data, size);
        const uint8_t *base = buf.get();

        const PeSectionHeader *table = nullptr;
        size_t n = 0, size_of_image = 0;
        EFI_STATUS err = pe_section_table_from_base(base, size, &table, &n, &size_of_image);

        PeSectionLocation sections[_UKI_SECTION_MAX + 1] = {};
        if (err == EFI_SUCCESS) {
                const uint8_t *t = reinterpret_cast<const uint8_t *>(table);
                check(t >= base + sizeof(DosFileHeader));
                check(t + n * sizeof(PeSectionHeader) <= base + size);

                (void) pe_locate_profile_sections(table, n, uki_section_names, UINT32_MAX,
                                                  (size_t) base, size_of_image, sections);
                check_located(sections, size_of_image);
                for (uint32_t p = 0; p < 4; p++) {
                        PeSectionLocation laid[_UKI_SECTION_MAX + 1];
                        std::memcpy(laid, sections, sizeof(laid));
                        (void) pe_locate_profile_sections(table, n, uki_section_names, p,
                                                          (size_t) base, size_of_image, laid);
                        check_located(laid, size_of_image);
                }
        }

        PeSectionLocation addon[_UKI_SECTION_MAX + 1] = {};
        EFI_STATUS err2 = pe_memory_locate_sections(base, size, uki_section_names, addon);
        check(err2 == err);
        if (err2 == EFI_SUCCESS)
                check_located(addon, size_of_image);
        fw->clear_console();
        return 0;
}
