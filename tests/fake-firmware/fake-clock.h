/* The monotonic counter (GetNextMonotonicCount) and the real-time clock (GetTime) for host
 * tests: predictable values, every call counted, both able to fail.
 *
 * Injection names: "GetNextMonotonicCount", "GetTime". */
#pragma once

#include <cstdint>

#include "fake-firmware.h"

namespace fake {

struct Clock : Unit {
        /* The value the next GetNextMonotonicCount hands out; each call adds 1. */
        uint64_t next_count = UINT64_C(0x0000000100000000);
        /* What GetTime reports. */
        zl::EFI_TIME time{ 2026, 12, 27, 18, 30, 15, 0, 123456789, 60, 0, 0 };

        /* Puts both services into the firmware's tables, replacing what was there. */
        void install();
};

/* The firmware's clock unit (not installed until install()). */
inline Clock &clock(Firmware &fw) {
        return fw.unit<Clock>();
}

} /* namespace fake */
