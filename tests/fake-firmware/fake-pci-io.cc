/* The fake PCI devices. */
#include "fake-pci-io.h"

#include <cstring>


namespace fake {

using namespace zl;

// Simulates PCI devices by answering configuration reads from a byte vector that add() fills. This
// helper turns an access width into bytes; widths other than the four plain ones give 0, which
// config_read() refuses.
static size_t width_bytes(EFI_PCI_IO_PROTOCOL_WIDTH width) {
        switch (width) {
        case EfiPciIoWidthUint8:
                return 1;
        case EfiPciIoWidthUint16:
                return 2;
        case EfiPciIoWidthUint32:
                return 4;
        case EfiPciIoWidthUint64:
                return 8;
        default:
                return 0;
        }
}

static EFI_STATUS config_read(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH width,
                              uint32_t offset, size_t count, void *buffer) {
        EFI_STATUS inj = Firmware::current().injected("PciIo.Pci.Read");
        if (inj != EFI_SUCCESS)
                return inj;
        // The cast relies on the protocol being the first member of PciDevice.
        PciDevice *d = reinterpret_cast<PciDevice *>(This);
        size_t w = width_bytes(width);
        if (!buffer || w == 0 || offset % w != 0)
                return EFI_INVALID_PARAMETER;
        // Dividing first keeps count * w from overflowing and the subtraction from wrapping. With
        // 256 bytes and w = 4, a count of 64 passes only at offset 0; at offset 4 the limit is 256
        // - 256 = 0 and the read is refused.
        if (count > d->config.size() / w || offset > d->config.size() - count * w)
                return EFI_UNSUPPORTED;
        std::memcpy(buffer, d->config.data() + offset, count * w);
        return EFI_SUCCESS;
}

PciDevice &Pci::add(uint16_t vendor, uint16_t device) {
        Firmware &f = Firmware::current();
        auto d = std::make_unique<PciDevice>();
        d->config.assign(256, 0);
        std::memcpy(d->config.data(), &vendor, 2);
        std::memcpy(d->config.data() + 2, &device, 2);
        d->protocol.Pci.Read = config_read;
        d->handle = f.new_handle();
        f.install_protocol(d->handle, EFI_PCI_IO_PROTOCOL_GUID, &d->protocol);
        // Moving the unique_ptr leaves the device at its address, so the protocol pointer
        // installed above stays valid.
        devices.push_back(std::move(d));
        return *devices.back();
}

namespace {
struct GraphicsOutput : Unit {
        EFI_GRAPHICS_OUTPUT_PROTOCOL protocol{};
};
} /* namespace */

EFI_HANDLE install_graphics_output(Firmware &fw) {
        EFI_HANDLE h = fw.new_handle();
        fw.install_protocol(h, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &fw.unit<GraphicsOutput>().protocol);
        return h;
}

} /* namespace fake */
