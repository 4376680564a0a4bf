/* A watch over released pool memory for host tests: once installed, every block handed to
 * FreePool is copied before the firmware poisons and releases it, so that a test can tell
 * whether a secret was still in memory that the code gave back. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fake-firmware.h"

namespace fake {

struct FreedMemory : Unit {
        /* The contents of every block freed since install(), in order. */
        std::vector<std::vector<uint8_t>> freed;

        /* Wraps the firmware's FreePool. */
        void install();
        /* Whether any freed block holds pattern (non-empty) anywhere; for a report, which
         * blocks and where. */
        bool contains(const std::vector<uint8_t> &pattern) const;
        std::string where(const std::vector<uint8_t> &pattern) const;

        zl::EFI_STATUS (*firmware_free_pool)(void *buffer) = nullptr;
};

/* The firmware's freed-memory watch (not installed until install()). */
inline FreedMemory &freed_memory(Firmware &fw) {
        return fw.unit<FreedMemory>();
}

} /* namespace fake */
