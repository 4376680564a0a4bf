#include "console.h"

#include "efi-graphics.h"
#include "efi-log.h"
#include "efi-pci.h"
#include "efi-string.h"
#include "util.h"

namespace zl {

/* ---- The console= words of the kernel command line ---- */

bool has_virtio_console_pci_device(void) {
        PoolPtr<EFI_HANDLE> handles;
        size_t n_handles = 0;
        EFI_STATUS err = BS->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr,
                                                &n_handles, handles.out());
        if (err != EFI_SUCCESS) {
                log_debug_status(err, "Failed to locate PCI I/O protocol handles, assuming no VirtIO console: %m");
                return false;
        }
        if (n_handles == 0) {
                log_debug("No PCI devices found, not scanning for VirtIO console.");
                return false;
        }

        log_debug("Found %zu PCI devices, scanning for VirtIO console...", n_handles);

        size_t n_found = 0;
        for (size_t i = 0; i < n_handles; i++) {
                EFI_PCI_IO_PROTOCOL *pci_io;
                if (handle_protocol(handles[i], &pci_io) != EFI_SUCCESS)
                        continue;

                /* Vendor ID at offset 0, device ID at offset 2 of configuration space. */
                uint16_t id[2] = {};
                if (pci_io->Pci.Read(pci_io, EfiPciIoWidthUint16, 0, ELEMENTSOF(id), id) !=
                    EFI_SUCCESS)
                        continue;

                log_debug("PCI device %zu: vendor=%04x device=%04x", i, id[0], id[1]);
                if (id[0] != PCI_VENDOR_ID_REDHAT_QUMRANET || id[1] != PCI_DEVICE_ID_VIRTIO_CONSOLE)
                        continue;

                if (++n_found > 1) {
                        log_debug("There is more than one VirtIO console PCI device, cannot determine which one is the console.");
                        return false;
                }
        }

        if (n_found == 0) {
                log_debug("No VirtIO console PCI device found.");
                return false;
        }
        log_debug("Found exactly one VirtIO console PCI device.");
        return true;
}

bool has_graphics_output(void) {
        EFI_GRAPHICS_OUTPUT_PROTOCOL *gop;
        EFI_STATUS err = locate_protocol(&gop);
        if (err != EFI_SUCCESS) {
                log_debug_status(err, "No EFI Graphics Output Protocol found: %m");
                return false;
        }
        log_debug("EFI Graphics Output Protocol found.");
        return true;
}

void cmdline_append_console(CHAR16 **cmdline) {
        assert(cmdline);

        if (*cmdline &&
            (efi_fnmatch(u"console=*", *cmdline) || efi_fnmatch(u"* console=*", *cmdline))) {
                log_debug("Kernel command line already contains console=, not adding one.");
                return;
        }

        if (!has_virtio_console_pci_device()) {
                log_debug("No serial or VirtIO console found, not adding console= to kernel command line.");
                return;
        }

        /* hvc0 first: the kernel's last console= is the one /dev/console points to, so with
         * a screen the login console is tty0 while the kernel messages reach both. */
        const CHAR16 *words[2] = { u"console=hvc0", nullptr };
        if (has_graphics_output())
                words[1] = u"console=tty0";

        for (const CHAR16 *word : words) {
                if (!word)
                        continue;
                log_debug("Appending %ls to kernel command line.", word);
                CHAR16 *grown = *cmdline && **cmdline ? xformat(EFI_SUCCESS, "%ls %ls", *cmdline, word)
                                                      : xstrdup16(word);
                pool_free(*cmdline);
                *cmdline = grown;
        }
}

} /* namespace zl */
