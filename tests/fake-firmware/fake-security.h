/* The PI security protocols for host tests, whose hooks LoadImage consults as PI firmware
 * does. The hooks approve everything while Secure Boot is off; under it FileAuthentication
 * approves the buffers in signed_images and FileAuthenticationState answers state_status.
 * Every hook call is recorded.
 *
 * Injection names: "Security.FileAuthenticationState", "Security2.FileAuthentication". */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fake-firmware.h"

namespace fake {

/* One call of a hook: "FileAuthenticationState" or "FileAuthentication". */
struct SecurityCall {
        std::string hook;
        const void *file_path;
        const void *buffer;
        size_t size;
};

struct Security : Unit {
        zl::EFI_SECURITY_ARCH_PROTOCOL security_arch{};
        zl::EFI_SECURITY2_ARCH_PROTOCOL security2_arch{};
        std::vector<std::vector<uint8_t>> signed_images;
        zl::EFI_STATUS state_status = zl::EFI_SECURITY_VIOLATION;
        std::vector<SecurityCall> calls;

        /* Installs the protocols asked for, both on one new handle. */
        void install(bool security, bool security2);
};

inline Security &security(Firmware &fw) {
        return fw.unit<Security>();
}

} /* namespace fake */
