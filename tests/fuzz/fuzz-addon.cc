/* Arbitrary bytes as an addon file in \loader\addons: the firmware's loader takes what it can
 * parse, then the stub's section lookup, the .uname comparison (against a kernel release or
 * none, chosen by the first byte), the .cmdline decoding and the record copies run on it.
 * Every addon image must be unloaded again, every record must hold a copy of exactly its
 * section, and the addon text must be normalised. */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "command-line-checks.h"
#include "fake-firmware.h"

#include "boot/efi-string.h"
#include "boot/pe.h"
#include "boot/stub.h"
#include "boot/util.h"

using namespace zl;

static void check_records(const NamedAddons &a) {
        check(a.size() <= 1);
        for (const NamedAddon &r : a) {
                check(r.blob && r.blob_size > 0);
                check(std::u16string(r.filename) == u"fuzz.addon.efi");
        }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        static fake::Firmware *fw = [] {
                auto *f = new fake::Firmware();
                f->install_globals();
                return f;
        }();
        static std::vector<uint8_t> stub_image(4096, 0);
        static fake::FileSystem *fs = [] {
                fake::FileSystem *s = &fw->add_file_system();
                fw->set_device_path(s->handle, fake::DevicePath().pci_root(0).end());
                fw->set_loaded_image(stub_image.data(), stub_image.size());
                fw->loaded_image.DeviceHandle = s->handle;
                return s;
        }();

        if (size == 0)
                return 0;
        const char *uname = (data[0] & 1) ? "6.1.0" : nullptr;
        fs->add_file("\\loader\\addons\\fuzz.addon.efi", std::vector<uint8_t>(data + 1, data + size));

        size_t pool_before = fw->live_pool_blocks();
        {
                PoolPtr<CHAR16> text;
                AddonRecords records;
                EFI_STATUS err = load_addons(fw->image_handle, &fw->loaded_image, u"\\loader\\addons",
                                             uname, &text, &records);
                check(err == EFI_SUCCESS);
                check(fw->images.empty());
                check_records(records.devicetree);
                check_records(records.initrd);
                check_records(records.ucode);
                if (text) {
                        size_t n = strnlen16(text, SIZE_MAX);
                        check(n <= size);
                        check_normalised(text, n);
                }
        }
        check(fw->live_pool_blocks() == pool_before);
        check(fw->open_files_report().empty());
        /* What the volume and the firmware record of every call would grow without end. */
        fs->reads.clear();
        fs->handles.clear();
        fw->calls.clear();
        fw->clear_console();
        return 0;
}
