/* The monotonic counter (GetNextMonotonicCount) and the real-time clock (GetTime) for host
 * tests: predictable values, every call counted, both able to fail.
 *
 * Failure injection names: "GetNextMonotonicCount", "GetTime". */
#pragma once

#include <cstdint>

#include "boot/efi.h"

namespace fake {

class Firmware;

struct Clock {
        /* Installs both services into fw's tables, replacing what was there. */
        explicit Clock(Firmware &fw);
        Clock(const Clock &) = delete;
        Clock &operator=(const Clock &) = delete;

        /* The value the next GetNextMonotonicCount hands out; each call adds 1. */
        uint64_t next_count = UINT64_C(0x0000000100000000);
        /* What GetTime reports. */
        zl::EFI_TIME time{ 2026, 12, 27, 18, 30, 15, 0, 123456789, 60, 0, 0 };
};

} /* namespace fake */
