/* EFI_EDID_DISCOVERED_PROTOCOL for host tests: a data-only protocol over the EDID bytes a
 * test gave (or over a NULL pointer or a size the test sets afterwards). It has no members;
 * its absence is made with fake::call("LocateProtocol").protocol(...). */
#pragma once

#include <cstdint>
#include <vector>

#include "boot/efi-platform.h"
#include "fake-firmware.h"

namespace fake {

struct Edid : Unit {
        zl::EFI_EDID_DISCOVERED_PROTOCOL protocol{};
        std::vector<uint8_t> bytes;
        zl::EFI_HANDLE handle = nullptr;

        /* Installs the protocol on a new handle over a copy of edid. */
        void install(std::vector<uint8_t> edid);
};

inline Edid &edid(Firmware &fw) {
        return fw.unit<Edid>();
}

/* A 128-byte EDID base block with the header pattern, the two manufacturer ID bytes as
 * stored (big-endian) and the product code; the checksum byte is made right. */
std::vector<uint8_t> edid_block(uint8_t manufacturer_hi, uint8_t manufacturer_lo,
                                uint16_t product_code);

} /* namespace fake */
