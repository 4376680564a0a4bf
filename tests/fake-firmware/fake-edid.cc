/* The fake EDID discovered protocol. */
#include "fake-edid.h"

#include "boot/efi-platform.h"

namespace fake {

using namespace zl;

// The protocol record points into bytes, so this copy must outlive the installation and must not
// be resized afterwards. An empty EDID becomes a NULL pointer with size 0, because data() of an
// empty vector need not be NULL.
void Edid::install(std::vector<uint8_t> edid) {
        Firmware &f = Firmware::current();
        bytes = std::move(edid);
        protocol.SizeOfEdid = uint32_t(bytes.size());
        protocol.Edid = bytes.empty() ? nullptr : bytes.data();
        handle = f.new_handle();
        f.install_protocol(handle, EFI_EDID_DISCOVERED_PROTOCOL_GUID, &protocol);
}

std::vector<uint8_t> edid_block(uint8_t manufacturer_hi, uint8_t manufacturer_lo,
                                uint16_t product_code) {
        std::vector<uint8_t> b(128, 0);
        const uint8_t pattern[8] = { 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00 };
        std::copy(pattern, pattern + 8, b.begin());
        b[8] = manufacturer_hi;
        b[9] = manufacturer_lo;
        b[10] = uint8_t(product_code);
        b[11] = uint8_t(product_code >> 8);
        b[18] = 1; /* version 1.4 */
        b[19] = 4;
        uint8_t sum = 0;
        // The sum wraps modulo 256, and the last byte brings the whole block to 0. With all
        // arguments 0 the pattern adds 0xfa and the version bytes 5, so sum is 0xff and byte 127
        // becomes 0x01.
        for (size_t i = 0; i < 127; i++)
                sum += b[i];
        b[127] = uint8_t(-sum);
        return b;
}

} /* namespace fake */
