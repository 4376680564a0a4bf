/* EFI_RNG_PROTOCOL for host tests: hands out the bytes a test gave, repeated.
 *
 * Injection names: "Rng.GetRNG", "Rng.GetInfo". */
#pragma once

#include <cstdint>
#include <vector>

#include "fake-firmware.h"

namespace fake {

struct Rng : Unit {
        zl::EFI_RNG_PROTOCOL protocol{};
        std::vector<uint8_t> bytes;
        size_t position = 0;          /* index of the next byte handed out, before wrapping */
        zl::EFI_HANDLE handle = nullptr;

        /* Installs the protocol on a new handle; GetRNG then answers from bytes. */
        void install(std::vector<uint8_t> bytes);
};

/* The firmware's RNG unit (not installed until install()). */
inline Rng &rng(Firmware &fw) {
        return fw.unit<Rng>();
}

} /* namespace fake */
