/* Load options and shell argument vectors as outside input: the profile selection and the
 * passed command line must never read beyond what the firmware handed over. */
#include <cstring>
#include <vector>

#include "fake-firmware.h"

#include "boot/efi-string.h"
#include "boot/stub.h"
#include "boot/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        fake::Firmware fw;
        fw.install_globals();

        /* As load options: exactly size bytes, not necessarily terminated. */
        std::vector<uint8_t> options(data, data + size);
        zl::CHAR16 *cmdline = nullptr;
        uint32_t profile = 0;
        zl::parse_profile_from_cmdline(reinterpret_cast<const zl::CHAR16 *>(options.data()),
                                       options.size(), &cmdline, &profile);
        zl::pool_free(cmdline);

        /* As an argument vector: the units split at NULs into words. */
        std::vector<std::u16string> words(1, u"image.efi");
        std::u16string cur;
        for (size_t i = 0; i + 1 < size; i += 2) {
                char16_t c;
                std::memcpy(&c, data + i, 2);
                if (c == 0) {
                        words.push_back(cur);
                        cur.clear();
                } else
                        cur += c;
        }
        words.push_back(cur);
        std::vector<zl::CHAR16 *> argv;
        for (auto &w : words)
                argv.push_back(w.data());
        zl::EFI_SHELL_PARAMETERS_PROTOCOL shell{};
        shell.Argv = argv.data();
        shell.Argc = argv.size();
        zl::parse_profile_from_argument(&shell, &cmdline, &profile);
        zl::pool_free(cmdline);

        if (!fw.pool.empty() || !fw.memory_errors.empty())
                __builtin_trap();
        return 0;
}
