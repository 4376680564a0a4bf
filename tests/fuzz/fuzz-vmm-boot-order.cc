/* The virtual machine's boot volume over arbitrary VMMBootOrder variables: the input is cut
 * into up to four variables (a length byte, then that many bytes, each), and vmm_open() picks
 * among three volumes. Whatever the variables hold, it must not read outside them, must
 * answer a volume with "\EFI" or EFI_NOT_FOUND, and must leave nothing open or allocated. */
#include <cstdint>
#include <cstdio>
#include <vector>

#include "fake-firmware.h"

#include "boot/util.h"
#include "boot/vmm.h"
#include "fuzz-check.h"

using namespace zl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        fake::Firmware fw;
        fw.install_globals();

        std::vector<fake::FileSystem *> volumes;
        for (uint8_t disk = 1; disk <= 3; disk++) {
                fake::FileSystem &fs = fw.add_file_system();
                fw.set_device_path(fs.handle, fake::DevicePath().pci_root(0).pci(disk, 0).end());
                if (disk != 2)
                        fs.add_dir("\\EFI");
                volumes.push_back(&fs);
        }

        size_t at = 0;
        for (unsigned n = 0; n < 4 && at < size; n++) {
                size_t len = data[at++];
                if (len > size - at)
                        len = size - at;
                char name[32];
                snprintf(name, sizeof(name), "VMMBootOrder%04x", n);
                fw.variables[{ VMM_BOOT_ORDER_GUID, fake::to_utf16(name) }] = {
                        6, std::vector<uint8_t>(data + at, data + at + len) };
                at += len;
        }

        EFI_HANDLE dev = nullptr;
        EFI_FILE_PROTOCOL *dir = nullptr;
        EFI_STATUS err = vmm_open(&dev, &dir);
        if (err == EFI_SUCCESS) {
                check(dir != nullptr);
                check(dev == volumes[0]->handle || dev == volumes[2]->handle);
                dir->Close(dir);
        } else
                check(err == EFI_NOT_FOUND);
        check(fw.leak_report().empty());
        return 0;
}
