/* Arbitrary bytes as the seed file (after one byte of flags that choose the firmware
 * randomness, a system token, Secure Boot and a read-only file), through the whole refresh.
 * Afterwards the file is either what it was or holds a new seed with a zeroed tail, and
 * nothing but the installed table is left allocated. */
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fake-clock.h"
#include "fake-firmware.h"
#include "fake-rng.h"

#include "boot/efi-log.h"
#include "boot/random-seed.h"
#include "boot/util.h"
#include "fuzz-check.h"

using namespace zl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        static fake::Firmware *fw = [] {
                auto *f = new fake::Firmware();
                f->install_globals();
                fake::clock(*f).install();
                return f;
        }();
        if (size < 1)
                return 0;
        log_max_level = LOG_DEBUG;
        uint8_t flags = data[0];
        std::vector<uint8_t> contents(data + 1, data + size);

        EFI_HANDLE rng = nullptr;
        if (flags & 1) {
                fake::rng(*fw).install(std::vector<uint8_t>(32, 0x42));
                rng = fake::rng(*fw).handle;
        }
        fw->variables.clear();
        if (flags & 2)
                fw->variables[{ LOADER_VENDOR_GUID, u"LoaderSystemToken" }] = {
                        7, std::vector<uint8_t>(flags & 4 ? 32 : 8, 0x17) };
        fw->set_secure_boot(flags & 8);
        auto counter = fw->bs.GetNextMonotonicCount;
        if (flags & 16)
                fw->bs.GetNextMonotonicCount = [](uint64_t *) -> EFI_STATUS { return EFI_DEVICE_ERROR; };

        fake::FileSystem &fs = fw->add_file_system();
        bool read_only = flags & 32;
        bool existed = !(flags & 64);
        if (existed)
                fs.add_file("\\loader\\random-seed", contents, read_only ? EFI_FILE_READ_ONLY : 0);

        EFI_FILE_PROTOCOL *root;
        check(open_volume(fs.handle, &root) == EFI_SUCCESS);
        EFI_STATUS err = process_random_seed(root);
        root->Close(root);
        check(fs.open_count() == 0);

        fake::FsNode *n = fs.find("\\loader\\random-seed");
        if (err == EFI_SUCCESS && n && !read_only && n->data != contents) {
                check(n->data.size() == (!existed || contents.size() < 32 ? 32 : contents.size()));
                for (size_t i = 32; i < n->data.size(); i++)
                        check(n->data[i] == 0);
        }

        /* Only the configuration table may stay; take it back like the OS would. */
        for (auto &t : fw->config_tables)
                if (fw->pool.count(t.VendorTable))
                        fw->bs.FreePool(t.VendorTable);
        fw->config_tables.clear();
        fw->sync_config_tables();
        check(fw->pool.empty());

        fw->bs.GetNextMonotonicCount = counter;
        if (rng)
                fw->remove_handle(rng);
        fw->remove_handle(fs.handle);
        fw->file_systems.clear();
        fw->clear_console();
        return 0;
}
