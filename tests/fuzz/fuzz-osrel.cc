/* Arbitrary bytes as the .osrel section from which the boot secret takes the OS id. Both
 * stored secrets exist, so every run derives; the id lookup must stay inside the section and
 * leave nothing allocated. */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fake-firmware.h"

#include "boot/boot-secret.h"
#include "boot/efi-log.h"
#include "boot/util.h"
#include "fuzz-check.h"

using namespace zl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        static fake::Firmware *fw = [] {
                auto *f = new fake::Firmware();
                f->install_globals();
                fake::FileSystem &fs = f->add_file_system();
                fs.add_file("\\loader\\boot-secret-mixin", std::vector<uint8_t>(32, 0x21));
                f->variables[{ LOADER_VENDOR_GUID, u"LoaderBootSecret" }] = { 3, std::vector<uint8_t>(32, 0x12) };
                static uint8_t table[36] = { 32 };
                f->config_tables.push_back({ LINUX_RANDOM_SEED_TABLE_GUID, table });
                f->sync_config_tables();
                f->loaded_image.DeviceHandle = fs.handle;
                return f;
        }();

        /* The section sits at the end of an exact-size buffer: a read past it shows. */
        std::unique_ptr<uint8_t[]> image(new uint8_t[16 + size]);
        std::memset(image.get(), 0, 16);
        if (size > 0)
                std::memcpy(image.get() + 16, data, size);
        fw->loaded_image.ImageBase = image.get();
        fw->loaded_image.ImageSize = 16 + size;
        PeSectionLocation osrel = { size, 16, size, 16 };

        uint8_t secret[BOOT_SECRET_SIZE];
        check(prepare_boot_secret(&fw->loaded_image, &osrel, secret) == EFI_SUCCESS);
        check(fw->pool.empty());
        fake::FileSystem &fs = *fw->file_systems.front();
        check(fs.open_count() == 0);
        /* What the volume would record of every input without end. */
        fs.reads.clear();
        fs.handles.clear();
        fw->clear_console();
        return 0;
}
