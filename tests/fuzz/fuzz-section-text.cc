/* Arbitrary bytes as a section's data: the conversions the command line and the kernel
 * release go through (pe_section_to_str8, pe_section_to_str16 and the normalisation), and the
 * measured append onto a command line, with the invariants they promise. */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "command-line-checks.h"
#include "fake-firmware.h"

#include "boot/efi-string.h"
#include "boot/pe.h"
#include "boot/stub.h"
#include "boot/util.h"

using namespace zl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        static fake::Firmware *fw = [] {
                auto *f = new fake::Firmware();
                f->install_globals();
                return f;
        }();

        /* The section sits at the end of an exact-size buffer standing in for the image, so
         * that a read past it is a sanitizer report. */
        std::unique_ptr<uint8_t[]> image(new uint8_t[16 + size]);
        std::memset(image.get(), 0xAA, 16);
        if (size > 0)
                std::memcpy(image.get() + 16, data, size);
        EFI_LOADED_IMAGE_PROTOCOL li{};
        li.ImageBase = image.get();
        li.ImageSize = 16 + size;
        PeSectionLocation section = { size, 16, size, 16 };

        size_t pool_before = fw->live_pool_blocks();
        {
                PoolPtr<char> s8(pe_section_to_str8(&li, &section));
                if (size == 0)
                        check(!s8);
                else {
                        size_t n = strnlen8(s8, SIZE_MAX);
                        check(n <= size && std::memcmp(s8.get(), data, n) == 0);
                        check(n == size || data[n] == 0);
                }

                PoolPtr<CHAR16> s16(pe_section_to_str16(&li, &section));
                check(s16);
                size_t n16 = strnlen16(s16, SIZE_MAX);
                check(n16 <= size);
                std::u16string before(s16.get(), n16);

                normalize_command_line(s16);
                size_t n = strnlen16(s16, SIZE_MAX);
                check(n <= n16);
                check_normalised(s16, n);
                std::u16string normalised(s16.get(), n);
                normalize_command_line(s16);
                check(std::u16string(s16.get()) == normalised);

                /* Onto a command line (no TPM: counted as not measured). */
                PoolPtr<CHAR16> cmdline(xstrdup16(u"x"));
                int flag = -1;
                cmdline_append_measured(PoolPtr<CHAR16>(s16.take()), &cmdline, &flag);
                std::u16string expected = normalised.empty() ? u"x" : u"x " + normalised;
                check(std::u16string(cmdline.get()) == expected);
                check(flag == (normalised.empty() ? -1 : 0));
        }
        check(fw->live_pool_blocks() == pool_before);
        fw->clear_console();
        return 0;
}
