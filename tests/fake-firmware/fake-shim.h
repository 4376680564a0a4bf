/* Shim's protocols for host tests: the lock protocol, whose Verify approves the buffers in
 * signed_images (each size it is given is recorded), and the image-loader protocol, whose
 * presence under Secure Boot makes the fake LoadImage take shim's verdict (signed_images)
 * instead of the firmware's hooks.
 *
 * Injection name: "ShimLock.Verify". */
#pragma once

#include <cstdint>
#include <vector>

#include "fake-firmware.h"

namespace fake {

struct Shim : Unit {
        zl::SHIM_LOCK_PROTOCOL lock{};
        uint8_t image_loader = 0; /* the image-loader protocol has no members */
        std::vector<std::vector<uint8_t>> signed_images;
        std::vector<uint32_t> verify_sizes;

        /* Each installs its protocol on a new handle. */
        void install_lock();
        void install_image_loader();
        /* Shim's verdict on an image buffer. */
        zl::EFI_STATUS verdict(const void *buffer, size_t size) const;
};

inline Shim &shim(Firmware &fw) {
        return fw.unit<Shim>();
}

} /* namespace fake */
