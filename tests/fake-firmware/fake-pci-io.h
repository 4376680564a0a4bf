/* PCI devices for host tests: each device is a handle with its own EFI_PCI_IO_PROTOCOL, whose
 * Pci.Read answers from the device's configuration space (vendor and device IDs at offsets 0
 * and 2, the rest zero).
 *
 * Injection name: "PciIo.Pci.Read". */
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "fake-firmware.h"

#include "boot/efi-pci.h"

namespace fake {

struct PciDevice {
        zl::EFI_PCI_IO_PROTOCOL protocol{}; /* first: the code holds a pointer to it */
        zl::EFI_HANDLE handle = nullptr;
        std::vector<uint8_t> config; /* 256 bytes of configuration space */
};

struct Pci : Unit {
        std::vector<std::unique_ptr<PciDevice>> devices;
        /* A new device handle with these IDs. */
        PciDevice &add(uint16_t vendor, uint16_t device);
        PciDevice &add_virtio_console() { return add(0x1AF4, 0x1003); }
};

inline Pci &pci(Firmware &fw) {
        return fw.unit<Pci>();
}

/* A graphics output protocol on a new handle; only its presence counts for the code that
 * asks for it. Returns the handle. */
zl::EFI_HANDLE install_graphics_output(Firmware &fw);

} /* namespace fake */
