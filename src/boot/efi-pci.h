/* PCI records: the UEFI PCI I/O protocol, as far as the stub reads a device's configuration
 * space through it. Written from the published UEFI specification. */
#pragma once

#include "efi.h"

namespace zl {

constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
        0x4cf5b200, 0x68b8, 0x4ca5, { 0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a } };

enum EFI_PCI_IO_PROTOCOL_WIDTH : uint32_t {
        EfiPciIoWidthUint8,
        EfiPciIoWidthUint16,
        EfiPciIoWidthUint32,
        EfiPciIoWidthUint64,
        EfiPciIoWidthFifoUint8,
        EfiPciIoWidthFifoUint16,
        EfiPciIoWidthFifoUint32,
        EfiPciIoWidthFifoUint64,
        EfiPciIoWidthFillUint8,
        EfiPciIoWidthFillUint16,
        EfiPciIoWidthFillUint32,
        EfiPciIoWidthFillUint64,
        EfiPciIoWidthMaximum,
};

struct EFI_PCI_IO_PROTOCOL;

/* Memory and I/O space accesses: (This, Width, BarIndex, Offset, Count, Buffer). */
struct EFI_PCI_IO_PROTOCOL_ACCESS {
        EFI_STATUS (*Read)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                           uint8_t BarIndex, uint64_t Offset, size_t Count, void *Buffer);
        EFI_STATUS (*Write)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                            uint8_t BarIndex, uint64_t Offset, size_t Count, void *Buffer);
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_ACCESS) == 16);

/* Configuration space accesses: Count values of Width each, from Offset on. */
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
        EFI_STATUS (*Read)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                           uint32_t Offset, size_t Count, void *Buffer);
        EFI_STATUS (*Write)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                            uint32_t Offset, size_t Count, void *Buffer);
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS) == 16);

/* Only Pci.Read is called; the other members keep their places as opaque pointers. */
struct EFI_PCI_IO_PROTOCOL {
        static constexpr EFI_GUID guid = EFI_PCI_IO_PROTOCOL_GUID;
        void *PollMem;
        void *PollIo;
        EFI_PCI_IO_PROTOCOL_ACCESS Mem;
        EFI_PCI_IO_PROTOCOL_ACCESS Io;
        EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
        void *CopyMem;
        void *Map;
        void *Unmap;
        void *AllocateBuffer;
        void *FreeBuffer;
        void *Flush;
        void *GetLocation;
        void *Attributes;
        void *GetBarAttributes;
        void *SetBarAttributes;
        uint64_t RomSize;
        void *RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Mem) == 16);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 48);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, CopyMem) == 64);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 144);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 160);

/* The vendor and device IDs of a VirtIO console PCI function, as configuration space holds
 * them at offsets 0 and 2. */
constexpr uint16_t PCI_VENDOR_ID_REDHAT_QUMRANET = 0x1AF4;
constexpr uint16_t PCI_DEVICE_ID_VIRTIO_CONSOLE = 0x1003;

} /* namespace zl */
